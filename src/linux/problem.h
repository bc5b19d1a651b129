// The Linux program's one error convention. A function that can fail gives false and, in a
// std::string* problem, the words of its failure: what follows "orvel-sort: " (a line, or several
// lines for a list). A mode that goes on after a problem (the listing of a damaged tree, an undo
// whose write failed) hands each one to the entry's ProblemSink. Only the entry prints a problem,
// once, with the program's name in front. Problems with the host's own calls are told in the
// host's words (strerror); those that the sorter reports keep their Windows-numbered codes.
#pragma once

#include <functional>
#include <string>

using ProblemSink = std::function<void(const std::string& problem)>;

// The exit statuses of the Linux program, in every mode.
constexpr int kExitDone = 0;             // every listed directory ended in "done"
constexpr int kExitVolumeRefused = 1;    // cannot be opened, is mounted, or holds no usable volume
constexpr int kExitUsage = 2;            // a wrong command line
constexpr int kExitWouldReorder = 3;     // a check found a directory that a run would change
constexpr int kExitDirectoryFailed = 4;  // the run started, but not every directory was sorted
constexpr int kExitInterrupted = 128;    // plus the number of the signal that ended the run
