// Reads the MBR or GPT partition table of a whole disk (volume_device.h), checks it before
// anything is trusted (bounds, overlaps, the GPT's CRC-32s), and finds the partitions that begin
// with a FAT16, FAT32 or exFAT boot sector. Never writes.
#include "linux/disk/partitions.h"

#include <cstring>

#include "exfat/volume.h"
#include "ondisk/boot_sector.h"
#include "ondisk/bytes.h"
#include "ondisk/crc32.h"
#include "platform/posix/posix_layer.h"
#include "platform/posix/volume_device.h"

namespace {

// The MBR (sector 0): four entries of 16 bytes and the signature.
constexpr uint32_t kBootBytes = kBootSectorBytes;
constexpr uint32_t kLargeSectorBytes = 4096;  // the logical sector of a 4Kn disk
constexpr unsigned kMbrEntriesOffset = 446;
constexpr unsigned kMbrEntrySize = 16;
constexpr unsigned kMbrEntries = 4;
constexpr unsigned kMbrStatusOffset = 0;        // 8-bit: 0x00, or 0x80 for the boot partition
constexpr unsigned kMbrTypeOffset = 4;          // 8-bit
constexpr unsigned kMbrFirstSectorOffset = 8;   // 32-bit
constexpr unsigned kMbrSectorCountOffset = 12;  // 32-bit
constexpr unsigned kSignatureOffset = 510;      // 0x55, 0xAA
constexpr uint8_t kStatusBoot = 0x80;
constexpr uint8_t kTypeEmpty = 0x00;
constexpr uint8_t kTypeGptProtective = 0xEE;
constexpr uint8_t kExtendedTypes[] = {0x05, 0x0F, 0x85};

// The GPT header, at sector 1.
constexpr uint64_t kGptHeaderSector = 1;
constexpr char kGptSignature[8] = {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};
constexpr unsigned kGptHeaderSizeOffset = 12;  // 32-bit
constexpr unsigned kGptHeaderCrcOffset = 16;   // 32-bit, computed with this field zero
constexpr unsigned kGptMyLbaOffset = 24;       // 64-bit
constexpr unsigned kGptEntriesLbaOffset = 72;  // 64-bit
constexpr unsigned kGptEntryCountOffset = 80;  // 32-bit
constexpr unsigned kGptEntrySizeOffset = 84;   // 32-bit
constexpr unsigned kGptEntriesCrcOffset = 88;  // 32-bit
constexpr uint32_t kGptMinHeaderSize = 92;
constexpr uint32_t kGptMinEntrySize = 128;
constexpr uint64_t kGptMaxEntryBytes = 4u << 20;  // far beyond the 16 KiB of a usual table
// A GPT entry.
constexpr unsigned kGptTypeGuidOffset = 0;   // 16 bytes; all zero: an unused entry
constexpr unsigned kGptFirstLbaOffset = 32;  // 64-bit
constexpr unsigned kGptLastLbaOffset = 40;   // 64-bit, inclusive

bool IsExtended(uint8_t type) {
  for (uint8_t t : kExtendedTypes)
    if (type == t) return true;
  return false;
}

std::string Number(uint64_t n) { return std::to_string(n); }

// For a partition that reaches past the end of the disk (of totalSectors sectors of sectorSize
// bytes): when a FAT file system begins at its start and ends within the disk, as on a copy of a
// card made a few sectors short, the words that say so and the way on; else nothing.
std::string ShortCopyHint(const VolumeDevice* disk, uint32_t sectorSize, uint64_t totalSectors,
                          uint64_t firstSector) {
  if (disk == nullptr || firstSector >= totalSectors) return "";
  uint8_t sector[kBootBytes];
  if (!ReadVolumeAt(*disk, firstSector * sectorSize, sector, kBootBytes)) return "";
  const BootSector boot = ClassifyBootSector(sector);
  if (!boot.IsFat() || boot.bytesPerSector == 0) return "";
  const uint64_t bytes = uint64_t{boot.totalSectors} * boot.bytesPerSector;
  const uint64_t offset = firstSector * sectorSize;
  if (bytes == 0 || bytes > totalSectors * sectorSize - offset) return "";
  const uint64_t sectors = (bytes + sectorSize - 1) / sectorSize;
  return std::string(" The ") + FatKindName(boot) + " file system at its start ends at sector " +
         Number(firstSector + sectors - 1) +
         ", within the disk: the disk looks like a copy made a few sectors short. Reach the file "
         "system alone through a loop device (losetup -f --show -o " +
         Number(offset) + " --sizelimit " + Number(bytes) +
         " on the disk, then orvel-sort on that device), or copy it alone (dd bs=" +
         Number(sectorSize) + " skip=" + Number(firstSector) + " count=" + Number(sectors) + ").";
}

// Refuses partitions that reach past the end of the disk, that reach into the sectors of the
// table itself (tableSectors from sector 0), or that overlap one another. With the disk, a
// partition past the end is looked into for the hint of ShortCopyHint.
bool CheckBounds(const char* kind, const std::vector<DiskPartition>& partitions,
                 uint64_t tableSectors, uint64_t totalSectors, std::string* problem,
                 const VolumeDevice* disk = nullptr, uint32_t sectorSize = kBootBytes) {
  for (const DiskPartition& p : partitions) {
    const std::string name = std::string(kind) + " partition " + Number(p.number);
    if (p.firstSector > totalSectors || p.sectorCount > totalSectors - p.firstSector) {
      *problem = name + " (sectors " + Number(p.firstSector) + " to " +
                 Number(p.firstSector + p.sectorCount - 1) +
                 ") reaches past the end of the disk (" + Number(totalSectors) + " sectors)." +
                 ShortCopyHint(disk, sectorSize, totalSectors, p.firstSector);
      return false;
    }
    if (p.firstSector < tableSectors) {
      *problem = name + " begins at sector " + Number(p.firstSector) +
                 ", inside the partition table itself.";
      return false;
    }
  }
  for (size_t i = 0; i < partitions.size(); ++i) {
    for (size_t k = i + 1; k < partitions.size(); ++k) {
      const DiskPartition& a = partitions[i];
      const DiskPartition& b = partitions[k];
      if (a.firstSector < b.firstSector + b.sectorCount &&
          b.firstSector < a.firstSector + a.sectorCount) {
        *problem = std::string(kind) + " partitions " + Number(a.number) + " and " +
                   Number(b.number) + " overlap.";
        return false;
      }
    }
  }
  return true;
}

// Whether sector 1, in sectors of sectorSize bytes, begins with the signature of a GPT header.
bool GptHeaderAt(const VolumeDevice* disk, uint32_t sectorSize, uint64_t sizeBytes) {
  uint8_t signature[sizeof kGptSignature];
  return sizeBytes / sectorSize > kGptHeaderSector &&
         ReadVolumeAt(*disk, kGptHeaderSector * sectorSize, signature, sizeof signature) &&
         memcmp(signature, kGptSignature, sizeof kGptSignature) == 0;
}

bool ReadGpt(const VolumeDevice* disk, DiskLayout* layout, std::string* problem) {
  const uint32_t sectorSize = layout->sectorSize;
  std::vector<uint8_t> header(sectorSize);
  if (layout->totalSectors <= kGptHeaderSector ||
      !ReadVolumeAt(*disk, kGptHeaderSector * sectorSize, header.data(), sectorSize) ||
      memcmp(header.data(), kGptSignature, sizeof kGptSignature) != 0) {
    *problem =
        "The protective MBR announces a GPT, but sector 1 holds no GPT header (looked for "
        "at byte " +
        Number(sectorSize) +
        (sectorSize == kBootBytes ? " and, for sectors of 4096 bytes, at byte 4096" : "") + ").";
    return false;
  }
  const uint32_t headerSize = Get32(header.data() + kGptHeaderSizeOffset);
  if (headerSize < kGptMinHeaderSize || headerSize > sectorSize) {
    *problem = "The GPT header gives a header size of " + Number(headerSize) + " bytes.";
    return false;
  }
  const uint32_t headerCrc = Get32(header.data() + kGptHeaderCrcOffset);
  memset(header.data() + kGptHeaderCrcOffset, 0, 4);
  if (Crc32(header.data(), headerSize) != headerCrc) {
    *problem = "The GPT header fails its CRC-32 check.";
    return false;
  }
  if (Get64(header.data() + kGptMyLbaOffset) != kGptHeaderSector) {
    *problem = "The GPT header at sector 1 names another sector as its own.";
    return false;
  }
  const uint64_t entriesLba = Get64(header.data() + kGptEntriesLbaOffset);
  const uint32_t entryCount = Get32(header.data() + kGptEntryCountOffset);
  const uint32_t entrySize = Get32(header.data() + kGptEntrySizeOffset);
  if (entrySize < kGptMinEntrySize || entrySize % 8 != 0) {
    *problem = "The GPT header gives partition entries of " + Number(entrySize) + " bytes.";
    return false;
  }
  const uint64_t entryBytes = uint64_t{entryCount} * entrySize;
  if (entryBytes > kGptMaxEntryBytes) {
    *problem = "The GPT header gives " + Number(entryCount) + " partition entries of " +
               Number(entrySize) + " bytes, more than a partition table holds.";
    return false;
  }
  const uint64_t entrySectors = (entryBytes + sectorSize - 1) / sectorSize;
  if (entriesLba <= kGptHeaderSector || entriesLba > layout->totalSectors ||
      entrySectors > layout->totalSectors - entriesLba) {
    *problem =
        "The GPT partition entries (from sector " + Number(entriesLba) + ") lie outside the disk.";
    return false;
  }
  std::vector<uint8_t> entries(entryBytes);
  if (!ReadVolumeAt(*disk, entriesLba * sectorSize, entries.data(), entries.size())) {
    *problem = "The GPT partition entries cannot be read.";
    return false;
  }
  if (Crc32(entries.data(), entries.size()) != Get32(header.data() + kGptEntriesCrcOffset)) {
    *problem = "The GPT partition entries fail their CRC-32 check.";
    return false;
  }

  static constexpr uint8_t kUnused[16] = {};
  for (uint32_t i = 0; i < entryCount; ++i) {
    const uint8_t* entry = entries.data() + uint64_t{i} * entrySize;
    if (memcmp(entry + kGptTypeGuidOffset, kUnused, sizeof kUnused) == 0) continue;
    const uint64_t first = Get64(entry + kGptFirstLbaOffset);
    const uint64_t last = Get64(entry + kGptLastLbaOffset);
    if (last < first) {
      *problem = "GPT partition " + Number(i + 1) + " ends at sector " + Number(last) +
                 ", before it begins at sector " + Number(first) + ".";
      return false;
    }
    if (last >= layout->totalSectors) {
      *problem = "GPT partition " + Number(i + 1) + " (sectors " + Number(first) + " to " +
                 Number(last) + ") reaches past the end of the disk (" +
                 Number(layout->totalSectors) + " sectors)." +
                 ShortCopyHint(disk, layout->sectorSize, layout->totalSectors, first);
      return false;
    }
    DiskPartition p;
    p.number = i + 1;
    p.firstSector = first;
    p.sectorCount = last - first + 1;
    layout->partitions.push_back(p);
  }
  return CheckBounds("GPT", layout->partitions, entriesLba + entrySectors, layout->totalSectors,
                     problem);
}

// The MBR's partitions in the disk's sectors: checked for their bounds with the extended ones,
// which are not followed (the logical partitions inside them are not looked at).
bool TakeMbrSlots(const VolumeDevice* disk, const std::vector<DiskPartition>& slots,
                  const std::vector<bool>& extended, DiskLayout* layout, std::string* problem) {
  if (!CheckBounds("MBR", slots, 1, layout->totalSectors, problem, disk, layout->sectorSize))
    return false;
  for (size_t i = 0; i < slots.size(); ++i) {
    if (extended[i])
      layout->extendedSkipped = true;
    else
      layout->partitions.push_back(slots[i]);
  }
  return true;
}

// Looks for a FAT16 or FAT32 boot sector at the start of each partition.
void FindFatPartitions(const VolumeDevice* disk, DiskLayout* layout) {
  for (DiskPartition& p : layout->partitions) {
    uint8_t sector[kBootBytes];
    if (!ReadVolumeAt(*disk, p.firstSector * layout->sectorSize, sector, kBootBytes)) continue;
    const BootSector boot = ClassifyBootSector(sector);
    p.holdsFat = boot.IsFat();
    p.isFat32 = boot.IsFat32();
    p.isFat12 = boot.IsFat12();
    p.holdsExfat = LooksLikeExfatBootSector(sector);
  }
}

}  // namespace

