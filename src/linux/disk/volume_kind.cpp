// What a volume is when it is no FAT12, FAT16 or FAT32 volume; see volume_kind.h.
#include "linux/disk/volume_kind.h"

#include <cstring>

#include "ondisk/boot_sector.h"
#include "platform/posix/volume_device.h"

namespace {

// Where a partition usually begins on a disk that was partitioned for a card, in 512-byte
// sectors: behind the first track (older tools), and at 1 MiB.
constexpr uint64_t kUsualPartitionStarts[] = {63, 2048};
constexpr uint64_t kTableSectorBytes = 512;
constexpr unsigned kExfatNameOffset = 3;  // 8 bytes: "EXFAT   "

bool ReadSector(const VolumeDevice& disk, uint64_t offset, uint8_t* sector) {
  return offset + kBootSectorBytes <= disk.size &&
         ReadVolumeAt(disk, offset, sector, kBootSectorBytes);
}

}  // namespace

std::string WhatTheVolumeIs(int fd, const VolumeAccess& access, const std::string& name,
                            const std::string& volume) {
  VolumeDevice disk, part;
  if (!VolumeOverDescriptor(fd, VolumeAccess{}, &disk) || !VolumeOverDescriptor(fd, access, &part))
    return "";
  const uint64_t length = part.size;
  if (length == 0) return name + " is empty: it holds no file system";
  if (length < kBootSectorBytes)
    return name + " holds " + std::to_string(length) + " bytes, fewer than the " +
           std::to_string(kBootSectorBytes) + " of a boot sector: it holds no file system";
  uint8_t sector[kBootSectorBytes];
  if (!ReadVolumeAt(part, 0, sector, kBootSectorBytes)) return "";
  const BootSector boot = ClassifyBootSector(sector);
  switch (boot.kind) {
    case BootKind::Fat12:
    case BootKind::Fat16:
    case BootKind::Fat32:
    case BootKind::Damaged:
    case BootKind::Unreadable:
      return "";
    case BootKind::Blank:
      break;
    case BootKind::OtherBoot:
      return name +
             " holds a FAT file system of no kind that is sorted (only FAT12, FAT16 and FAT32 are)";
    case BootKind::NotBoot:
      if (memcmp(sector + kExfatNameOffset, "EXFAT   ", 8) == 0)
        return name +
               " names itself exFAT, but its first sector does not begin as an exFAT boot "
               "sector does: it is damaged, or no exFAT volume";
      return name +
             " holds no FAT12, FAT16 or FAT32 file system: its first sector is no boot sector";
  }
  // Sector 0 is blank. On a file or disk without a partition table, a file system may still
  // stand where a partition usually begins: then it is the table that is missing.
  if (access.offset == 0) {
    for (uint64_t start : kUsualPartitionStarts) {
      uint8_t candidate[kBootSectorBytes];
      if (!ReadSector(disk, start * kTableSectorBytes, candidate)) continue;
      const BootSector found = ClassifyBootSector(candidate);
      if (!found.IsFat()) continue;
      const uint64_t offset = start * kTableSectorBytes;
      return "sector 0 of " + name + " is blank (all zeros), and a " + FatKindName(found) +
             " boot sector stands at sector " + std::to_string(start) + " (byte " +
             std::to_string(offset) +
             "): the disk's partition table is missing. Make a partition table with one "
             "partition from sector " +
             std::to_string(start) +
             ", or reach the file system through a loop device: " + "losetup -f --show -o " +
             std::to_string(offset) + " " + volume;
    }
  }
  return "sector 0 of " + name +
         " is blank (all zeros): it holds no file system, or its boot sector is lost. For a FAT "
         "volume, orvel-sort --repair-boot " +
         volume +
         " brings the boot sector back from the FAT32 backup or from a journal; see "
         "orvel-sort(1), \"A LOST BOOT SECTOR\"";
}
