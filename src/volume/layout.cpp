// The volume's layout from its boot sector: the type test, the checks of the fields that every
// later computation divides by or reaches with, the check that the device holds the volume the
// boot sector describes, and the layout report.
#include <cstring>

#include "platform/platform.h"
#include "report.h"
#include "sorter.h"

namespace {

// Boot sector fields, at their offsets in sector 0 (the published FAT layout).
constexpr unsigned kBytesPerSectorOffset = 11;     // 16-bit
constexpr unsigned kSectorsPerClusterOffset = 13;  // 8-bit
constexpr unsigned kReservedSectorsOffset = 14;    // 16-bit
constexpr unsigned kNumberOfFatsOffset = 16;       // 8-bit
constexpr unsigned kRootEntryCountOffset = 17;     // 16-bit, FAT16
constexpr unsigned kTotalSectors16Offset = 19;     // 16-bit; 0 when the 32-bit field holds it
constexpr unsigned kFatSize16Offset = 22;          // 16-bit; 0 on FAT32
constexpr unsigned kTotalSectors32Offset = 32;     // 32-bit
constexpr unsigned kFatSize32Offset = 36;          // 32-bit, FAT32
constexpr unsigned kRootClusterOffset = 44;        // 32-bit, FAT32
constexpr unsigned kFat16TypeOffset = 54;          // 5 bytes of type text
constexpr unsigned kFat32TypeOffset = 82;          // 4 bytes of type text

constexpr uint32_t kBootReadSize = 512;  // read before the sector size is known
constexpr uint32_t kLastClusterFat32 = 0x0FFFFFEF;
constexpr uint32_t kLastClusterFat16 = 0xFFEF;
constexpr uint32_t kLastClusterFat12 = 0x0FF6;
// The published rule: fewer data clusters than this make FAT12 (with acceptFat12 alone).
constexpr int64_t kFewestFat16Clusters = 4085;

bool IsPowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Checks the fields against the published format, the size of the volume and the size of the
// device (deviceBytes), and fills volumeLayout. Reports the first field that is refused, in one
// line, and gives false.
bool TakeGeometry(const uint8_t* boot, bool isFat32, uint64_t deviceBytes) {
  const uint32_t bytesPerSector = Load16(boot + kBytesPerSectorOffset);
  const uint32_t sectorsPerCluster = boot[kSectorsPerClusterOffset];
  const uint32_t reserved = Load16(boot + kReservedSectorsOffset);
  const uint32_t fats = boot[kNumberOfFatsOffset];
  const uint32_t rootEntries = Load16(boot + kRootEntryCountOffset);
  const uint32_t fatSize16 = Load16(boot + kFatSize16Offset);
  const uint32_t fatSize = fatSize16 != 0 ? fatSize16 : Load32(boot + kFatSize32Offset);
  const uint32_t total16 = Load16(boot + kTotalSectors16Offset);
  const uint32_t totalSectors = total16 != 0 ? total16 : Load32(boot + kTotalSectors32Offset);

  if (bytesPerSector < 512 || bytesPerSector > 4096 || !IsPowerOfTwo(bytesPerSector)) {
    Print("Bad boot sector: bytes per sector is %u.\n", bytesPerSector);
    return false;
  }
  if (!IsPowerOfTwo(sectorsPerCluster)) {
    Print("Bad boot sector: sectors per cluster is %u.\n", sectorsPerCluster);
    return false;
  }
  if (reserved == 0) {
    Print("Bad boot sector: reserved sector count is %u.\n", reserved);
    return false;
  }
  if (fats == 0) {
    Print("Bad boot sector: number of FATs is %u.\n", fats);
    return false;
  }
  if (fatSize == 0) {
    Print("Bad boot sector: sectors per FAT is %u.\n", fatSize);
    return false;
  }
  // A file system reads the kind from the form of the boot sector: a FAT32 boot sector has no
  // 16-bit FAT size. Where the type text says otherwise, the file system and this program would
  // put the root and the clusters in different places.
  if (isFat32 != (fatSize16 == 0)) {
    Print("Bad boot sector: the type text says %s, the 16-bit FAT size of %u says %s.\n",
          isFat32 ? "FAT32" : "FAT16", fatSize16, fatSize16 == 0 ? "FAT32" : "FAT16");
    return false;
  }

  // Sector numbers are 64-bit: a volume is used up to its last sector.
  const int64_t volumeSectors = totalSectors;
  const int64_t fatsEnd = reserved + static_cast<int64_t>(fats) * fatSize;
  const uint32_t rootSectors =
      isFat32 ? 0 : (rootEntries * kEntrySize + bytesPerSector - 1) / bytesPerSector;
  const int64_t dataStart = fatsEnd + rootSectors;
  if (fatsEnd > volumeSectors) {
    Print("Bad boot sector: the FATs end at sector %lld, beyond the %lld sectors of the volume.\n",
          static_cast<long long>(fatsEnd), static_cast<long long>(volumeSectors));
    return false;
  }
  if (dataStart > volumeSectors) {
    Print(
        "Bad boot sector: the root directory region ends at sector %lld, beyond the %lld "
        "sectors of the volume.\n",
        static_cast<long long>(dataStart), static_cast<long long>(volumeSectors));
    return false;
  }
  if (dataStart + sectorsPerCluster > volumeSectors) {
    Print(
        "Bad boot sector: the data region begins at sector %lld and holds no cluster of the "
        "%lld sectors of the volume.\n",
        static_cast<long long>(dataStart), static_cast<long long>(volumeSectors));
    return false;
  }

  // The last cluster is the last that both the data region and the FAT hold.
  const int64_t dataClusters = (volumeSectors - dataStart) / sectorsPerCluster;
  const bool isFat12 = acceptFat12 && !isFat32 && dataClusters < kFewestFat16Clusters;

  const int64_t fatBits = isFat32 ? 32 : isFat12 ? 12 : 16;
  const int64_t fatEntries = static_cast<int64_t>(fatSize) * bytesPerSector * 8 / fatBits;
  int64_t lastCluster = 1 + dataClusters;
  if (lastCluster > fatEntries - 1) lastCluster = fatEntries - 1;
  const int64_t formatLimit = isFat32   ? kLastClusterFat32
                              : isFat12 ? kLastClusterFat12
                                        : kLastClusterFat16;
  if (lastCluster > formatLimit) lastCluster = formatLimit;
  if (lastCluster < 2) {
    Print("Bad boot sector: sectors per FAT is %u, too few for any cluster.\n", fatSize);
    return false;
  }

  uint32_t rootCluster = 0;
  if (isFat32) {
    rootCluster = Load32(boot + kRootClusterOffset);
    if (rootCluster < 2 || rootCluster > lastCluster) {
      Print("Bad boot sector: root directory cluster is %u.\n", rootCluster);
      return false;
    }
  }

  // The device must hold every sector that the boot sector describes: on a smaller one the
  // layout names sectors that belong to something else, or to nothing.
  const uint64_t volumeBytes = static_cast<uint64_t>(totalSectors) * bytesPerSector;
  if (volumeBytes > deviceBytes) {
    Print("Bad boot sector: %u sectors of %u bytes do not fit on the device of %llu bytes.\n",
          totalSectors, bytesPerSector, static_cast<unsigned long long>(deviceBytes));
    return false;
  }

  VolumeLayout& v = volumeLayout;
  v.bytesPerSector = static_cast<uint16_t>(bytesPerSector);
  v.sectorsPerCluster = static_cast<uint16_t>(sectorsPerCluster);
  v.bytesPerCluster = static_cast<int32_t>(bytesPerSector * sectorsPerCluster);
  v.fatStart = static_cast<int64_t>(reserved);
  v.fatSize = static_cast<int64_t>(fatSize);
  v.rootStart = static_cast<int64_t>(fatsEnd);
  v.rootSectors = static_cast<uint16_t>(rootSectors);
  v.rootBytes = isFat32 ? 0 : rootEntries * kEntrySize;
  v.isFat32 = isFat32;
  v.isFat12 = isFat12;
  v.rootCluster = rootCluster;
  v.lastCluster = static_cast<uint32_t>(lastCluster);
  return true;
}

}  // namespace

