// The mount table as the Linux program reads it: whether a volume, a partition of it or its disk
// is mounted, and whether two block devices are on the same disk.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// True when path (a file or a block device) is in use by a mounted file system according to the
// mount table at mountTable (/proc/self/mounts): listed there by path, by device number, or as
// the backing file of a loop device; or when a partition of it, or the disk that holds it, is
// mounted. *where receives the mount point; *partition, when given, the mounted device in the
// second case (a partition of the volume, or its disk), and is cleared otherwise.
bool IsVolumeMounted(const std::string& path, const std::string& mountTable, std::string* where,
                     std::string* partition = nullptr);

// A mount as /proc/self/mountinfo gives it.
struct MountEntry {
  std::string device;      // what is mounted, as the table names it: "/dev/sdb1", "/dev/loop2"
  std::string mountPoint;  // where: "/media/me/CARD"
  std::string fileSystem;  // "vfat", "exfat", "fuseblk", ...
  bool Fuse() const { return fileSystem.compare(0, 4, "fuse") == 0; }
};

// The mount whose root is the folder at path (the topmost, when several are stacked there), or
// the mount that holds it (*inside set, *relative its path below the mount point). False when
// path is no folder or the table cannot be read.
bool FindMountOfFolder(const std::string& path, MountEntry* mount, bool* inside,
                       std::string* relative);
// The mounts of the table at mountInfo (/proc/self/mountinfo) whose device is the volume at
// path (a block device, or an image file behind a loop device), or a partition of it.
std::vector<MountEntry> MountsOfVolume(const std::string& path, const std::string& mountInfo);

// True when the two block devices are the same disk or partitions of the same disk (or one is
// the disk that holds the other).
bool OnSameDisk(dev_t a, dev_t b);
