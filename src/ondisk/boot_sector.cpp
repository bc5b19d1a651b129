/*
 * Turns the first 512 bytes of a volume into a BootSector and answers questions about FAT entries
 * and clean-unmount marks from it. ClassifyBootSector picks a layout from the type text and hands
 * the bytes to TakeFields, which reads the fields, checks them and derives kind and geometry. The
 * later functions keep no state: they choose offsets and widths by the kind found there, so
 * classification comes first.
 */
#include "ondisk/boot_sector.h"

#include <cstring>

#include "ondisk/bytes.h"

namespace {

bool IsPowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

bool AllZero(const uint8_t* bytes, size_t size) {
  for (size_t i = 0; i < size; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

// Reads the fields of a sector whose type text names the FAT32 layout (isFat32) or the FAT12/FAT16
// one and checks that they make a volume of that layout, whose kind they set; false when they do
// not.
bool TakeFields(const uint8_t* boot, bool isFat32, BootSector* s) {
  s->bytesPerSector = Get16(boot + kBootBytesPerSectorOffset);
  s->sectorsPerCluster = boot[kBootSectorsPerClusterOffset];
  s->reservedSectors = Get16(boot + kBootReservedSectorsOffset);
  s->fatCount = boot[kBootFatCountOffset];
  s->rootEntries = Get16(boot + kBootRootEntriesOffset);
  s->media = boot[kBootMediaOffset];
  const uint16_t total16 = Get16(boot + kBootTotalSectors16Offset);
  s->totalSectors = total16 != 0 ? total16 : Get32(boot + kBootTotalSectors32Offset);
  const uint16_t fatSize16 = Get16(boot + kBootFatSize16Offset);
  // The 16-bit FAT size is 0 on FAT32 and only there.
  if (isFat32 != (fatSize16 == 0)) return false;
  s->sectorsPerFat = isFat32 ? Get32(boot + kBootFatSize32Offset) : fatSize16;
  s->rootCluster = isFat32 ? Get32(boot + kBootRootClusterOffset) : 0;
  s->backupSector = isFat32 ? Get16(boot + kBootBackupOffset) : 0;
  s->serial = Get32(boot + (isFat32 ? kBootSerial32Offset : kBootSerial16Offset));
  const uint8_t* label = boot + (isFat32 ? kBootLabel32Offset : kBootLabel16Offset);
  size_t length = kBootLabelLength;
  while (length > 0 && label[length - 1] == ' ') --length;
  s->label.assign(reinterpret_cast<const char*>(label), length);

  const uint32_t bytesPerSector = s->bytesPerSector;
  if (bytesPerSector < 512 || bytesPerSector > 4096 || !IsPowerOfTwo(bytesPerSector)) return false;
  // A zero cluster size fails here too, since IsPowerOfTwo refuses 0; the division by it below
  // relies on that.
  if (s->sectorsPerCluster > 128 || !IsPowerOfTwo(s->sectorsPerCluster)) return false;
  if (s->reservedSectors == 0 || s->fatCount == 0 || s->sectorsPerFat == 0 || s->totalSectors == 0)
    return false;
  if (s->media != 0xF0 && s->media < 0xF8) return false;
  if (isFat32 != (s->rootEntries == 0)) return false;

  // Rounded up to whole sectors: 512 entries of 32 bytes fill 32 sectors of 512 bytes, and 513
  // take 33. On FAT32 the count is 0, so dataStart equals fatsEnd.
  const uint64_t rootSectors =
      (uint64_t{s->rootEntries} * kDirectoryEntryBytes + bytesPerSector - 1) / bytesPerSector;
  s->fatsEnd = s->reservedSectors + uint64_t{s->fatCount} * s->sectorsPerFat;
  s->dataStart = s->fatsEnd + rootSectors;
  // Must precede the subtraction below, which is unsigned and would wrap to a huge cluster count.
  if (s->dataStart >= s->totalSectors) return false;
  const uint64_t clusters = (s->totalSectors - s->dataStart) / s->sectorsPerCluster;
  if (clusters == 0) return false;
  if (!isFat32 && clusters > kFat16MaxClusters) return false;
  s->kind = isFat32                        ? BootKind::Fat32
            : clusters < kFat16MinClusters ? BootKind::Fat12
                                           : BootKind::Fat16;
  // FatBits goes by s->kind, so the kind has to be set before this call.
  const uint32_t fatBits = FatBits(*s);

  // Clusters are numbered from 2, so the last is the count plus 1. It is then lowered to what the
  // FAT can describe (256 entries end at number 255) and to the format's limit: 65524 clusters on
  // FAT16 give 65525, cut to 65519 (0xFFEF).
  uint64_t lastCluster = clusters + 1;
  const uint64_t fatEntries = uint64_t{s->sectorsPerFat} * bytesPerSector * 8 / fatBits;
  if (lastCluster > fatEntries - 1) lastCluster = fatEntries - 1;
  const uint32_t formatLimit = isFat32                      ? kLastClusterFat32
                               : s->kind == BootKind::Fat12 ? kLastClusterFat12
                                                            : kLastClusterFat16;
  if (lastCluster > formatLimit) lastCluster = formatLimit;
  if (lastCluster < 2) return false;
  s->lastCluster = static_cast<uint32_t>(lastCluster);
  if (isFat32 && (s->rootCluster < 2 || s->rootCluster > s->lastCluster)) return false;
  return true;
}

}  // namespace

BootSector ClassifyBootSector(const uint8_t* boot) {
  BootSector s;
  const bool fat32 = memcmp(boot + kBootFat32TypeOffset, "FAT3", 4) == 0;
  const bool fat16 = !fat32 && (memcmp(boot + kBootFat16TypeOffset, "FAT16", 5) == 0 ||
                                memcmp(boot + kBootFat16TypeOffset, "FAT12", 5) == 0);
  if (fat32 || fat16) {
    if (!TakeFields(boot, fat32, &s)) {
      // TakeFields may fail with some fields already filled; starting afresh keeps them from
      // reaching the caller beside the Damaged kind.
      s = BootSector{};
      s.kind = BootKind::Damaged;
    }
    return s;
  }
  // Reached only when neither type text named a known layout, so a bare "FAT" counts here, and
  // only together with a jump instruction.
  const bool jump = (boot[0] == 0xEB && boot[2] == 0x90) || boot[0] == 0xE9;
  if (jump && (memcmp(boot + kBootFat16TypeOffset, "FAT", 3) == 0 ||
               memcmp(boot + kBootFat32TypeOffset, "FAT", 3) == 0))
    s.kind = BootKind::OtherBoot;
  else if (AllZero(boot, kBootSectorBytes))
    s.kind = BootKind::Blank;
  return s;
}

const char* FatKindName(const BootSector& boot) {
  return boot.IsFat32() ? "FAT32" : boot.IsFat12() ? "FAT12" : "FAT16";
}

BootSector UnreadableBootSector() {
  BootSector s;
  s.kind = BootKind::Unreadable;
  return s;
}

// Label, media byte and backup sector are not compared, so a relabelled volume still matches. Two
// Damaged sectors never match, even when identical.
bool SameVolume(const BootSector& a, const BootSector& b) {
  return a.IsFat() && b.IsFat() && a.kind == b.kind && a.serial == b.serial &&
         a.bytesPerSector == b.bytesPerSector && a.sectorsPerCluster == b.sectorsPerCluster &&
         a.fatCount == b.fatCount && a.reservedSectors == b.reservedSectors &&
         a.rootEntries == b.rootEntries && a.totalSectors == b.totalSectors &&
         a.sectorsPerFat == b.sectorsPerFat && a.rootCluster == b.rootCluster;
}

bool BootSectorMarkedDirty(const uint8_t* sector, const BootSector& boot) {
  return (sector[boot.IsFat32() ? kBootDirty32Offset : kBootDirty16Offset] & kBootDirtyBit) != 0;
}

bool FatMarkedClean(const uint8_t* fatStart, const BootSector& boot) {
  if (boot.IsFat12()) return true;
  return boot.IsFat32() ? (Get32(fatStart + 4) & kFat32CleanShutdown) != 0
                        : (Get16(fatStart + 2) & kFat16CleanShutdown) != 0;
}

uint32_t FatBits(const BootSector& boot) { return boot.IsFat32() ? 32 : boot.IsFat12() ? 12 : 16; }

// For FAT12, cluster 5 begins at byte 5 + 2 = 7.
uint64_t FatEntryOffset(uint32_t fatBits, uint32_t cluster) {
  return fatBits == 12 ? uint64_t{cluster} + cluster / 2 : uint64_t{cluster} * (fatBits / 8);
}

// With a pair of 0xABCD on FAT12, an odd cluster gets 0xABC and an even one 0xBCD; the remaining
// four bits belong to the neighbouring entry.
uint32_t FatEntryValue(uint32_t fatBits, uint32_t cluster, const uint8_t* bytes) {
  if (fatBits == 32) return Get32(bytes) & 0x0FFFFFFF;
  const uint32_t pair = Get16(bytes);
  if (fatBits == 16) return pair;
  return (cluster & 1) != 0 ? pair >> 4 : pair & 0x0FFF;
}

uint32_t FatEndOfChain(uint32_t fatBits) {
  return fatBits == 32 ? 0x0FFFFFF8 : fatBits == 16 ? 0xFFF8 : 0x0FF8;
}
