// The Linux program's modes on an exFAT volume: a sorting run and a check, the listing, and the
// repair of sector 0 from the backup boot region. The entry holds the volume and chooses the
// partition as for FAT; these work on the part of its descriptor that holds the file system,
// through the exFAT library. A sorting run writes each directory it reorders back to the clusters
// it was read from, in batches (linux/write/batch.h): sector 0 is read again before each batch and
// never written.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "exfat/volume.h"
#include "linux/exit_status.h"
#include "linux/journal/journal.h"
#include "linux/modes/folder_choice.h"
#include "linux/problem.h"
#include "platform/platform.h"

// The part of the held volume that holds the file system.
struct ExfatTarget {
  std::string name;     // as the command line gives it
  int fd = -1;          // the run's one descriptor of the volume (the hold's)
  uint64_t offset = 0;  // bytes: where the file system begins on fd
  uint64_t length = 0;  // bytes of it; 0: up to the end of the file or device
  // The volume as the seam has it registered (\\.\E:): every transfer of a mode goes through
  // the seam's device calls there, so that the seam's cache, its trace and the test build's
  // faults see an exFAT run's transfers as they do a FAT run's. Empty: the volume is only read,
  // by the Linux program's own look.
  std::u16string devicePath;
  bool mounted = false;  // listed among the mounts: only read
};

// What a sorting run or a check is asked to do.
struct ExfatRunChoice {
  bool check = false;                 // say what a run would do, write nothing
  bool forceDirty = false;            // write to a volume whose dirty flag is set
  bool tags = false;                  // the order of tags (tag_order.h)
  std::vector<std::u16string> start;  // DIRECTORY's components from the root; empty: the root
  FolderChoice folders;               // the folders chosen from there down; empty: all
};

// Whether the first sector of the target names itself exFAT (its jump and file system name).
bool HoldsExfat(const ExfatTarget& target);
// Whether the target's backup boot region is a sound exFAT boot region: for --repair-boot of a
// volume whose sector 0 is gone.
bool HoldsExfatBackup(const ExfatTarget& target);

// Each mode writes what it came to (the lines of the directories or the listing, and the
// summary) and hands warnings, which the run goes on after, to report. *status receives the
// program's exit status. False with *problem, one line, when the mode refuses before it begins
// (the volume's boot region, its flags for a run that writes, DIRECTORY not found).

// A sorting run (or, with choice.check, a check) from DIRECTORY down, reported through the Linux
// program's report (run_report.h) as a FAT run is: under -v the banner and the layout, the
// heading, one line for each directory by its long path from the root, "sorted", "already in
// order", "left out" (by choice.folders) or "error: " and the reason ("would be sorted" in a
// check), the progress on a terminal,
// then the summary. The directories are listed first, parents before children, and the run goes
// down the list; a run stopped (a signal, a write that failed, a report that cannot be written)
// leaves the rest of the list not reached.
// When a journal is open for the run (CreateJournal), each directory's clusters go into it as a
// record, in the volume's sectors, before its batch is written (JournalBatchDirectory), and each
// batch written is marked in it. *result receives what the run came to (for the end record of its
// journal), *status the exit status that it gives (ExitStatus).
bool SortExfatVolume(const ExfatTarget& target, const ExfatRunChoice& choice,
                     const ProblemSink& report, int* status, std::string* problem,
                     RunResult* result);
// --list: every directory from DIRECTORY down that folders chooses, parents before children: a
// heading with its long path ("/Music/Album 1:"), then one line for each file and subdirectory in
// on-disk order.
bool ListExfatVolume(const ExfatTarget& target, const std::vector<std::u16string>& start,
                     const FolderChoice& folders, FILE* out, const ProblemSink& report, int* status,
                     std::string* problem);

// --repair-boot: a main boot region that fails its checks brought back from the backup boot
// region: sector 0 alone when that makes the main region whole again, else the backup's twelve
// sectors; each write read back. A main boot region that checks is left alone.
bool RepairExfatBootRegion(const ExfatTarget& target, FILE* out, int* status, std::string* problem);