bool ReadDiskLayout(const VolumeDevice& whole, uint32_t sectorSize, DiskLayout* layout,
                    std::string* problem) {
  const VolumeDevice* disk = &whole;
  const uint64_t sizeBytes = whole.size;
  *layout = DiskLayout{};
  layout->sectorSize = sectorSize;
  layout->totalSectors = sizeBytes / sectorSize;
  // A disk too small or unreadable for a table is handed on whole: the sorter reports it.
  uint8_t mbr[kBootBytes];
  if (sizeBytes < kBootBytes || !ReadVolumeAt(*disk, 0, mbr, kBootBytes)) return true;
  // A boot sector of some FAT kind, whether or not the sorter can use it, is a volume's own,
  // never a partition table, whatever its last bytes.
  const BootKind kind = ClassifyBootSector(mbr).kind;
  if (kind != BootKind::NotBoot && kind != BootKind::Blank) return true;
  if (LooksLikeExfatBootSector(mbr)) return true;
  if (mbr[kSignatureOffset] != 0x55 || mbr[kSignatureOffset + 1] != 0xAA) return true;

  bool protective = false;
  std::vector<DiskPartition> slots;  // every slot in use, the extended ones included
  std::vector<bool> extended;
  for (unsigned i = 0; i < kMbrEntries; ++i) {
    const uint8_t* entry = mbr + kMbrEntriesOffset + i * kMbrEntrySize;
    const uint8_t status = entry[kMbrStatusOffset];
    if (status != 0 && status != kStatusBoot) return true;  // no table: boot code or data
    const uint8_t type = entry[kMbrTypeOffset];
    const uint32_t count = Get32(entry + kMbrSectorCountOffset);
    if (type == kTypeEmpty || count == 0) continue;
    protective = protective || type == kTypeGptProtective;
    DiskPartition p;
    p.number = i + 1;
    p.firstSector = Get32(entry + kMbrFirstSectorOffset);
    p.sectorCount = count;
    slots.push_back(p);
    extended.push_back(IsExtended(type));
  }
  if (slots.empty()) return true;

  if (protective) {
    layout->kind = DiskKind::Gpt;
    // A disk of 4096-byte sectors (or its image, which the caller counts in 512-byte sectors)
    // keeps its GPT header at byte 4096: where byte 512 holds none, the table is looked for there.
    if (sectorSize == kBootBytes && !GptHeaderAt(disk, sectorSize, sizeBytes) &&
        GptHeaderAt(disk, kLargeSectorBytes, sizeBytes)) {
      layout->sectorSize = kLargeSectorBytes;
      layout->totalSectors = sizeBytes / kLargeSectorBytes;
    }
    if (!ReadGpt(disk, layout, problem)) return false;
    FindFatPartitions(disk, layout);
    return true;
  }
  layout->kind = DiskKind::Mbr;
  if (!TakeMbrSlots(disk, slots, extended, layout, problem)) return false;
  FindFatPartitions(disk, layout);
  // An MBR in 4096-byte sectors: none of its partitions begins with a FAT boot sector when
  // counted in 512-byte sectors, and one does in 4096-byte ones, inside the disk.
  bool anyFat = false;
  for (const DiskPartition& p : layout->partitions) anyFat = anyFat || p.holdsFat || p.holdsExfat;
  if (sectorSize != kBootBytes || anyFat) return true;
  DiskLayout large;
  large.kind = DiskKind::Mbr;
  large.sectorSize = kLargeSectorBytes;
  large.totalSectors = sizeBytes / kLargeSectorBytes;
  std::string ignored;
  if (!TakeMbrSlots(nullptr, slots, extended, &large, &ignored)) return true;
  FindFatPartitions(disk, &large);
  for (const DiskPartition& p : large.partitions) {
    if (p.holdsFat || p.holdsExfat) {
      *layout = large;
      break;
    }
  }
  return true;
}

std::string DescribePartition(const DiskPartition& partition) {
  return "Partition " + Number(partition.number) + ": sectors " + Number(partition.firstSector) +
         " to " + Number(partition.firstSector + partition.sectorCount - 1);
}