bool LoadVolumeLayout() {
  uint8_t boot[kBootReadSize];
  DeviceHandle device = OpenDevice(volumePath);
  if (!SeekDevice(device, 0)) {
    Print("Set pointer error %d. Boot sector.\n", static_cast<int>(LastErrorCode()));
    CloseDevice(device);
    return false;
  }
  if (!ReadDevice(device, boot, kBootReadSize)) {
    Print("Read sectors error %d. Boot sector\n", static_cast<int>(LastErrorCode()));
    CloseDevice(device);
    return false;
  }
  uint64_t deviceBytes = 0;
  if (!DeviceSize(device, &deviceBytes)) {
    Print("Get volume size error %d.\n", static_cast<int>(LastErrorCode()));
    CloseDevice(device);
    return false;
  }
  CloseDevice(device);
  static_assert(kBootReadSize == kLoadedBootBytes);
  memcpy(loadedBootSector, boot, kBootReadSize);

  // The type test, FAT32 first: a boot sector that carries both texts is FAT32. Where FAT12 is
  // taken, its text names the FAT16 layout too, and the count of clusters the kind.
  bool isFat32;
  if (memcmp(boot + kFat32TypeOffset, "FAT3", 4) == 0) {
    isFat32 = true;
  } else if (memcmp(boot + kFat16TypeOffset, "FAT16", 5) == 0 ||
             (acceptFat12 && memcmp(boot + kFat16TypeOffset, "FAT12", 5) == 0)) {
    isFat32 = false;
  } else {
    Print("No FAT16/FAT32 file system found.\n");
    return false;
  }
  if (!TakeGeometry(boot, isFat32, deviceBytes)) return false;

  ReportLayout();
  return true;
}
