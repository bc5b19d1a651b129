// The volume that a run works on: opened and held for the rest of the process (hold.h), refused
// while it is mounted, the partition of a whole disk that holds the file system chosen, and the
// result registered with the seam as drive E:, which everything after reaches it by.
#pragma once

#include <cstdint>
#include <string>

#include "linux/journal/journal.h"
#include "linux/problem.h"
#include "platform/posix/posix_layer.h"

// The device path of the drive that the volume is registered as.
inline constexpr char16_t kDevicePath[] = u"\\\\.\\E:";

// What the command line asks of the volume.
struct VolumeRequest {
  std::string name;        // VOLUME, as the command line gives it
  bool writes = false;     // the mode writes to it (sort, --undo, --repair-boot)
  bool recovery = false;   // --undo or --repair-boot, whose volume may have lost its boot sector
  uint32_t partition = 0;  // --partition N; 0: none chosen
  bool passInUse = false;  // --force=in-use
  int codePage = 437;      // --codepage N
  bool unmount = false;    // --unmount: the volume's mounts are unmounted first
  // The command line around VOLUME, for the line that tells how to run again on a volume that
  // is mounted: the options before it ("--check "), and DIRECTORY after it (" Music"), each
  // quoted for the shell.
  std::string optionsBefore, directoryAfter;
};

// The volume as the run holds it: opened, held, the part of it that holds the file system
// found, and registered with the seam as drive E: (kDevicePath).
struct RunVolume {
  std::string name;  // as the command line gives it
  int fd = -1;       // the run's one descriptor of it, kept by the hold
  VolumeAccess access;
  std::string partitionLine;      // "Partition 1: sectors 2048 to 15523839.\n", or empty
  std::string partitionName;      // ", partition 1", or empty
  uint32_t diskSectorSize = 512;  // bytes of the sectors in which the partition table counts
  std::string holdNote;           // a line for the verbose report on the look for other users
  std::string refusal;   // the refusal of the volume, made once a run cut off on it is looked for
  bool mounted = false;  // listed among the mounts (a mode that reads goes on on it)
};

// Opens and holds the volume for the rest of the process, before anything is read for the run,
// finds the part of it that the run works on (all of it, or a partition of a whole disk: for a
// recovery the one at the journal's partition offset), and registers it with the seam as drive
// E:. A mounted volume is refused for a mode that writes; for one that reads, report receives a
// warning. False with *problem; a refusal that can wait for the look for a run cut off on the
// volume goes to held->refusal instead.
bool OpenTheVolume(const VolumeRequest& request, const JournalContents* journal, RunVolume* held,
                   const ProblemSink& report, Problem* problem);
// After the mode, with --unmount: lets the hold go and mounts back, through udisks, what was
// unmounted through it (when keep is false: the run left the volume to be undone first, and it
// stays unmounted), each said on standard output.
void MountBackTheVolume(bool keep);
