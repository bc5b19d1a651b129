// The checks of an exFAT journal against the volume (see exfat_journal_check.h). They read the
// volume through the device calls and never write: the root and the directories on the way to
// the journal's own, the FAT entries of their chains.
#include "linux/exfat_journal_check.h"

#include <algorithm>
#include <climits>
#include <map>
#include <unordered_set>
#include <vector>

#include "exfat/entry_sets.h"
#include "linux/journal_check.h"
#include "linux/name_text.h"
#include "ondisk/bytes.h"
#include "platform/posix/posix_layer.h"

namespace {

// The volume as the journal's checks read it: through the device calls, never written.
struct JournalCheckVolume {
  DeviceHandle device = kInvalidDevice;
  ExfatVolume volume;
  uint64_t fatSector = ~uint64_t{0};  // the FAT sector last read, in fatBytes
  std::vector<uint8_t> fatBytes;
};

bool ReadVolumeBytes(DeviceHandle device, uint64_t offset, uint8_t* buffer, uint64_t bytes,
                     std::string* problem) {
  const bool read = bytes <= 0xFFFFFFFFu && offset <= INT64_MAX &&
                    SeekDevice(device, static_cast<int64_t>(offset)) &&
                    ReadDevice(device, buffer, static_cast<uint32_t>(bytes));
  if (!read)
    *problem = "byte " + std::to_string(offset) + " of the volume cannot be read (" +
               LastErrorWords() + ")";
  return read;
}

bool InHeap(const ExfatVolume& volume, uint32_t cluster) {
  return cluster >= 2 && uint64_t{cluster} < uint64_t{volume.clusterCount} + 2;
}

// The FAT's entry for cluster as the volume holds it now.
bool CheckFatEntry(JournalCheckVolume* v, uint32_t cluster, uint32_t* next, std::string* problem) {
  const uint64_t offset =
      uint64_t{v->volume.fatOffset} * v->volume.bytesPerSector + uint64_t{cluster} * 4;
  const uint64_t sector = offset / v->volume.bytesPerSector;
  if (sector != v->fatSector) {
    v->fatBytes.assign(v->volume.bytesPerSector, 0);
    if (!ReadVolumeBytes(v->device, sector * v->volume.bytesPerSector, v->fatBytes.data(),
                         v->volume.bytesPerSector, problem)) {
      v->fatSector = ~uint64_t{0};
      return false;
    }
    v->fatSector = sector;
  }
  *next = Get32(v->fatBytes.data() + offset % v->volume.bytesPerSector);
  return true;
}

// The clusters of the directory at place as the volume describes it now: the root's FAT chain,
// or DataLength bytes from FirstCluster, contiguous for NoFatChain, else through the FAT. False
// (with *problem only when the volume cannot be read) when they loop, leave the heap, end early
// or run past the most a directory holds.
bool CheckedDirectoryClusters(JournalCheckVolume* v, const ExfatDirectoryPlace& place,
                              std::vector<uint32_t>* clusters, bool* readable,
                              std::string* problem) {
  const ExfatVolume& volume = v->volume;
  *readable = true;
  clusters->clear();
  const uint64_t most = kExfatMostDirectoryBytes / volume.bytesPerCluster;
  uint64_t wanted = most;
  if (!place.root) {
    if (place.dataLength == 0 || place.dataLength > kExfatMostDirectoryBytes) return false;
    wanted = (place.dataLength + volume.bytesPerCluster - 1) / volume.bytesPerCluster;
  }
  std::unordered_set<uint32_t> met;
  uint32_t cluster = place.firstCluster;
  bool ended = false;
  while (clusters->size() < wanted) {
    if (!InHeap(volume, cluster) || !met.insert(cluster).second) return false;
    clusters->push_back(cluster);
    if (!place.root && place.noFatChain) {
      ++cluster;
      continue;
    }
    uint32_t next = 0;
    if (!CheckFatEntry(v, cluster, &next, problem)) {
      *readable = false;
      return false;
    }
    if (next >= 0xFFFFFFF8u) {
      ended = true;
      break;
    }
    cluster = next;
  }
  return place.root ? ended : clusters->size() == wanted;
}

// The clusters that the allocation bitmap and the up-case table entries of the root (its bytes
// as the volume holds them now) name, contiguous from their first cluster and through the FAT.
bool CheckedSystemClusters(JournalCheckVolume* v, const std::vector<uint8_t>& root,
                           std::unordered_set<uint32_t>* system, std::string* problem) {
  const ExfatVolume& volume = v->volume;
  for (size_t at = 0; at + kExfatEntryBytes <= root.size(); at += kExfatEntryBytes) {
    const uint8_t* entry = root.data() + at;
    if (entry[0] == kExfatEndOfDirectory) break;
    if (entry[0] != kExfatBitmapType && entry[0] != kExfatUpcaseType) continue;
    const uint32_t first = Get32(entry + kExfatFirstClusterOffset);
    const uint64_t length = Get64(entry + kExfatDataLengthOffset);
    const uint64_t count = std::min<uint64_t>(
        (length + volume.bytesPerCluster - 1) / volume.bytesPerCluster, volume.clusterCount);
    for (uint64_t k = 0; k < count && InHeap(volume, static_cast<uint32_t>(first + k)); ++k)
      system->insert(static_cast<uint32_t>(first + k));
    uint32_t cluster = first;
    for (uint64_t k = 0; k < count && InHeap(volume, cluster); ++k) {
      system->insert(cluster);
      if (!CheckFatEntry(v, cluster, &cluster, problem)) return false;
    }
  }
  return true;
}

std::string RecordWords(const JournalRecord& record) {
  return "record " + std::to_string(record.sequence);
}

// Where a journal sector that begins no directory cluster lies, in words.
std::string WhereExfatSectorLies(const ExfatVolume& volume, uint64_t byte) {
  const uint64_t sector = byte / volume.bytesPerSector;
  const std::string named = "sector " + std::to_string(sector);
  const uint64_t heap = uint64_t{volume.clusterHeapOffset} * volume.bytesPerSector;
  if (sector == 0) return "sector 0, the boot sector";
  if (sector < 2 * kExfatBootRegionSectors) return named + ", in the boot regions";
  if (sector >= volume.fatOffset && sector < uint64_t{volume.fatOffset} + volume.fatLength)
    return named + ", in the FAT";
  if (byte < heap) return named + ", before the cluster heap";
  const uint64_t cluster = (byte - heap) / volume.bytesPerCluster + 2;
  if (cluster >= uint64_t{volume.clusterCount} + 2) return named + ", beyond the cluster heap";
  return named + ", which begins no cluster";
}

}  // namespace

