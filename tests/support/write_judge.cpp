// The judge of a whole run over a volume that may be damaged (see write_judge.h). The volume is
// read as a file system reads it, with the toolkit's one reading of the boot sector and one walker
// of chains (fat_format.h): the kind from the form of the boot sector (a FAT32 boot sector has no
// 16-bit FAT size), the FAT16 root region rounded up to whole sectors, FAT32 entries with their
// top four bits masked off, every chain cut where it leaves the data region or grows longer than
// the volume has clusters.
#include "support/write_judge.h"

#include <algorithm>
#include <cstring>
#include <deque>

#include "support/fat_format.h"

using namespace ondisk;

namespace {

constexpr uint64_t kMaxDirectoryBytes = 65536 * kEntryBytes;

// The geometry of the volume in the bytes of the image.
struct Geometry {
  bool fat32 = false;
  int fatBits = 16;
  uint32_t bytesPerSector = 0;
  uint32_t bytesPerCluster = 0;
  uint64_t fatOffset = 0;
  uint64_t rootOffset = 0;       // FAT16 root region
  uint64_t rootRegionBytes = 0;  // FAT16: whole sectors
  uint64_t rootEntryBytes = 0;   // FAT16: root entry count x 32
  uint64_t dataOffset = 0;
  uint32_t rootCluster = 0;  // FAT32
  uint32_t lastCluster = 0;
  uint32_t clusters = 0;  // of the data region, as far as the FAT reaches
};

// The toolkit's reading of the boot sector, as a reader of the volume takes it (the signature
// and the cluster count unjudged), over a volume that holds every sector it names.
bool ReadGeometry(const std::vector<uint8_t>& v, Geometry* g) {
  if (v.size() < kBootSectorBytes) return false;
  FatGeometry f;
  std::string ignored;
  if (!ReadBootSectorFields(v.data(), &f, &ignored)) return false;
  if (uint64_t{f.totalSectors} * f.bytesPerSector > v.size()) return false;
  g->fat32 = f.isFat32;
  g->fatBits = f.fatBits;
  g->bytesPerSector = f.bytesPerSector;
  g->bytesPerCluster = f.bytesPerCluster;
  g->fatOffset = uint64_t{f.reservedSectors} * f.bytesPerSector;
  g->rootOffset = uint64_t{f.rootStart} * f.bytesPerSector;
  g->rootRegionBytes = uint64_t{f.rootDirSectors} * f.bytesPerSector;
  g->rootEntryBytes = f.isFat32 ? 0 : uint64_t{f.rootEntryCount} * kEntryBytes;
  g->dataOffset = uint64_t{f.firstDataSector} * f.bytesPerSector;
  g->rootCluster = f.rootCluster;
  g->lastCluster = f.lastCluster;
  g->clusters = f.lastCluster - 1;
  return true;
}

uint64_t ClusterOffsetOf(const Geometry& g, uint32_t cluster) {
  return g.dataOffset + uint64_t{cluster - 2} * g.bytesPerCluster;
}

bool IsDataCluster(const Geometry& g, uint32_t cluster) {
  return cluster >= 2 && cluster <= g.lastCluster;
}

// The FAT entry of a data cluster, as a file system reads it.
uint32_t FatEntry(const std::vector<uint8_t>& v, const Geometry& g, uint32_t cluster) {
  return FatEntryAt(v.data() + g.fatOffset + FatEntryByte(g.fatBits, cluster), g.fatBits, cluster);
}

// The chain from first, cut where it ends, leaves the data region or grows longer than limit.
std::vector<uint32_t> Chain(const std::vector<uint8_t>& v, const Geometry& g, uint32_t first,
                            uint64_t limit) {
  std::vector<uint32_t> chain;
  WalkChain(
      first, g.fatBits, g.lastCluster, limit,
      [&v, &g](uint32_t cluster) { return FatEntry(v, g, cluster); }, &chain);
  return chain;
}

uint32_t EntryCluster(const Geometry& g, const uint8_t* entry) {
  const uint32_t low = Get16(entry + kClusterLowOffset);
  return g.fat32 ? (Get16(entry + kClusterHighOffset) << 16 | low) : low;
}

bool BeginsWithItsDotEntries(const uint8_t* cluster, uint32_t first, const Geometry& g) {
  return memcmp(cluster, ".          ", kNameFieldBytes) == 0 &&
         EntryCluster(g, cluster) == first &&
         memcmp(cluster + kEntryBytes, "..         ", kNameFieldBytes) == 0;
}

// The walk of the tree: the directories met, by first cluster, and what it found.
struct Walk {
  const std::vector<uint8_t>& volume;
  const Geometry& g;
  WriteAllowance* allowed;
  std::vector<uint8_t> metDirectory;  // by cluster: 1 when met
  std::vector<uint8_t> fileCluster;   // by cluster: 1 when it belongs to a file
  std::deque<uint32_t> pending;       // first clusters of directories still to read
  std::vector<uint32_t> chain;        // the chain of the file in hand
};

// Takes the live entries of one directory's bytes (up to the end marker): subdirectories to be
// read, and the chains of files. Gives false at the end marker.
bool TakeEntries(Walk* w, const uint8_t* bytes, uint64_t length) {
  for (uint64_t at = 0; at + kEntryBytes <= length; at += kEntryBytes) {
    const uint8_t* entry = bytes + at;
    if (entry[0] == kFreeMark) return false;
    const uint8_t attribute = entry[kAttributeOffset];
    if (entry[0] == kDeletedMark || entry[0] == kDotMark || attribute == kLongNameAttribute)
      continue;
    if ((attribute & kDirectoryBit) != 0) ++w->allowed->directoryEntries;
    const uint32_t first = EntryCluster(w->g, entry);
    if (!IsDataCluster(w->g, first)) continue;
    if ((attribute & kDirectoryBit) != 0) {
      if (!w->metDirectory[first]) {
        w->metDirectory[first] = 1;
        w->pending.push_back(first);
      }
      continue;
    }
    // The chain of the file, marked as it goes; it ends where it meets a cluster already
    // marked, whose chain has been marked before.
    if (w->fileCluster[first]) continue;
    WalkChain(
        first, w->g.fatBits, w->g.lastCluster, w->g.clusters,
        [w](uint32_t cluster) {
          w->fileCluster[cluster] = 1;
          const uint32_t next = FatEntry(w->volume, w->g, cluster);
          return IsDataCluster(w->g, next) && w->fileCluster[next] ? UINT32_MAX : next;
        },
        &w->chain);
  }
  return true;
}

// Reads the directory whose chain begins at first: its entries, and its units when it may be
// sorted (root: the FAT32 root, which has no dot entries).
uint64_t MostDirectoryClusters(const Geometry& g) {
  return std::min<uint64_t>(g.clusters,
                            (kMaxDirectoryBytes + g.bytesPerCluster - 1) / g.bytesPerCluster);
}

void ReadChainDirectory(Walk* w, uint32_t first, bool root) {
  const Geometry& g = w->g;
  const uint64_t limit = MostDirectoryClusters(g);
  const std::vector<uint32_t> chain = Chain(w->volume, g, first, limit);
  ++w->allowed->directories;
  const bool sortable =
      root || BeginsWithItsDotEntries(w->volume.data() + ClusterOffsetOf(g, first), first, g);
  for (uint32_t c : chain) {
    const uint64_t offset = ClusterOffsetOf(g, c);
    if (sortable) w->allowed->units.push_back({offset, g.bytesPerCluster, g.bytesPerCluster});
    if (!TakeEntries(w, w->volume.data() + offset, g.bytesPerCluster)) break;
  }
}

const DirectoryUnit* UnitAt(const WriteAllowance& allowed, uint64_t offset) {
  auto it = std::lower_bound(
      allowed.units.begin(), allowed.units.end(), offset,
      [](const DirectoryUnit& unit, uint64_t at) { return unit.offset + unit.length <= at; });
  if (it == allowed.units.end() || it->offset > offset) return nullptr;
  return &*it;
}

bool InFileCluster(const WriteAllowance& allowed, uint64_t offset) {
  auto it = std::upper_bound(allowed.fileClusters.begin(), allowed.fileClusters.end(), offset);
  if (it == allowed.fileClusters.begin()) return false;
  return offset < *(it - 1) + allowed.bytesPerCluster;
}

std::string Where(uint64_t offset) { return "offset " + std::to_string(offset); }

}  // namespace

