// The hold on a volume for the length of a run, and the look through the system for another
// user of an image.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

// --- The hold on a volume ----------------------------------------------------------------------

// What the run asks of its hold on a volume.
struct HoldRequest {
  bool forWriting = false;  // a run that writes (sort, --undo, --repair-boot)
  bool passInUse = false;   // --force=in-use: another program's descriptor open for writing
                            // does not refuse the volume
};

// Opens the volume at path for the rest of the process (for reading and writing, or for reading
// only) and takes a hold on it, so that no second run (and, for a run that writes, no other user
// the kernel knows of) works on it meanwhile. *fd receives the run's one descriptor of the volume:
// the partition table is read through it and the seam's device calls and listing work on it
// (RegisterVolume). The volume must be a regular file or a block device (a FIFO
// is refused, never waited on).
//
// For writing: a block device is opened with O_EXCL, which the kernel refuses while it is mounted
// or held by another; one that is read-only (a card with its lock switch set, losetup -r) or an
// image on a read-only file system is refused as write-protected. An image file is locked with
// flock(LOCK_EX | LOCK_NB), and refused while a loop device is backed by it. A loop device
// (or a partition of one) also locks its backing file the same way, so that a run on the file
// and a run on a loop device over it, or on two loop devices of one file, refuse each other.
// Unless passInUse, a process that has the image file, the device, another partition of its disk
// or another loop device of the same backing file open for writing refuses the volume (a reader,
// such as a short probe, does not; nor does a program that has it open for writing only for a
// moment, as losetup does while it looks for a free loop device: a holder must still hold it
// when the look is made again, twice, 100 ms apart).
//
// For reading only (--list, --check): an image file, or the backing file of a loop device, takes
// a shared lock, which fails only while a run that writes holds it; a block device takes no
// claim, since reading it is allowed while it is mounted and the kernel has no shared claim.
//
// False with *problem, one line (without "orvel-sort: " and the line break) that says why, and
// nothing open. *note receives, when the look for other processes could not read the open files
// of some (those of other users, for a run that is not root), one line that says so, for a
// verbose report; else it is cleared.
bool HoldVolume(const std::string& path, const HoldRequest& request, int* fd, std::string* note,
                std::string* problem);
// Lets the hold go (the end of the process does the same).
void ReleaseVolumeHold();

// A process other than this one that has the file with this device and inode open for writing:
// its number and name. False when none is found (processes of other users are seen only by
// root); *unreadable, when given, counts the processes whose open files could not be read.
bool FindWriter(dev_t device, ino_t inode, int* pid, std::string* name,
                uint32_t* unreadable = nullptr);
// A process other than this one that has the block device, or another partition of its disk,
// open for writing: its number and name. False when none is found.
bool FindDeviceWriter(dev_t device, int* pid, std::string* name);
// A loop device whose backing file has this device and inode: its path. False when none is.
bool FindBackingLoop(dev_t device, ino_t inode, std::string* loop);
