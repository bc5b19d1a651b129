// Looks for the marks of a volume that was not cleanly unmounted, and for FAT copies that
// disagree on a directory's chain: the directory tree is walked from the root by the listing
// stand-in's reader, each directory's chain through the first FAT, and every FAT sector that
// holds a link of a chain is compared with the same sector of each other copy.
#include "linux/dirty.h"

#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "ondisk/boot_sector.h"
#include "ondisk/bytes.h"
#include "platform/posix/fat_listing.h"

namespace {

constexpr unsigned kSignatureOffset = 510;  // 0x55, 0xAA
constexpr uint8_t kDirtyFlag = 0x01;        // bit 0 of the dirty byte of either layout
constexpr uint32_t kClean16 = 0x8000;       // FAT[1] of FAT16: set while cleanly unmounted
constexpr uint32_t kClean32 = 0x08000000;   // FAT[1] of FAT32: the same
constexpr unsigned kFat32FlagsOffset = 40;  // 16-bit, FAT32: bit 7 set when only one FAT is kept
constexpr uint16_t kFat32NoMirroring = 0x80;
constexpr uint32_t kAttributeDirectory = 0x10;

// The sectors of the first FAT, read once each.
struct FatSectors {
  const ListingVolume* volume;
  uint32_t sectorSize;
  std::map<uint64_t, std::vector<uint8_t>> read;

  // Sector index of the first FAT, as read; null on a failed read.
  const uint8_t* Sector(uint64_t index) {
    auto found = read.find(index);
    if (found != read.end()) return found->second.data();
    std::vector<uint8_t> bytes(sectorSize);
    if (!ReadVolumeAt(volume->device, volume->fatOffset + index * sectorSize, bytes.data(),
                      sectorSize))
      return nullptr;
    return read.emplace(index, std::move(bytes)).first->second.data();
  }
};

// Walks the chain from first through the first FAT, noting the FAT sector of each link in
// *sectors. A damaged chain ends the walk where it breaks: the run reports it.
bool NoteChain(FatSectors* fat, uint32_t first, std::set<uint64_t>* sectors) {
  const ListingVolume& v = *fat->volume;
  const uint32_t entryBytes = v.isFat32 ? 4 : 2;
  uint32_t cluster = first;
  for (uint32_t steps = 0; cluster >= 2 && cluster <= v.lastCluster && steps <= v.maxDirClusters;
       ++steps) {
    const uint64_t at = uint64_t{cluster} * entryBytes;
    if (at + entryBytes > v.fatBytes) break;
    const uint64_t index = at / fat->sectorSize;
    sectors->insert(index);
    const uint8_t* sector = fat->Sector(index);
    if (sector == nullptr) return false;
    const uint8_t* entry = sector + at % fat->sectorSize;
    cluster = v.isFat32 ? Get32(entry) & 0x0FFFFFFF : Get16(entry);
  }
  return true;
}

// The first cluster and path of every directory of the tree, the root first (cluster 0 for
// the root, as the listing names it).
struct Directory {
  uint32_t firstCluster;
  std::string path;
};

}  // namespace

bool FindUncleanMarks(const RegisteredDrive& drive, std::string* finding, std::string* problem) {
  finding->clear();
  ListingVolume volume;
  uint32_t code = 0;
  if (!OpenListingVolume(drive, &volume, &code)) return true;  // the run tells why
  auto fail = [&](const std::string& why) {
    *problem = why;
    CloseListingVolume(&volume);
    return false;
  };
  uint8_t boot[kBootSectorBytes];
  if (!ReadVolumeAt(volume.device, 0, boot, sizeof boot)) return fail("cannot read sector 0");
  const BootSector parsed = ClassifyBootSector(boot);
  if (!parsed.IsFat() ||
      uint64_t{parsed.totalSectors} * parsed.bytesPerSector > volume.device.size) {
    CloseListingVolume(&volume);
    return true;
  }
  if (boot[kSignatureOffset] != 0x55 || boot[kSignatureOffset + 1] != 0xAA) {
    *finding = "its boot sector lacks the signature 0x55 0xAA at byte 510";
  } else if ((boot[parsed.IsFat32() ? kBootDirty32Offset : kBootDirty16Offset] & kDirtyFlag) != 0) {
    *finding = "its boot sector is marked dirty";
  }
  if (!finding->empty()) {
    CloseListingVolume(&volume);
    return true;
  }

  FatSectors fat{&volume, parsed.bytesPerSector, {}};
  const uint8_t* first = fat.Sector(0);
  if (first == nullptr) return fail("cannot read the FAT");
  const bool clean =
      parsed.IsFat32() ? (Get32(first + 4) & kClean32) != 0 : (Get16(first + 2) & kClean16) != 0;
  if (!clean) {
    *finding = "the clean-shutdown bit of its FAT is cleared";
    CloseListingVolume(&volume);
    return true;
  }
  if (parsed.fatCount < 2 ||
      (parsed.IsFat32() && (Get16(boot + kFat32FlagsOffset) & kFat32NoMirroring) != 0)) {
    CloseListingVolume(&volume);
    return true;  // one FAT in use: no copy to disagree with
  }

  // The tree, parents before children; a directory met twice (a loop) is walked once.
  std::vector<Directory> tree = {{0, "/"}};
  std::set<uint32_t> seen;
  std::map<uint64_t, std::string> linkedBy;  // FAT sector -> the first directory linked there
  for (size_t i = 0; i < tree.size(); ++i) {
    const Directory directory = tree[i];
    const uint32_t key = ListingDirectoryKey(volume, directory.firstCluster);
    if (!seen.insert(key).second) continue;
    std::set<uint64_t> sectors;
    if (!NoteChain(&fat, key, &sectors)) return fail("cannot read the FAT");
    for (uint64_t s : sectors) linkedBy.emplace(s, directory.path);
    std::vector<ListingEntry> entries;
    if (!ReadListingDirectory(volume, directory.firstCluster, nullptr, &entries, &code)) continue;
    for (const ListingEntry& e : entries) {
      if ((e.attributes & kAttributeDirectory) == 0 || e.attributes == 0x80 || e.firstCluster < 2 ||
          e.longName == u"." || e.longName == u"..")
        continue;
      const std::string name = WideToUtf8(e.longName.c_str());
      tree.push_back({e.firstCluster, directory.path + (directory.path == "/" ? "" : "/") + name});
    }
  }
  std::vector<uint8_t> copy(parsed.bytesPerSector);
  for (const auto& [index, path] : linkedBy) {
    const uint8_t* mine = fat.Sector(index);
    if (mine == nullptr) return fail("cannot read the FAT");
    for (uint32_t n = 1; n < parsed.fatCount; ++n) {
      const uint64_t at =
          volume.fatOffset + (uint64_t{n} * parsed.sectorsPerFat + index) * parsed.bytesPerSector;
      if (!ReadVolumeAt(volume.device, at, copy.data(), copy.size()))
        return fail("cannot read FAT " + std::to_string(n + 1));
      if (memcmp(mine, copy.data(), copy.size()) != 0) {
        *finding = "its FAT copies differ in sector " + std::to_string(index) +
                   " of the FAT, which links the chain of the directory " + path;
        CloseListingVolume(&volume);
        return true;
      }
    }
  }
  CloseListingVolume(&volume);
  return true;
}