WriteAllowance AllowedWrites(const std::vector<uint8_t>& volume) {
  WriteAllowance allowed;
  Geometry g;
  if (!ReadGeometry(volume, &g)) return allowed;
  allowed.volumeUsable = true;
  allowed.bytesPerSector = g.bytesPerSector;
  allowed.bytesPerCluster = g.bytesPerCluster;
  allowed.mostDirectoryClusters = static_cast<uint32_t>(MostDirectoryClusters(g));
  Walk w{volume,
         g,
         &allowed,
         std::vector<uint8_t>(g.lastCluster + 1u, 0),
         std::vector<uint8_t>(g.lastCluster + 1u, 0),
         {},
         {}};
  if (g.fat32) {
    w.metDirectory[g.rootCluster] = 1;
    ReadChainDirectory(&w, g.rootCluster, true);
  } else {
    ++allowed.directories;
    if (g.rootEntryBytes != 0) {
      allowed.units.push_back({g.rootOffset, g.rootRegionBytes, g.rootEntryBytes});
      TakeEntries(&w, volume.data() + g.rootOffset, g.rootEntryBytes);
    }
  }
  while (!w.pending.empty()) {
    const uint32_t first = w.pending.front();
    w.pending.pop_front();
    ReadChainDirectory(&w, first, false);
  }
  std::sort(allowed.units.begin(), allowed.units.end(),
            [](const DirectoryUnit& a, const DirectoryUnit& b) { return a.offset < b.offset; });
  for (size_t i = 1; i < allowed.units.size(); ++i)
    if (allowed.units[i].offset == allowed.units[i - 1].offset &&
        (allowed.sharedUnits.empty() || allowed.sharedUnits.back() != allowed.units[i].offset))
      allowed.sharedUnits.push_back(allowed.units[i].offset);
  allowed.units.erase(std::unique(allowed.units.begin(), allowed.units.end(),
                                  [](const DirectoryUnit& a, const DirectoryUnit& b) {
                                    return a.offset == b.offset;
                                  }),
                      allowed.units.end());
  for (uint32_t c = 2; c <= g.lastCluster; ++c)
    if (w.fileCluster[c]) allowed.fileClusters.push_back(ClusterOffsetOf(g, c));
  return allowed;
}

