// The mount table as the Linux program reads it: whether a volume, a partition of it or its disk
// is mounted, and whether two block devices are on the same disk.
#pragma once

#include <sys/types.h>

#include <string>

// True when path (a file or a block device) is in use by a mounted file system according to the
// mount table at mountTable (/proc/self/mounts): listed there by path, by device number, or as
// the backing file of a loop device; or when a partition of it, or the disk that holds it, is
// mounted. *where receives the mount point; *partition, when given, the mounted device in the
// second case (a partition of the volume, or its disk), and is cleared otherwise.
bool IsVolumeMounted(const std::string& path, const std::string& mountTable, std::string* where,
                     std::string* partition = nullptr);

// True when the two block devices are the same disk or partitions of the same disk (or one is
// the disk that holds the other).
bool OnSameDisk(dev_t a, dev_t b);
