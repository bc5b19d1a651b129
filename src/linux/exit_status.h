// The exit statuses of the Linux program, and what a sorting run or a check came to, on FAT or
// exFAT alike, with the exit status it gives: the FAT run fills it from the sorter's outcome at
// its end, the exFAT run as it goes. The end record of the run's journal is made from it too.
#pragma once

#include <cstdint>

// The exit statuses of the Linux program, in every mode.
constexpr int kExitDone = 0;             // every listed directory ended in "done"
constexpr int kExitVolumeRefused = 1;    // cannot be opened, is mounted, or holds no usable volume
constexpr int kExitUsage = 2;            // a wrong command line
constexpr int kExitWouldReorder = 3;     // a check found a directory that a run would change
constexpr int kExitDirectoryFailed = 4;  // the run started, but not every directory was sorted
constexpr int kExitOutputLost = 5;       // a run that writes went to its end, its report lost
constexpr int kExitInterrupted = 128;    // plus the number of the signal that ended the run

struct RunResult {
  bool volumeRefused = false;          // the volume's layout was not accepted: nothing was begun
  bool startNotFound = false;          // the start directory was not found
  bool storageMissing = false;         // the run's working storage could not be had
  uint32_t done = 0;                   // directories sorted or found in order
  uint32_t failed = 0;                 // directories in error
  uint32_t leftOut = 0;                // directories left out of the list, with their subtrees
  uint32_t notReached = 0;             // listed, but the run stopped before them
  uint32_t wouldReorder = 0;           // in a check: directories that a run would change
  bool flushFailed = false;            // the volume could not be flushed after a batch's writes
  bool sectorZeroChanged = false;      // another program changed sector 0: nothing more written
  bool sectorZeroNotRestored = false;  // sector 0 could not be written back at the end
  bool interrupted = false;            // a signal stopped the run between two directories
  bool torn = false;           // a batch's put-back or flush did not hold: the volume may hold part
  bool journalFailed = false;  // a write of the journal failed (a batch's records, its mark)
  bool writesNotKept = false;  // what a batch wrote did not read back from the volume
};

// The exit status of a run from what it came to: sector 0 not restored at the end, the volume
// not flushed after a batch's writes or a batch torn (the volume may not be whole, whatever else
// happened), or a write of the journal that failed; the
// volume in another program's hands; an interruption (128 plus the signal); the volume refused;
// a directory that was not sorted (failed, left out of the list, not reached because the run
// stopped before it, the start directory itself not found); for a check, kExitWouldReorder when
// a run would change a directory.
int ExitStatus(const RunResult& result, bool check);