bool CheckExfatJournalAgainstVolume(const std::string& journalPath, const JournalContents& journal,
                                    const ExfatVolume& volume, DeviceHandle device,
                                    bool forceChanged, std::string* overridden,
                                    std::string* problem) {
  overridden->clear();
  if (!CheckJournalFormat(journal, forceChanged, problem)) return false;
  JournalCheckVolume v;
  v.device = device;
  v.volume = volume;
  const std::string refused = "; no directory lies there, and the journal is refused whole";

  // The root as the volume holds it now, and the clusters of the bitmap and the up-case table.
  const ExfatDirectoryPlace rootPlace = ExfatRootPlace(volume);
  std::vector<uint32_t> rootClusters;
  bool readable = true;
  if (!CheckedDirectoryClusters(&v, rootPlace, &rootClusters, &readable, problem)) {
    if (readable) *problem = "the root directory's FAT chain on the volume is not whole";
    return false;
  }
  auto readClusters = [&](const std::vector<uint32_t>& clusters, std::vector<uint8_t>* bytes) {
    bytes->assign(clusters.size() * volume.bytesPerCluster, 0);
    for (size_t i = 0; i < clusters.size(); ++i)
      if (!ReadVolumeBytes(device, ExfatClusterOffset(volume, clusters[i]),
                           bytes->data() + i * volume.bytesPerCluster, volume.bytesPerCluster,
                           problem))
        return false;
    return true;
  };
  std::vector<uint8_t> rootBytes;
  std::unordered_set<uint32_t> system;
  if (!readClusters(rootClusters, &rootBytes) ||
      !CheckedSystemClusters(&v, rootBytes, &system, problem))
    return false;

  // Each record's shape: whole clusters of the heap, none of the bitmap's or the up-case
  // table's.
  const uint64_t heap = uint64_t{volume.clusterHeapOffset} * volume.bytesPerSector;
  std::vector<std::vector<uint32_t>> recordClusters(journal.records.size());
  for (size_t r = 0; r < journal.records.size(); ++r) {
    const JournalRecord& record = journal.records[r];
    if (uint64_t{record.unitSectors} * journal.sectorSize != volume.bytesPerCluster) {
      *problem = RecordWords(record) + " names units of " + std::to_string(record.unitSectors) +
                 " sectors, where a cluster has " +
                 std::to_string(volume.bytesPerCluster / journal.sectorSize) + refused;
      return false;
    }
    for (const uint32_t first : record.unitSector) {
      const uint64_t byte = uint64_t{first} * journal.sectorSize;
      const bool clusterStart = byte >= heap && (byte - heap) % volume.bytesPerCluster == 0;
      const uint64_t cluster = clusterStart ? (byte - heap) / volume.bytesPerCluster + 2 : 0;
      if (!clusterStart || cluster >= uint64_t{volume.clusterCount} + 2) {
        *problem = RecordWords(record) + " names " + WhereExfatSectorLies(volume, byte) + refused;
        return false;
      }
      const uint32_t c = static_cast<uint32_t>(cluster);
      if (system.count(c) != 0) {
        *problem = RecordWords(record) + " names cluster " + std::to_string(c) + " (sector " +
                   std::to_string(first) +
                   "), which holds the allocation bitmap or the up-case table" + refused;
        return false;
      }
      recordClusters[r].push_back(c);
    }
  }
  std::vector<RecordSectors> sectors;
  if (!ReadJournalRecordsNow(journalPath, journal, device, &sectors, problem)) return false;

  // Which directories lie where the records say: from the root down, each named by the stream
  // extension of a directory found before it, on the volume now or in what a record of such a
  // directory held when the run found it or holds now (a run cut off in the middle of a parent
  // moves a child's set between clusters). Each record's clusters must be a leading part of its
  // directory's clusters as the volume describes them now.
  struct Found {
    std::vector<uint32_t> clusters;
    std::string path;
  };
  std::map<uint32_t, Found> found;  // first cluster: the directory
  found[volume.rootCluster] = {rootClusters, "/"};
  std::vector<uint32_t> toRead;  // directories found whose entries the volume is asked for
  std::vector<std::string> paths(journal.records.size());
  std::vector<bool> placed(journal.records.size(), false);
  size_t unplaced = journal.records.size();
  auto childPath = [](const std::string& parent, const std::u16string& name) {
    return (parent == "/" ? "/" : parent + "/") + ShownName(name);
  };
  // The directories whose sets the bytes name, among those not found yet.
  auto offer = [&](const uint8_t* bytes, size_t size, bool root, const std::string& parent) {
    std::vector<ExfatEntrySet> sets;
    std::string why;
    ReadExfatEntrySets(bytes, size, root, &sets, &why);
    for (const ExfatEntrySet& set : sets) {
      if (!set.file || !set.directory || found.count(set.place.firstCluster) != 0 ||
          system.count(set.place.firstCluster) != 0)
        continue;
      std::vector<uint32_t> clusters;
      bool read = true;
      if (!CheckedDirectoryClusters(&v, set.place, &clusters, &read, problem)) {
        if (!read) return false;
        continue;
      }
      found[set.place.firstCluster] = {clusters, childPath(parent, set.name)};
      toRead.push_back(set.place.firstCluster);
    }
    return true;
  };
  auto settle = [&]() {
    for (bool progress = true; progress && unplaced > 0;) {
      progress = false;
      for (size_t r = 0; r < journal.records.size(); ++r) {
        if (placed[r]) continue;
        const auto it = found.find(recordClusters[r].front());
        if (it == found.end()) continue;
        const std::vector<uint32_t>& mine = recordClusters[r];
        const std::vector<uint32_t>& its = it->second.clusters;
        if (mine.size() > its.size() || !std::equal(mine.begin(), mine.end(), its.begin())) {
          *problem = RecordWords(journal.records[r]) + " names clusters that are not the " +
                     "leading clusters of the directory " + it->second.path +
                     " as the volume describes it; the journal is refused whole";
          return false;
        }
        placed[r] = true;
        --unplaced;
        progress = true;
        paths[r] = it->second.path;
        const bool root = it->first == volume.rootCluster;
        if (!offer(sectors[r].found.data(), sectors[r].found.size(), root, paths[r]) ||
            !offer(sectors[r].now.data(), sectors[r].now.size(), root, paths[r]))
          return false;
      }
    }
    return true;
  };
  if (!offer(rootBytes.data(), rootBytes.size(), true, "/")) return false;
  for (size_t next = 0; unplaced > 0; ++next) {
    if (!settle()) return false;
    if (unplaced == 0 || next >= toRead.size()) break;
    const Found& directory = found[toRead[next]];
    const std::string parent = directory.path;
    std::vector<uint8_t> bytes;
    if (!readClusters(directory.clusters, &bytes) ||
        !offer(bytes.data(), bytes.size(), false, parent))
      return false;
  }
  for (size_t r = 0; r < journal.records.size(); ++r) {
    if (placed[r]) continue;
    *problem = RecordWords(journal.records[r]) + " names cluster " +
               std::to_string(recordClusters[r].front()) + " (sector " +
               std::to_string(journal.records[r].unitSector[0]) +
               "), which no stream extension of a directory found from the root names" + refused;
    return false;
  }
  return CheckJournalChanges(journal, device, sectors, paths, forceChanged, overridden, problem);
}
