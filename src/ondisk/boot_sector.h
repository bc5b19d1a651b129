// The one reader of a FAT boot sector outside the sorter: it classifies the first sector of a
// volume and gives its fields, for the listing stand-in, the partition table, the journal and
// the repair of sector 0. (The sorter's own check of its Part, src/volume/layout.cpp, stays the
// Windows program's logic; this reader follows the same rule for the kind.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The fields of a boot sector (the published FAT layout).
constexpr unsigned kBootBytesPerSectorOffset = 11;     // 16-bit
constexpr unsigned kBootSectorsPerClusterOffset = 13;  // 8-bit
constexpr unsigned kBootReservedSectorsOffset = 14;    // 16-bit
constexpr unsigned kBootFatCountOffset = 16;           // 8-bit
constexpr unsigned kBootRootEntriesOffset = 17;        // 16-bit
constexpr unsigned kBootTotalSectors16Offset = 19;     // 16-bit, 0 when the 32-bit field holds it
constexpr unsigned kBootMediaOffset = 21;              // 8-bit
constexpr unsigned kBootFatSize16Offset = 22;          // 16-bit, 0 in a FAT32 boot sector
constexpr unsigned kBootTotalSectors32Offset = 32;     // 32-bit
constexpr unsigned kBootFatSize32Offset = 36;          // 32-bit, FAT32 layout
constexpr unsigned kBootDirty16Offset = 37;            // 8-bit, FAT16 layout: the dirty flag
constexpr unsigned kBootSerial16Offset = 39;           // 32-bit, FAT16 layout
constexpr unsigned kBootLabel16Offset = 43;            // 11 bytes, FAT16 layout
constexpr unsigned kBootRootClusterOffset = 44;        // 32-bit, FAT32 layout
constexpr unsigned kBootBackupOffset = 50;             // 16-bit, FAT32: the backup's sector
constexpr unsigned kBootFat16TypeOffset = 54;          // 5 bytes of type text, "FAT16"
constexpr unsigned kBootDirty32Offset = 65;            // 8-bit, FAT32 layout: the dirty flag
constexpr unsigned kBootSerial32Offset = 67;           // 32-bit, FAT32 layout
constexpr unsigned kBootLabel32Offset = 71;            // 11 bytes, FAT32 layout
constexpr unsigned kBootFat32TypeOffset = 82;          // 4 bytes of type text, "FAT3"
constexpr unsigned kBootLabelLength = 11;
constexpr uint32_t kBootSectorBytes = 512;  // what the reader looks at
constexpr uint32_t kDirectoryEntryBytes = 32;

// Cluster counts that set the FAT kind apart: fewer than 4085 is FAT12, fewer than 65525 FAT16.
constexpr uint64_t kFat16MinClusters = 4085;
constexpr uint64_t kFat16MaxClusters = 65524;
constexpr uint32_t kLastClusterFat12 = 0x0FF6;
constexpr uint32_t kLastClusterFat16 = 0xFFEF;
constexpr uint32_t kLastClusterFat32 = 0x0FFFFFEF;

// What a first sector is.
enum class BootKind {
  Fat12,       // a boot sector of the FAT12/FAT16 layout whose fields make a usable volume of
               // fewer than 4085 clusters
  Fat16,       // likewise, of 4085 to 65524 clusters
  Fat32,       // likewise FAT32
  Damaged,     // names itself FAT12, FAT16 or FAT32, but its fields disagree (the 16-bit FAT
               // size is not 0 on FAT32, or is 0 on FAT12/FAT16) or make no usable volume
               // (among them a FAT12/FAT16 layout over 65524 clusters): refused
  OtherBoot,   // a boot sector of another kind (a jump and another "FAT" type text); a
               // volume's own sector, never a partition table
  Blank,       // every byte zero
  NotBoot,     // anything else (an MBR, boot code, data)
  Unreadable,  // the sector could not be read (given by the caller, see UnreadableBootSector)
};

