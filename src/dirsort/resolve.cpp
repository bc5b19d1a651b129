// Path resolution on the raw volume: from the root directory down, each component of a short
// path is looked up among the 32-byte entries of the directory in hand, and the entry found
// gives the first cluster of the next directory.
#include <cstring>

#include "platform/platform.h"
#include "sorter.h"

namespace {

constexpr int kComponentCapacity = 100;  // bytes, with the NUL
constexpr unsigned kExtensionLength = 3;

enum class Search { Found, NotHere, End };

// The 11-byte name field that a component names: the part before a dot, upper-cased and padded
// with blanks to 8 bytes, then the part after it padded to 3. False when the component cannot
// be a short name at all (empty name, parts too long, a second dot).
bool NameField(const char* component, uint8_t field[kEntryNameFieldLength]) {
  memset(field, ' ', kEntryNameFieldLength);
  const char* dot = strchr(component, '.');
  size_t nameLength = dot ? static_cast<size_t>(dot - component) : strlen(component);
  size_t extLength = dot ? strlen(dot + 1) : 0;
  if (nameLength == 0 || nameLength > kEntryNameLength || extLength > kExtensionLength)
    return false;
  if (dot != nullptr && strchr(dot + 1, '.') != nullptr) return false;
  memcpy(field, component, nameLength);
  if (dot != nullptr) memcpy(field + kEntryNameLength, dot + 1, extLength);
  // A name whose first byte is 0xE5 stands on disk with 0x05, since 0xE5 marks a deleted entry.
  if (field[0] == kEntryDeleted) field[0] = kEntryKanjiE5;
  return true;
}

// Looks for a live directory entry with the name field among the entries of one unit (a
// cluster or a sector of the FAT16 root region). *result is the directory's first sector, or -1
// when the entry names no cluster of the data region.
Search SearchUnit(const uint8_t* unit, uint32_t length, const uint8_t* field, int32_t* result) {
  for (uint32_t at = 0; at + kEntrySize <= length; at += kEntrySize) {
    const uint8_t* entry = unit + at;
    if (entry[0] == kEntryFree) return Search::End;
    const uint8_t attribute = entry[kEntryAttributeOffset];
    if (entry[0] == kEntryDeleted || attribute == kAttributeLongName ||
        (attribute & kAttributeDirectory) == 0)
      continue;
    if (memcmp(entry + kEntryNameOffset, field, kEntryNameFieldLength) != 0) continue;
    const uint32_t cluster = static_cast<uint32_t>(Load16(entry + kEntryClusterHighOffset)) << 16 |
                             Load16(entry + kEntryClusterLowOffset);
    *result = IsDataCluster(cluster) ? ClusterToSector(cluster) : -1;
    return Search::Found;
  }
  return Search::NotHere;
}

// The search of a directory that is a cluster chain, on either FAT kind.
int32_t FindInChain(int32_t sector, const char* name, bool fat32) {
  uint8_t field[kEntryNameFieldLength];
  if (!NameField(name, field)) return -1;
  const uint32_t first = SectorToCluster(sector);
  if (!IsDataCluster(first) || ClusterToSector(first) != sector) return -1;
  const VolumeLayout& v = volumeLayout;
  ChainWalk walk = StartChain(sector);
  for (;;) {
    if (!ReadSectors(sector, v.sectorsPerCluster, clusterBuffer)) {
      Print("Set pointer error %d. Sector %d, Size %d\n", static_cast<int>(LastErrorCode()), sector,
            static_cast<int>(v.sectorsPerCluster));
      return -1;
    }
    int32_t result = -1;
    Search found =
        SearchUnit(clusterBuffer, static_cast<uint32_t>(v.bytesPerCluster), field, &result);
    if (found == Search::Found) return result;
    if (found == Search::End) return -1;
    const uint32_t cluster = walk.cluster;
    ChainLink link = fat32 ? AdvanceChainFat32(&walk) : AdvanceChainFat16(&walk);
    if (link == ChainLink::ReadFailed) {
      const uint32_t entriesPerSector = v.bytesPerSector / (fat32 ? 4u : 2u);
      const int32_t fatSector = v.fatStart + static_cast<int32_t>(cluster / entriesPerSector);
      const int64_t offset = static_cast<int64_t>(fatSector) * v.bytesPerSector;
      Print("Read sector error %d. Sector %d(0x%16llX), Size 1\n",
            static_cast<int>(LastErrorCode()), fatSector, static_cast<unsigned long long>(offset));
      return -1;
    }
    if (link != ChainLink::Next) return -1;
    sector = ClusterToSector(walk.cluster);
  }
}

}  // namespace

int32_t ResolveDirectory(const char* path) {
  // The FAT32 root is the chain that the boot sector names; the FAT16 root is its own region.
  int32_t current =
      volumeLayout.isFat32 ? ClusterToSector(volumeLayout.rootCluster) : volumeLayout.rootStart;
  const char* at = path;
  while (*at != 0) {
    const char* end = strchr(at, '\\');
    size_t length = end ? static_cast<size_t>(end - at) : strlen(at);
    if (length == 0 || length >= static_cast<size_t>(kComponentCapacity)) return -1;
    char component[kComponentCapacity];
    memcpy(component, at, length);
    component[length] = 0;
    if (component[1] != ':') {
      current = volumeLayout.isFat32 ? FindSubdirFat32(current, component)
                                     : FindSubdirFat16(current, component);
      if (current < 0) return current;
    }
    at += length;
    if (*at == '\\') ++at;
  }
  return current;
}

namespace {

void UpperCase(char* name) {
  for (; *name != 0; ++name)
    if (*name >= 'a' && *name <= 'z') *name = static_cast<char>(*name - 'a' + 'A');
}

}  // namespace

int32_t FindSubdirFat32(int32_t sector, char* name) {
  UpperCase(name);
  return FindInChain(sector, name, true);
}

int32_t FindSubdirFat16(int32_t sector, char* name) {
  UpperCase(name);
  const VolumeLayout& v = volumeLayout;
  if (sector != v.rootStart) return FindInChain(sector, name, false);
  uint8_t field[kEntryNameFieldLength];
  if (v.rootSectors == 0 || !NameField(name, field)) return -1;
  for (int32_t i = 0; i < v.rootSectors; ++i) {
    if (!ReadSectors(v.rootStart + i, 1, clusterBuffer)) {
      Print("Set pointer error %d. Sector %d, Size %d\n", static_cast<int>(LastErrorCode()),
            v.rootStart + i, 1);
      return -1;
    }
    int32_t result = -1;
    Search found = SearchUnit(clusterBuffer, v.bytesPerSector, field, &result);
    if (found == Search::Found) return result;
    if (found == Search::End) return -1;
  }
  return -1;
}