WriteAllowance OwnUnitsOnly(const WriteAllowance& allowed) {
  WriteAllowance own = allowed;
  own.units.clear();
  for (const DirectoryUnit& unit : allowed.units)
    if (!std::binary_search(allowed.sharedUnits.begin(), allowed.sharedUnits.end(), unit.offset) &&
        !InFileCluster(allowed, unit.offset))
      own.units.push_back(unit);
  return own;
}

std::string JudgeRun(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after,
                     const std::vector<MadeWrite>& writes) {
  return JudgeRun(AllowedWrites(before), before, after, writes);
}

namespace {

uint64_t Sector0Bytes(const WriteAllowance& allowed, const std::vector<uint8_t>& before) {
  return std::min<uint64_t>(allowed.volumeUsable ? allowed.bytesPerSector : 512, before.size());
}

// Every write is sector 0 or a whole unit of a directory that may be sorted.
std::string JudgeWriteCalls(const WriteAllowance& allowed, uint64_t sector0,
                            const std::vector<MadeWrite>& writes) {
  for (const MadeWrite& write : writes) {
    if (write.offset == 0 && write.size == sector0) continue;
    const uint64_t offset = static_cast<uint64_t>(write.offset);
    const DirectoryUnit* unit = write.offset < 0 ? nullptr : UnitAt(allowed, offset);
    if (unit == nullptr || unit->offset != offset || unit->length != write.size) {
      std::string what = "a write of " + std::to_string(write.size) + " bytes at " + Where(offset) +
                         " is not one of a directory that may be sorted";
      if (write.offset >= 0 && InFileCluster(allowed, offset)) what += ", in a file's cluster";
      return what;
    }
  }
  return "";
}

// Every byte of after that differs from before (after holds length bytes from offset at) lies
// in front of the end of a unit's entries.
std::string JudgeChangedBytes(const WriteAllowance& allowed, const std::vector<uint8_t>& before,
                              uint64_t sector0, uint64_t at, const uint8_t* after,
                              uint64_t length) {
  for (uint64_t done = 0; done < length;) {
    const uint64_t chunk = std::min<uint64_t>(4096, length - done);
    if (memcmp(before.data() + at + done, after + done, chunk) == 0) {
      done += chunk;
      continue;
    }
    for (uint64_t k = done; k < done + chunk; ++k) {
      const uint64_t i = at + k;
      if (i < sector0 || before[i] == after[k]) continue;
      const DirectoryUnit* unit = UnitAt(allowed, i);
      if (unit != nullptr && i < unit->offset + unit->entryBytes) continue;
      if (InFileCluster(allowed, i)) return "a cluster of a file changed at " + Where(i);
      if (unit != nullptr) return "a byte behind a root region's entries changed at " + Where(i);
      return "a byte outside every directory that may be sorted changed at " + Where(i);
    }
    done += chunk;
  }
  return "";
}

}  // namespace

std::string JudgeRun(const WriteAllowance& allowed, const std::vector<uint8_t>& before,
                     const std::vector<uint8_t>& after, const std::vector<MadeWrite>& writes) {
  if (before.size() != after.size()) return "the volume changed its size";
  const uint64_t sector0 = Sector0Bytes(allowed, before);
  if (sector0 != 0 && memcmp(before.data(), after.data(), sector0) != 0)
    return "sector 0 differs at the end of the run";
  std::string problem = JudgeWriteCalls(allowed, sector0, writes);
  if (problem.empty())
    problem = JudgeChangedBytes(allowed, before, sector0, 0, after.data(), after.size());
  return problem;
}

std::string JudgeWrites(const WriteAllowance& allowed, const std::vector<uint8_t>& before,
                        const std::vector<WrittenRegion>& regions,
                        const std::vector<MadeWrite>& writes) {
  const uint64_t sector0 = Sector0Bytes(allowed, before);
  for (const WrittenRegion& region : regions) {
    if (region.offset > before.size() || region.bytes.size() > before.size() - region.offset)
      return "a write reached past the end of the volume";
    if (region.offset < sector0 &&
        memcmp(before.data() + region.offset, region.bytes.data(),
               std::min<uint64_t>(region.bytes.size(), sector0 - region.offset)) != 0)
      return "sector 0 differs at the end of the run";
  }
  std::string problem = JudgeWriteCalls(allowed, sector0, writes);
  for (size_t i = 0; problem.empty() && i < regions.size(); ++i)
    problem = JudgeChangedBytes(allowed, before, sector0, regions[i].offset,
                                regions[i].bytes.data(), regions[i].bytes.size());
  return problem;
}
