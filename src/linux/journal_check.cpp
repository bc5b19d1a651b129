// The checks of a journal against the volume before an undo or a repair writes (see
// journal_check.h). They read the volume through the device calls and never write. Directories
// are read here only as far as the checks need: the clusters that their entries name, the ".."
// entry of a subdirectory, and the names that make a directory's path for a message.
#include "linux/journal_check.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "ondisk/boot_sector.h"
#include "ondisk/bytes.h"
#include "ondisk/crc64.h"
#include "ondisk/journal_format.h"
#include "platform/posix/posix_layer.h"

namespace {

// Directory entries, as far as the checks read them.
constexpr unsigned kEntryAttributeOffset = 11;
constexpr unsigned kEntryCaseFlagsOffset = 12;
constexpr unsigned kEntryClusterHighOffset = 20;  // 16-bit
constexpr unsigned kEntryClusterLowOffset = 26;   // 16-bit
constexpr uint8_t kAttributeLongName = 0x0F;
constexpr uint8_t kAttributeDirectory = 0x10;
constexpr uint8_t kAttributeVolumeLabel = 0x08;
constexpr uint8_t kEntryFree = 0x00;
constexpr uint8_t kEntryDeleted = 0xE5;
constexpr uint8_t kEntryStoredE5 = 0x05;
constexpr uint8_t kLowerCaseBase = 0x08;
constexpr uint8_t kLowerCaseExtension = 0x10;
constexpr unsigned kLongChecksumOffset = 13;
constexpr uint8_t kLongSequenceMask = 0x1F;
constexpr uint8_t kLongLastEntry = 0x40;
constexpr unsigned kLongCharOffsets[] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
constexpr unsigned kCharsPerLongEntry = 13;
constexpr uint8_t kDotName[11] = {'.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
constexpr uint8_t kDotDotName[11] = {'.', '.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
// A directory holds at most 65536 entries.
constexpr uint64_t kMostDirectoryBytes = 65536ull * kDirectoryEntryBytes;
// Directories that a check looks at beyond the journal's own (the parents found through ".."):
// more than any tree is deep.
constexpr size_t kMostAncestors = 4096;

// What the checks need of the volume's layout, from the journal's copy of sector 0 (which names
// the volume: CheckJournalVolume has compared it with the volume's own).
struct Geometry {
  uint32_t sectorSize = 0;
  uint32_t sectorsPerCluster = 0;
  uint64_t reservedSectors = 0;
  uint64_t fatsEnd = 0;    // the FAT16 root region begins here
  uint64_t dataStart = 0;  // cluster 2
  uint32_t lastCluster = 0;
  bool fat32 = false;
  uint32_t rootKey = 0;  // the root directory among clusters: its cluster on FAT32, else 0
  uint16_t backupSector = 0;
};

// The volume open for the checks, with the FAT sector last read.
struct CheckedVolume {
  DeviceHandle device = kInvalidDevice;
  Geometry g;
  uint64_t fatSector = ~uint64_t{0};
  std::vector<uint8_t> fatBytes;
};

bool ReadVolumeSectors(DeviceHandle device, uint32_t sectorSize, uint64_t sector, uint64_t count,
                       uint8_t* buffer, std::string* problem) {
  const uint64_t bytes = count * sectorSize;
  const bool read = bytes <= 0xFFFFFFFFu &&
                    SeekDevice(device, static_cast<int64_t>(sector * sectorSize)) &&
                    ReadDevice(device, buffer, static_cast<uint32_t>(bytes));
  if (!read)
    *problem = "sector " + std::to_string(sector) + " of the volume cannot be read (" +
               LastErrorWords() + ")";
  return read;
}

bool ReadSectors(CheckedVolume* v, uint64_t sector, uint64_t count, uint8_t* buffer,
                 std::string* problem) {
  return ReadVolumeSectors(v->device, v->g.sectorSize, sector, count, buffer, problem);
}

uint64_t ClusterSector(const Geometry& g, uint32_t cluster) {
  return g.dataStart + uint64_t{cluster - 2} * g.sectorsPerCluster;
}

bool IsHeapCluster(const Geometry& g, uint32_t cluster) {
  return cluster >= 2 && cluster <= g.lastCluster;
}

// The FAT's entry for cluster, as the first FAT holds it now.
bool FatEntry(CheckedVolume* v, uint32_t cluster, uint32_t* next, std::string* problem) {
  const uint64_t offset = uint64_t{cluster} * (v->g.fat32 ? 4 : 2);
  const uint64_t sector = v->g.reservedSectors + offset / v->g.sectorSize;
  if (sector != v->fatSector) {
    v->fatBytes.assign(v->g.sectorSize, 0);
    if (!ReadSectors(v, sector, 1, v->fatBytes.data(), problem)) {
      v->fatSector = ~uint64_t{0};
      return false;
    }
    v->fatSector = sector;
  }
  const uint8_t* at = v->fatBytes.data() + offset % v->g.sectorSize;
  *next = v->g.fat32 ? Get32(at) & 0x0FFFFFFFu : Get16(at);
  return true;
}

// Reads the directory that begins at key (the root, or a cluster of the heap) as the volume holds
// it now: the FAT16 root region, or the chain from its first cluster through the FAT, up to its
// end, a link that leaves the heap, a cluster met twice, or the most a directory holds.
bool ReadDirectoryNow(CheckedVolume* v, uint32_t key, std::vector<uint8_t>* image,
                      std::string* problem) {
  const Geometry& g = v->g;
  image->clear();
  if (!g.fat32 && key == 0) {
    image->assign((g.dataStart - g.fatsEnd) * g.sectorSize, 0);
    return ReadSectors(v, g.fatsEnd, g.dataStart - g.fatsEnd, image->data(), problem);
  }
  const uint64_t clusterBytes = uint64_t{g.sectorsPerCluster} * g.sectorSize;
  std::set<uint32_t> met;
  for (uint32_t cluster = key; IsHeapCluster(g, cluster) && met.insert(cluster).second &&
                               image->size() + clusterBytes <= kMostDirectoryBytes;) {
    const size_t at = image->size();
    image->resize(at + clusterBytes);
    if (!ReadSectors(v, ClusterSector(g, cluster), g.sectorsPerCluster, image->data() + at,
                     problem) ||
        !FatEntry(v, cluster, &cluster, problem))
      return false;
  }
  return true;
}

// --- Names of directory entries ------------------------------------------------------------

uint8_t NameChecksum(const uint8_t* name) {
  uint8_t sum = 0;
  for (unsigned i = 0; i < 11; ++i)
    sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + name[i]);
  return sum;
}

void AppendNamePart(const uint8_t* bytes, unsigned size, bool lower, std::u16string* out) {
  unsigned length = size;
  while (length > 0 && bytes[length - 1] == ' ') --length;
  for (unsigned i = 0; i < length; ++i) {
    char16_t c = OemToUnicode(i == 0 && bytes[0] == kEntryStoredE5 ? kEntryDeleted : bytes[i]);
    if (lower && c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    out->push_back(c);
  }
}

// The name of a short entry: the long name of the run of long-name entries in front of it when
// that run is whole and its checksum matches, else its 8.3 name as a listing shows it.
std::string EntryName(const uint8_t* entry, const std::vector<const uint8_t*>& run) {
  std::u16string name;
  bool whole = !run.empty() && (run.front()[0] & kLongLastEntry) != 0 &&
               (run.front()[0] & kLongSequenceMask) == run.size();
  for (size_t i = 0; whole && i < run.size(); ++i)
    whole = (run[i][0] & kLongSequenceMask) == run.size() - i &&
            run[i][kLongChecksumOffset] == NameChecksum(entry);
  for (size_t i = run.size(); whole && i-- > 0;)
    for (unsigned k = 0; k < kCharsPerLongEntry; ++k) {
      const char16_t c = static_cast<char16_t>(Get16(run[i] + kLongCharOffsets[k]));
      if (c == 0) {
        i = 0;
        break;
      }
      name.push_back(c);
    }
  if (!whole || name.empty()) {
    name.clear();
    const uint8_t flags = entry[kEntryCaseFlagsOffset];
    AppendNamePart(entry, 8, (flags & kLowerCaseBase) != 0, &name);
    const size_t dot = name.size();
    name.push_back(u'.');
    AppendNamePart(entry + 8, 3, (flags & kLowerCaseExtension) != 0, &name);
    if (name.size() == dot + 1) name.resize(dot);
  }
  return WideToUtf8(name.c_str());
}

uint32_t EntryCluster(const Geometry& g, const uint8_t* entry) {
  const uint32_t low = Get16(entry + kEntryClusterLowOffset);
  return g.fat32 ? static_cast<uint32_t>(Get16(entry + kEntryClusterHighOffset)) << 16 | low : low;
}

// The clusters that the live directory entries of image name as directories, each with the
// entry's name ("." and ".." name none), added to *names where they are not in it yet.
void CollectDirectoryNames(const Geometry& g, const uint8_t* image, size_t bytes,
                           std::map<uint32_t, std::string>* names) {
  std::vector<const uint8_t*> run;
  for (size_t at = 0; at + kDirectoryEntryBytes <= bytes; at += kDirectoryEntryBytes) {
    const uint8_t* entry = image + at;
    if (entry[0] == kEntryFree) break;
    const uint8_t attributes = entry[kEntryAttributeOffset];
    if (entry[0] == kEntryDeleted) {
      run.clear();
      continue;
    }
    if (attributes == kAttributeLongName) {
      if ((entry[0] & kLongLastEntry) != 0) run.clear();
      run.push_back(entry);
      continue;
    }
    const bool dotEntry = entry[0] == '.';
    if ((attributes & kAttributeDirectory) != 0 && (attributes & kAttributeVolumeLabel) == 0 &&
        !dotEntry) {
      const uint32_t cluster = EntryCluster(g, entry);
      if (IsHeapCluster(g, cluster)) names->emplace(cluster, EntryName(entry, run));
    }
    run.clear();
  }
}

// The cluster of the parent that the ".." entry of a subdirectory's first cluster names (the root
// for 0), added to *parents; nothing when the second entry is no ".." entry.
void CollectParent(const Geometry& g, const uint8_t* firstCluster, size_t bytes,
                   std::set<uint32_t>* parents) {
  if (bytes < 2 * kDirectoryEntryBytes) return;
  const uint8_t* entry = firstCluster + kDirectoryEntryBytes;
  if (memcmp(entry, kDotDotName, sizeof kDotDotName) != 0 ||
      (entry[kEntryAttributeOffset] & kAttributeDirectory) == 0)
    return;
  const uint32_t cluster = EntryCluster(g, entry);
  parents->insert(cluster == 0 ? g.rootKey : cluster);
}

// Whether the first cluster of a subdirectory, as image holds it, begins with the "." entry that
// names the directory's own first cluster and the ".." entry, as every subdirectory does (the
// sorter orders no other, and keeps the two in front).
bool BeginsWithItsDotEntries(const Geometry& g, const uint8_t* image, size_t bytes,
                             uint32_t cluster) {
  if (bytes < 2 * kDirectoryEntryBytes) return false;
  const uint8_t* dot = image;
  const uint8_t* dotDot = image + kDirectoryEntryBytes;
  return memcmp(dot, kDotName, sizeof kDotName) == 0 &&
         (dot[kEntryAttributeOffset] & kAttributeDirectory) != 0 &&
         EntryCluster(g, dot) == cluster && memcmp(dotDot, kDotDotName, sizeof kDotDotName) == 0 &&
         (dotDot[kEntryAttributeOffset] & kAttributeDirectory) != 0;
}

// --- The records ---------------------------------------------------------------------------

// What the checks found of one record.
struct RecordFacts {
  uint32_t key = 0;  // the directory it belongs to: the root's key, or its first cluster
  std::map<uint32_t, std::string> children;  // the directories its entries name, now or then
  std::set<uint32_t> parents;                // what its ".." names, now or then
  bool changed = false;
  uint64_t firstChanged = 0;  // the first sector that holds neither what the run found nor wrote
};

std::string Record(const JournalRecord& record) {
  return "record " + std::to_string(record.sequence);
}

// Where a sector that no directory may be written to lies, in words.
std::string WhereItLies(const Geometry& g, uint64_t sector) {
  if (sector == 0) return "sector 0, the boot sector";
  if (g.fat32 && sector == g.backupSector)
    return "sector " + std::to_string(sector) + ", the backup boot sector";
  if (sector < g.reservedSectors) return "sector " + std::to_string(sector) + ", a reserved sector";
  if (sector < g.fatsEnd) return "sector " + std::to_string(sector) + ", in the FAT";
  if (sector < g.dataStart) return "sector " + std::to_string(sector) + ", inside the root region";
  return "sector " + std::to_string(sector) + ", which begins no cluster";
}

// The shape of a record: the FAT16 root region whole, or whole clusters of the heap, each the
// next of the one before in the FAT. Fills facts->key; false with *problem.
bool CheckShape(CheckedVolume* v, const JournalRecord& record, RecordFacts* facts,
                std::string* problem) {
  const Geometry& g = v->g;
  const std::string refused = "; no directory lies there, and the journal is refused whole";
  const uint64_t rootSectors = g.dataStart - g.fatsEnd;
  if (!g.fat32 && record.unitSector.size() == 1 && record.unitSector[0] == g.fatsEnd) {
    if (record.unitSectors != rootSectors) {
      *problem = Record(record) + " names " + std::to_string(record.unitSectors) +
                 " sectors from the start of the root region, which has " +
                 std::to_string(rootSectors) + refused;
      return false;
    }
    facts->key = 0;
    return true;
  }
  uint32_t previous = 0;
  for (size_t u = 0; u < record.unitSector.size(); ++u) {
    const uint64_t first = record.unitSector[u];
    const bool clusterStart =
        first >= g.dataStart && (first - g.dataStart) % g.sectorsPerCluster == 0;
    const uint64_t cluster = clusterStart ? (first - g.dataStart) / g.sectorsPerCluster + 2 : 0;
    if (!clusterStart || cluster > g.lastCluster) {
      *problem = Record(record) + " names " + WhereItLies(g, first) + refused;
      return false;
    }
    if (record.unitSectors != g.sectorsPerCluster) {
      *problem = Record(record) + " names units of " + std::to_string(record.unitSectors) +
                 " sectors, where a cluster has " + std::to_string(g.sectorsPerCluster) + refused;
      return false;
    }
    const uint32_t c = static_cast<uint32_t>(cluster);
    if (u == 0) {
      facts->key = c;
    } else {
      uint32_t next = 0;
      if (!FatEntry(v, previous, &next, problem)) return false;
      if (next != c) {
        *problem = Record(record) + " names cluster " + std::to_string(c) + " after cluster " +
                   std::to_string(previous) +
                   ", which the FAT does not link to it: they are not "
                   "one directory's chain, and the journal is refused whole";
        return false;
      }
    }
    previous = c;
  }
  return true;
}

bool AllZero(const std::vector<uint8_t>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace

bool CheckJournalFormat(const JournalContents& journal, bool forceChanged, std::string* problem) {
  if (journal.version >= kJournalFirstCheckedVersion || forceChanged) return true;
  *problem = "this journal is of an earlier format (version " + std::to_string(journal.version) +
             "), which keeps no record of what its run wrote, so an undo could not tell a "
             "directory changed since the run (--force=changed plays it back all the same)";
  return false;
}

bool ReadJournalRecordsNow(const std::string& journalPath, const JournalContents& journal,
                           DeviceHandle device, std::vector<RecordSectors>* records,
                           std::string* problem) {
  const uint32_t sectorSize = journal.sectorSize;
  records->assign(journal.records.size(), RecordSectors{});
  for (size_t r = 0; r < journal.records.size(); ++r) {
    const JournalRecord& record = journal.records[r];
    RecordSectors& sectors = (*records)[r];
    sectors.now.assign(record.contentsBytes, 0);
    if (!ReadRecordContents(journalPath, record, &sectors.found, problem)) return false;
    const uint64_t unitBytes = uint64_t{record.unitSectors} * sectorSize;
    if (sectors.found.size() != record.contentsBytes ||
        record.unitSector.size() * unitBytes != record.contentsBytes) {
      *problem = Record(record) + " holds contents of another size than its units";
      return false;
    }
    for (size_t u = 0; u < record.unitSector.size(); ++u)
      if (!ReadVolumeSectors(device, sectorSize, record.unitSector[u], record.unitSectors,
                             sectors.now.data() + u * unitBytes, problem))
        return false;
  }
  return true;
}

bool CheckJournalChanges(const JournalContents& journal, DeviceHandle device,
                         const std::vector<RecordSectors>& records,
                         const std::vector<std::string>& paths, bool forceChanged,
                         std::string* overridden, std::string* problem) {
  overridden->clear();
  const uint32_t sectorSize = journal.sectorSize;
  const bool checksKept = journal.version >= kJournalFirstCheckedVersion;
  // What a record's sectors hold now against what the run found and wrote. A sector that two
  // records name (directories whose clusters run together) may hold what either found or wrote.
  std::map<uint64_t, std::set<uint64_t>> shared;  // sector: the CRC-64s it may hold
  {
    std::map<uint64_t, int> named;
    for (const JournalRecord& record : journal.records)
      for (uint32_t first : record.unitSector)
        for (uint32_t k = 0; k < record.unitSectors; ++k) ++named[uint64_t{first} + k];
    for (const auto& [sector, count] : named)
      if (count > 1) shared[sector];
  }
  std::vector<bool> changedAt(journal.records.size(), false);
  std::vector<uint64_t> firstChanged(journal.records.size(), 0);
  std::map<uint64_t, uint64_t> sharedNow;  // sector: the CRC-64 of what it holds now
  for (size_t r = 0; r < journal.records.size(); ++r) {
    const JournalRecord& record = journal.records[r];
    const RecordSectors& sectors = records[r];
    for (size_t k = 0; k < sectors.now.size() / sectorSize; ++k) {
      const uint8_t* sectorNow = sectors.now.data() + k * sectorSize;
      const uint8_t* sectorFound = sectors.found.data() + k * sectorSize;
      const uint64_t sector = record.unitSector[k / record.unitSectors] + k % record.unitSectors;
      const uint64_t crcNow = Crc64(sectorNow, sectorSize);
      const auto share = shared.find(sector);
      if (share != shared.end()) {
        share->second.insert(Crc64(sectorFound, sectorSize));
        if (checksKept) share->second.insert(record.written[k]);
        sharedNow[sector] = crcNow;
        continue;
      }
      const bool asFound = memcmp(sectorNow, sectorFound, sectorSize) == 0;
      const bool asWritten = checksKept && crcNow == record.written[k];
      if (!asFound && !asWritten && !changedAt[r]) {
        changedAt[r] = true;
        firstChanged[r] = sector;
      }
    }
  }
  for (size_t r = 0; r < journal.records.size(); ++r) {
    const JournalRecord& record = journal.records[r];
    for (size_t u = 0; u < record.unitSector.size() && !changedAt[r]; ++u)
      for (uint32_t k = 0; k < record.unitSectors; ++k) {
        const uint64_t sector = uint64_t{record.unitSector[u]} + k;
        const auto share = shared.find(sector);
        if (share == shared.end() || share->second.count(sharedNow[sector]) != 0) continue;
        changedAt[r] = true;
        firstChanged[r] = sector;
        break;
      }
  }

  // Sector 0 holds the journal's copy, or the zeros that the run's guard writes over it while a
  // directory is written (the first record is on stable storage before that).
  std::vector<uint8_t> sector0(sectorSize);
  if (!ReadVolumeSectors(device, sectorSize, 0, 1, sector0.data(), problem)) return false;
  const bool sector0Kept =
      sector0 == journal.sector0 || (AllZero(sector0) && !journal.records.empty());
  size_t changed = 0;
  std::string first;
  for (size_t r = 0; r < journal.records.size(); ++r) {
    if (!changedAt[r]) continue;
    if (changed++ == 0)
      first = "the directory " + paths[r] + " has changed since the journaled run: sector " +
              std::to_string(firstChanged[r]) +
              " holds neither what the run found there nor what it wrote";
  }
  if (!sector0Kept) {
    if (changed++ == 0)
      first = AllZero(sector0)
                  ? "sector 0 is blank, and the journaled run wrote no directory, so it did not "
                    "blank it"
                  : "sector 0 has changed since the journaled run: it holds neither the boot "
                    "sector that the run found nor the zeros that it wrote";
  }
  if (!checksKept) {
    *overridden =
        "--force=changed: the journal is of an earlier format, which keeps no record "
        "of what its run wrote; what it names is written back whether or not it "
        "changed since the run";
    return true;
  }
  if (changed == 0) return true;
  if (!forceChanged) {
    *problem = first + " (--force=changed writes it back all the same, and what changed is lost)";
    return false;
  }
  *overridden = "--force=changed: " + first +
                (changed > 1 ? ", and " + std::to_string(changed - 1) + " more changed too" : "") +
                "; the journal is written back all the same";
  return true;
}

bool CheckJournalAgainstVolume(const std::string& journalPath, const JournalContents& journal,
                               DeviceHandle device, bool forceChanged, std::string* overridden,
                               std::string* problem) {
  overridden->clear();
  if (!CheckJournalFormat(journal, forceChanged, problem)) return false;
  CheckedVolume v;
  v.device = device;
  Geometry& g = v.g;
  const BootSector& boot = journal.boot;
  g.sectorSize = journal.sectorSize;
  g.sectorsPerCluster = boot.sectorsPerCluster;
  g.reservedSectors = boot.reservedSectors;
  g.fatsEnd = boot.fatsEnd;
  g.dataStart = boot.dataStart;
  g.lastCluster = boot.lastCluster;
  g.fat32 = boot.IsFat32();
  g.rootKey = g.fat32 ? boot.rootCluster : 0;
  g.backupSector = boot.backupSector;
  if (boot.bytesPerSector != journal.sectorSize) {
    *problem = "the journal's sectors are not those of its copy of sector 0";
    return false;
  }

  // Each record's shape, then what its sectors hold: the directories its entries name, and for a
  // subdirectory its dot entries.
  std::vector<RecordFacts> facts(journal.records.size());
  for (size_t r = 0; r < journal.records.size(); ++r)
    if (!CheckShape(&v, journal.records[r], &facts[r], problem)) return false;
  std::vector<RecordSectors> sectors;
  if (!ReadJournalRecordsNow(journalPath, journal, device, &sectors, problem)) return false;
  for (size_t r = 0; r < journal.records.size(); ++r) {
    const JournalRecord& record = journal.records[r];
    RecordFacts& f = facts[r];
    const std::vector<uint8_t>& found = sectors[r].found;
    const std::vector<uint8_t>& now = sectors[r].now;
    const uint64_t unitBytes = uint64_t{record.unitSectors} * g.sectorSize;
    CollectDirectoryNames(g, found.data(), found.size(), &f.children);
    CollectDirectoryNames(g, now.data(), now.size(), &f.children);
    // A subdirectory's first cluster begins with its dot entries in what the run found and in
    // what it wrote, and a torn write cannot tear them apart, for they are the same bytes in
    // both: on the volume now they must stand there too. A cluster that holds a file's data now
    // (its directory deleted since, or a record that lies) is not written over.
    if (f.key != g.rootKey && !BeginsWithItsDotEntries(g, now.data(), unitBytes, f.key)) {
      *problem = Record(record) + " names cluster " + std::to_string(f.key) + " (sector " +
                 std::to_string(record.unitSector[0]) +
                 "), which does not begin with the \".\" and \"..\" entries of a directory on the "
                 "volume; no directory lies there, and the journal is refused whole";
      return false;
    }
    if (f.key != g.rootKey) {
      CollectParent(g, found.data(), unitBytes, &f.parents);
      CollectParent(g, now.data(), unitBytes, &f.parents);
    }
  }

  // Which directories lie where the records say: from the root down, each one named by an entry
  // of a directory found before it, in a record's contents (what the run found, or what it wrote
  // as the volume holds it now) or on the volume now in the parent that its ".." entry names. A
  // parent that no record holds is found the same way, through its own "..".
  std::map<uint32_t, std::string> path;  // directory key: its path from the root
  path[g.rootKey] = "/";
  std::map<uint32_t, std::set<uint32_t>> pending;  // directory key: the parents it may have
  for (const RecordFacts& f : facts)
    if (f.key != g.rootKey) pending[f.key].insert(f.parents.begin(), f.parents.end());
  std::map<uint32_t, std::vector<size_t>> namedBy;  // directory key: the records that name it
  for (size_t r = 0; r < facts.size(); ++r)
    for (const auto& child : facts[r].children) namedBy[child.first].push_back(r);
  std::map<uint32_t, std::map<uint32_t, std::string>> onVolume;  // key: the directories it names
  auto childPath = [&](uint32_t parent, const std::string& name) {
    return path[parent] == "/" ? "/" + name : path[parent] + "/" + name;
  };
  // Rounds until one finds nothing new; a directory added to pending in a round is looked at in
  // the next one at the latest.
  for (bool progress = true; progress;) {
    progress = false;
    for (auto it = pending.begin(); it != pending.end(); ++it) {
      const uint32_t key = it->first;
      if (path.count(key) != 0) continue;
      const auto by = namedBy.find(key);
      for (size_t r = 0; by != namedBy.end() && r < by->second.size(); ++r) {
        const RecordFacts& f = facts[by->second[r]];
        if (f.key == key || path.count(f.key) == 0) continue;
        path[key] = childPath(f.key, f.children.find(key)->second);
        break;
      }
      for (uint32_t parent : it->second) {
        if (path.count(key) != 0) break;
        if (path.count(parent) == 0) {
          if (parent != key && pending.count(parent) == 0 && IsHeapCluster(g, parent) &&
              pending.size() < facts.size() + kMostAncestors) {
            std::vector<uint8_t> first(g.sectorSize);
            std::set<uint32_t> grandparents;
            if (!ReadSectors(&v, ClusterSector(g, parent), 1, first.data(), problem)) return false;
            CollectParent(g, first.data(), first.size(), &grandparents);
            pending.emplace(parent, grandparents);
            progress = true;
          }
          continue;
        }
        if (onVolume.count(parent) == 0) {
          std::vector<uint8_t> image;
          if (!ReadDirectoryNow(&v, parent, &image, problem)) return false;
          CollectDirectoryNames(g, image.data(), image.size(), &onVolume[parent]);
        }
        const auto named = onVolume[parent].find(key);
        if (named != onVolume[parent].end()) path[key] = childPath(parent, named->second);
      }
      if (path.count(key) != 0) progress = true;
    }
  }
  for (size_t r = 0; r < journal.records.size(); ++r) {
    if (path.count(facts[r].key) != 0) continue;
    *problem = Record(journal.records[r]) + " names cluster " + std::to_string(facts[r].key) +
               " (sector " + std::to_string(journal.records[r].unitSector[0]) +
               "), which no directory entry names as a directory; no directory lies there, and "
               "the journal is refused whole";
    return false;
  }

  std::vector<std::string> paths;
  for (const RecordFacts& f : facts) paths.push_back(path[f.key]);
  return CheckJournalChanges(journal, device, sectors, paths, forceChanged, overridden, problem);
}
