// The hold on a volume for the length of a run, and the look through the system for another
// user of an image.
#pragma once

#include <sys/types.h>

#include <string>

// --- The hold on a volume ----------------------------------------------------------------------

// Opens the volume at path for the rest of the process (for reading and writing, or for reading
// only) and takes a hold on it, so that no second run (and, for a run that writes, no other user
// the kernel knows of) works on it meanwhile. *fd receives the run's one descriptor of the volume:
// the partition table is read through it and the seam's device calls and listing work on
// duplicates of it (RegisterVolume). For writing: a block device is opened with O_EXCL, which the
// kernel refuses while it is mounted or held by another; an image file is locked with
// flock(LOCK_EX | LOCK_NB), and refused while a loop device is backed by it or another process
// has it open for writing. For reading only (--list, --check): an image file takes a shared lock,
// which fails only while a run that writes holds it; a block device takes none, since reading it
// is allowed while it is mounted and the kernel has no shared claim. False with *problem, one
// line (without "orvel-sort: " and the line break) that says why, and nothing open.
bool HoldVolume(const std::string& path, bool forWriting, int* fd, std::string* problem);
// Lets the hold go (the end of the process does the same).
void ReleaseVolumeHold();

// A process other than this one that has the file with this device and inode open for writing:
// its number and name. False when none is found (processes of other users are seen only by
// root).
bool FindWriter(dev_t device, ino_t inode, int* pid, std::string* name);
// A loop device whose backing file has this device and inode: its path. False when none is.
bool FindBackingLoop(dev_t device, ino_t inode, std::string* loop);
