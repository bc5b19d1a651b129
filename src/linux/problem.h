// The Linux program's one error convention. A function that can fail gives false and, in a
// std::string* problem, the words of its failure: what follows "orvel-sort: " (a line, or several
// lines for a list). A mode that goes on after a problem (the listing of a damaged tree, an undo
// whose write failed) hands each one to the entry's ProblemSink. Only the entry prints a problem,
// once, with the program's name in front. Problems with the host's own calls are told in the
// host's words (strerror); those that the sorter reports keep their Windows-numbered codes.
#pragma once

#include <functional>
#include <string>

#include "linux/exit_status.h"

using ProblemSink = std::function<void(const std::string& problem)>;

// How a step of the program fails where the entry is to say so: the words that follow
// "orvel-sort: ", the exit status, and whether the usage text follows them.
struct Problem {
  std::string text;
  int status = kExitVolumeRefused;
  bool usage = false;
};

// Sets *problem to a refusal of the volume (exit status 1) in text's words; gives false.
inline bool Refuse(Problem* problem, const std::string& text) {
  *problem = {text, kExitVolumeRefused, false};
  return false;
}

// Sets *problem to a wrong command line (exit status 2, the usage hint after it); gives false.
inline bool UsageError(Problem* problem, const std::string& text) {
  *problem = {text, kExitUsage, true};
  return false;
}
