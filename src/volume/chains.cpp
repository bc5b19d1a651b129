// Cluster arithmetic and cluster chains through the first FAT: sectors and clusters converted
// into each other, the FAT entry of a cluster, the values that end a chain, and the count and
// the walk of a directory's chain. The FAT is only ever read.
#include "report.h"
#include "sorter.h"

namespace {

constexpr uint32_t kFirstDataCluster = 2;
constexpr uint32_t kLastValueFat32 = 0x0FFFFFEF;    // above it: end of chain (top bits not masked)
constexpr uint32_t kClusterBitsFat32 = 0x0FFFFFFF;  // the bits of an entry below its reserved four
constexpr uint32_t kLastValueFat16 = 0xFFEF;        // above it: end of chain
constexpr uint32_t kLastValueFat12 = 0x0FF6;        // above it: end of chain
// The published format caps a directory at 65,536 entries of 32 bytes.
constexpr uint32_t kMaxDirectoryBytes = 65536 * kEntrySize;

// Reads the FAT sector that holds the entry of cluster into clusterBuffer and gives the
// entry's index in it; entryBytes is 4 on FAT32 and 2 on FAT16.
bool ReadFatSector(uint32_t cluster, uint32_t entryBytes, uint32_t* index) {
  const uint32_t perSector = volumeLayout.bytesPerSector / entryBytes;
  if (perSector == 0) return false;  // no layout has been loaded
  const int64_t sector = volumeLayout.fatStart + static_cast<int64_t>(cluster / perSector);
  *index = cluster % perSector;
  return ReadSectors(sector, 1, clusterBuffer);
}

void ReportFollowedBy(uint32_t cluster, uint32_t entry) {
  Happening h{Trouble::ClusterFollowedBy};
  h.first = cluster;
  h.second = entry;
  ReportTrouble(h);
}

// Follows the chain one link: fat32 chooses the FAT kind of the lookup and of the end values.
ChainLink Advance(ChainWalk* walk, bool fat32) {
  if (!IsDataCluster(walk->cluster)) {
    Happening h{Trouble::ClusterOutside};
    h.first = walk->cluster;
    ReportTrouble(h);
    return ChainLink::Damaged;
  }
  uint32_t entry = 0;
  const bool read =
      fat32 ? NextClusterFat32(walk->cluster, &entry) : NextClusterFat16(walk->cluster, &entry);
  if (!read) return ChainLink::ReadFailed;
  if (fat32 && IsEndOfChainFat32(entry) && IsDataCluster(entry & kClusterBitsFat32)) {
    // The top four bits of a FAT32 entry are reserved, and a file system that leaves them out
    // goes on at the cluster the other bits name: for it the directory goes on here. Written
    // back as it ends here, with zeros behind its last entry, the directory would hide its
    // later clusters from every such reader, so the chain is taken for damaged.
    ReportFollowedBy(walk->cluster, entry);
    return ChainLink::Damaged;
  }
  if (fat32 ? IsEndOfChainFat32(entry) : IsEndOfChainFat16(entry)) return ChainLink::End;
  if (!IsDataCluster(entry)) {
    ReportFollowedBy(walk->cluster, entry);
    return ChainLink::Damaged;
  }
  // A chain that runs longer than a directory may be is damaged; this also ends a chain that
  // loops back on itself.
  const uint32_t limit = MaxDirectoryClusters();
  if (walk->visited >= limit) {
    Happening h{Trouble::ChainTooLong};
    h.first = limit;
    ReportTrouble(h);
    return ChainLink::Damaged;
  }
  walk->cluster = entry;
  ++walk->visited;
  return ChainLink::Next;
}

// Counts the chain as Advance walks it, silently: the count ends at the end of the chain, at
// a FAT sector that cannot be read, and where the chain is damaged.
uint32_t CountChain(int64_t firstSector, bool fat32) {
  ChainWalk walk = StartChain(firstSector);
  if (!IsDataCluster(walk.cluster)) return walk.visited;
  const uint32_t limit = MaxDirectoryClusters();
  for (;;) {
    uint32_t entry = 0;
    const bool read =
        fat32 ? NextClusterFat32(walk.cluster, &entry) : NextClusterFat16(walk.cluster, &entry);
    if (!read) return walk.visited;
    if (fat32 ? IsEndOfChainFat32(entry) : IsEndOfChainFat16(entry)) return walk.visited;
    if (!IsDataCluster(entry) || walk.visited >= limit) return walk.visited;
    walk.cluster = entry;
    ++walk.visited;
  }
}

}  // namespace