// A boot sector's kind and, for Fat12, Fat16 and Fat32, its fields and the geometry they give.
struct BootSector {
  BootKind kind = BootKind::NotBoot;
  uint16_t bytesPerSector = 0;
  uint8_t sectorsPerCluster = 0;
  uint16_t reservedSectors = 0;
  uint8_t fatCount = 0;
  uint16_t rootEntries = 0;
  uint8_t media = 0;
  uint32_t totalSectors = 0;
  uint32_t sectorsPerFat = 0;
  uint32_t rootCluster = 0;   // FAT32
  uint16_t backupSector = 0;  // FAT32: the sector that holds the copy of the boot sector
  uint32_t serial = 0;
  std::string label;  // the label's bytes in the OEM code page, blanks at its end removed
  // Sectors from the volume's start: the end of the FATs (the FAT12/FAT16 root region begins
  // there), and the data region (cluster 2).
  uint64_t fatsEnd = 0;
  uint64_t dataStart = 0;
  uint32_t lastCluster = 0;  // the highest cluster inside both the data region and the FAT

  bool IsFat() const {
    return kind == BootKind::Fat12 || kind == BootKind::Fat16 || kind == BootKind::Fat32;
  }
  bool IsFat12() const { return kind == BootKind::Fat12; }
  bool IsFat32() const { return kind == BootKind::Fat32; }
};

// Classifies the first kBootSectorBytes bytes of a volume. The layout follows the type text, FAT32
// first (the rule of the sorter's own layout check): "FAT3" at offset 82 is the FAT32 layout, else
// "FAT12" or "FAT16" at 54 the FAT12/FAT16 layout, whose kind the count of clusters decides as the
// published format has it (fewer than 4085: FAT12), whatever the text says; a 16-bit FAT size
// that disagrees with the layout makes the sector Damaged, so that no field of one layout is taken
// for the other's.
BootSector ClassifyBootSector(const uint8_t* sector);
// "FAT12", "FAT16" or "FAT32" for a FAT boot sector.
const char* FatKindName(const BootSector& boot);
// The classification of a sector that could not be read.
BootSector UnreadableBootSector();

// True when the two name the same volume: both FAT, the same kind, serial number and geometry.
bool SameVolume(const BootSector& a, const BootSector& b);

// The marks of a FAT volume that was not cleanly unmounted: a mount sets the dirty bit of the boot
// sector's dirty byte and clears the clean-shutdown bit of FAT[1]; a file system check puts both
// back. Neither tells one volume from another. FAT12's FAT[1] has no such bit.
constexpr uint8_t kBootDirtyBit = 0x01;               // of the dirty byte, either layout
constexpr uint32_t kFat16CleanShutdown = 0x8000;      // FAT[1] of FAT16: set while clean
constexpr uint32_t kFat32CleanShutdown = 0x08000000;  // FAT[1] of FAT32: the same
// Whether the boot sector (its first kBootSectorBytes bytes, classified as boot) is marked dirty.
bool BootSectorMarkedDirty(const uint8_t* sector, const BootSector& boot);
// Whether FAT[1], in the first 8 bytes of the volume's first FAT, says it was cleanly unmounted;
// always true on FAT12, whose FAT[1] keeps no mark.
bool FatMarkedClean(const uint8_t* fatStart, const BootSector& boot);

// The entries of a FAT of fatBits-bit entries (12, 16 or 32: FatBits). A FAT12 entry takes a
// byte and a half: entry n begins at byte n * 3 / 2, in the low 12 bits of the two bytes there
// for an even n and in their high 12 bits for an odd one, so that it may straddle two sectors.
uint32_t FatBits(const BootSector& boot);
// The byte of the FAT at which the entry of cluster begins.
uint64_t FatEntryOffset(uint32_t fatBits, uint32_t cluster);
// The bytes from FatEntryOffset that hold the entry: 2 (FAT12 and FAT16) or 4.
inline uint32_t FatEntryBytes(uint32_t fatBits) { return fatBits == 32 ? 4 : 2; }
// The entry of cluster from the FatEntryBytes bytes at its offset, masked to its 28 bits on FAT32.
uint32_t FatEntryValue(uint32_t fatBits, uint32_t cluster, const uint8_t* bytes);
// The lowest entry that ends a chain: 0xFF8, 0xFFF8 or 0x0FFFFFF8.
uint32_t FatEndOfChain(uint32_t fatBits);
