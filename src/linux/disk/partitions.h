// The partition table of a whole disk or of an image of one: an MBR, or a GPT behind its
// protective MBR. The Linux entry reads it to find the FAT16 and FAT32 partitions, and the
// volume device then works inside the one chosen. Read-only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/posix/volume_device.h"

enum class DiskKind {
  Volume,  // no partition table: the file system itself (or something the sorter will refuse)
  Mbr,
  Gpt,
};

struct DiskPartition {
  uint32_t number = 0;       // as Linux numbers it: the MBR slot or the GPT entry, from 1
  uint64_t firstSector = 0;  // in logical sectors of the disk
  uint64_t sectorCount = 0;
  bool holdsFat = false;  // its first sector is a FAT16 or FAT32 boot sector
  bool isFat32 = false;
  bool isFat12 = false;
  bool holdsExfat = false;  // its first sector names itself exFAT (checked whole later)
};

struct DiskLayout {
  DiskKind kind = DiskKind::Volume;
  uint32_t sectorSize = 512;  // bytes of a logical sector, in which the table counts
  uint64_t totalSectors = 0;
  std::vector<DiskPartition> partitions;  // in the order of the table, empty slots left out
  bool extendedSkipped = false;           // an MBR entry of the extended kind was not followed
};

// Reads the partition table of the whole disk, in logical sectors of sectorSize bytes (512 for an
// image file), and looks for a FAT16, FAT32 or exFAT boot sector at the start of each partition. A
// disk whose sector 0 is a FAT or exFAT boot sector, or holds no table, is of the kind Volume (so
// is one too short to read it from: the sorter reports that). False with *problem, one sentence,
// when the table cannot be trusted: a GPT header or entry array that fails its CRC-32, a partition
// that reaches past the end of the disk, or partitions that overlap.
bool ReadDiskLayout(const VolumeDevice& disk, uint32_t sectorSize, DiskLayout* layout,
                    std::string* problem);

// "Partition 1: sectors 2048 to 15523839" (no full stop).
std::string DescribePartition(const DiskPartition& partition);