uint32_t SectorToCluster(int64_t sector) {
  // Without a layout no sector belongs to a cluster (0 names none).
  if (volumeLayout.sectorsPerCluster == 0) return 0;
  const int64_t intoData = sector - volumeLayout.rootStart - int64_t{volumeLayout.rootSectors};
  return static_cast<uint32_t>(intoData / volumeLayout.sectorsPerCluster + kFirstDataCluster);
}

int64_t ClusterToSector(uint32_t cluster) {
  return volumeLayout.rootStart + int64_t{volumeLayout.rootSectors} +
         (int64_t{cluster} - kFirstDataCluster) * volumeLayout.sectorsPerCluster;
}

bool IsDataCluster(uint32_t cluster) {
  return cluster >= kFirstDataCluster && cluster <= volumeLayout.lastCluster;
}

uint32_t MaxDirectoryClusters() {
  const uint32_t clusterBytes =
      volumeLayout.bytesPerCluster > 0 ? static_cast<uint32_t>(volumeLayout.bytesPerCluster) : 1;
  uint32_t limit = kMaxDirectoryBytes / clusterBytes;
  if (limit < 1) limit = 1;
  const uint32_t volumeClusters =
      volumeLayout.lastCluster >= kFirstDataCluster ? volumeLayout.lastCluster - 1 : 1;
  return limit < volumeClusters ? limit : volumeClusters;
}

bool NextClusterFat32(uint32_t cluster, uint32_t* entry) {
  uint32_t index = 0;
  if (!ReadFatSector(cluster, 4, &index)) return false;
  *entry = Load32(clusterBuffer + 4 * index);
  return true;
}

namespace {

// The 12-bit entry of cluster: the two bytes at cluster x 3 / 2 of the FAT, the second one in
// the next sector when the first ends a sector; the low 12 bits of the pair for an even cluster,
// the high 12 for an odd one.
bool NextClusterFat12(uint32_t cluster, uint32_t* entry) {
  const uint32_t bytesPerSector = volumeLayout.bytesPerSector;
  if (bytesPerSector == 0) return false;  // no layout has been loaded
  const uint32_t offset = cluster + cluster / 2;
  const int64_t sector = volumeLayout.fatStart + static_cast<int64_t>(offset / bytesPerSector);
  const uint32_t at = offset % bytesPerSector;
  if (!ReadSectors(sector, 1, clusterBuffer)) return false;
  const uint32_t low = clusterBuffer[at];
  uint32_t high = 0;
  if (at + 1 < bytesPerSector) {
    high = clusterBuffer[at + 1];
  } else {
    if (!ReadSectors(sector + 1, 1, clusterBuffer)) return false;
    high = clusterBuffer[0];
  }
  const uint32_t pair = low | (high << 8);
  *entry = (cluster & 1) != 0 ? pair >> 4 : pair & 0x0FFF;
  return true;
}

}  // namespace

bool NextClusterFat16(uint32_t cluster, uint32_t* entry) {
  if (volumeLayout.isFat12) return NextClusterFat12(cluster, entry);
  uint32_t index = 0;
  if (!ReadFatSector(cluster, 2, &index)) return false;
  *entry = Load16(clusterBuffer + 2 * index);
  return true;
}

bool IsEndOfChainFat32(uint32_t entry) { return entry > kLastValueFat32; }

bool IsEndOfChainFat16(uint32_t entry) {
  return entry > (volumeLayout.isFat12 ? kLastValueFat12 : kLastValueFat16);
}

uint32_t CountChainFat32(int64_t firstSector) { return CountChain(firstSector, true); }

uint32_t CountChainFat16(int64_t firstSector) { return CountChain(firstSector, false); }

ChainWalk StartChain(int64_t firstSector) { return {SectorToCluster(firstSector), 1}; }

ChainLink AdvanceChainFat32(ChainWalk* walk) { return Advance(walk, true); }

ChainLink AdvanceChainFat16(ChainWalk* walk) { return Advance(walk, false); }
