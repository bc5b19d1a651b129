// Path resolution on the raw volume: from the root directory down, each component of a short
// path is looked up among the 32-byte entries of the directory in hand, and the entry found
// gives the first cluster of the next directory. During a run, the directory record keeps what
// the searches have read, so that each directory is read once for all the paths through it.
#include <cstring>

#include "platform/platform.h"
#include "report.h"
#include "sorter.h"

namespace {

constexpr int kComponentCapacity = 100;  // bytes, with the NUL
constexpr unsigned kExtensionLength = 3;

enum class Search { Found, NotHere, End };

// The three kinds of directory that a search reads, which differ in their unit (a cluster, or a
// sector of the FAT16 root region) and in how the next unit is found.
enum class DirectoryKind : uint8_t { Fat32Chain, Fat16Chain, Fat16Root };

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

// True for an entry that a search may take: live, and a directory. The caller has stopped at
// the end marker.
bool IsDirectoryEntry(const uint8_t* entry) {
  const uint8_t attribute = entry[kEntryAttributeOffset];
  return entry[0] != kEntryDeleted && attribute != kAttributeLongName &&
         (attribute & kAttributeDirectory) != 0;
}

uint32_t EntryCluster(const uint8_t* entry) {
  return static_cast<uint32_t>(Load16(entry + kEntryClusterHighOffset)) << 16 |
         Load16(entry + kEntryClusterLowOffset);
}

// The first sector of the directory that an entry found names, or -1 when its first cluster
// lies outside the data region.
int64_t FoundSector(uint32_t cluster) {
  return IsDataCluster(cluster) ? ClusterToSector(cluster) : -1;
}

// Looks for a live directory entry with the name field among the entries of one unit (a
// cluster or a sector of the FAT16 root region). *result is the directory's first sector, or -1
// when the entry names no cluster of the data region.
Search SearchUnit(const uint8_t* unit, uint32_t length, const uint8_t* field, int64_t* result) {
  for (uint32_t at = 0; at + kEntrySize <= length; at += kEntrySize) {
    const uint8_t* entry = unit + at;
    if (entry[0] == kEntryFree) return Search::End;
    if (!IsDirectoryEntry(entry)) continue;
    if (memcmp(entry + kEntryNameOffset, field, kEntryNameFieldLength) != 0) continue;
    *result = FoundSector(EntryCluster(entry));
    return Search::Found;
  }
  return Search::NotHere;
}

// --- The directory record ----------------------------------------------------------------------
//
// For each directory that a search of the run has read, the record keeps the name field and the
// first cluster of every live subdirectory entry read so far, and where the reading stopped. A
// search looks in the record first; one that the record cannot answer goes on reading the
// directory from where the reading stopped, and records what it reads. So a parent of n
// subdirectories is read once for all of their paths, not about n * n / 2 units' worth.
//
// What the record holds stays true for the whole run: sorting moves the entries inside a
// directory but never changes a name or a first cluster, and nothing else writes a directory.
// A directory is sorted only after every directory below it (the list puts the directories
// below a directory before it), so every search through a directory comes before its own sort,
// and a reading that stopped half way through a directory goes on over the same entries. The
// store of a directory forgets its record all the same (ForgetDirectory), so that a directory
// searched again after its sort, as a damaged volume whose directories refer to each other can
// bring about, is read afresh as a plain search would read it.
//
// Only what was read successfully is recorded: a unit that cannot be read is read again by the
// next search that needs it, and its failure is reported again. When the record cannot have
// the storage it needs, the search goes on without it, exactly as a plain search, and later
// searches try again.

// One recorded entry: 16 bytes.
struct RecordedEntry {
  uint8_t name[kEntryNameFieldLength];
  uint8_t unused;
  uint32_t cluster;  // the first cluster as the entry gives it
};
static_assert(sizeof(RecordedEntry) == 16, "a recorded entry takes 16 bytes");

// Recorded entries in ascending order of their name fields; entries with the same name field
// stay in the order of the directory.
struct RecordRun {
  RecordedEntry* entries;
  uint32_t count;
};

// Each run is more than twice the size of the next one (see AddRun), so that 17 runs hold the
// 65,536 entries of the largest directory; the rest is room for merges that found no storage.
constexpr uint32_t kMaxRuns = 20;

// Where the reading of a directory stands.
enum class Reading : uint8_t {
  Unit,     // the unit at sector is to be read next
  Link,     // the cluster in hand has been read; its FAT entry is to be read next
  Ended,    // at the end marker, the end of the chain or the end of the root region
  Damaged,  // the chain is damaged behind the cluster in hand
};

struct Position {
  Reading reading;
  int64_t sector;  // of the unit to read
  uint32_t index;  // FAT16 root region: the sector to read, counted from rootStart
  ChainWalk walk;  // a chain: the cluster in hand
};

struct DirectoryRecord {
  int64_t firstSector;
  DirectoryKind kind;
  Position at;
  uint32_t runCount;
  RecordRun runs[kMaxRuns];
};

// The record of the run: an open-addressed table of the directories' records by first sector.
// The record of a directory that is written is released, and its slot marked with forgotten,
// so that the record holds no more than the directories that may still be searched.
bool recordOpen;
DirectoryRecord** recordTable;
uint32_t tableBits;      // tableCapacity is 2 to this power
uint32_t tableCapacity;  // a power of two, or 0
uint32_t tableUsed;      // slots that hold a record or the mark
uint32_t recordCount;    // slots that hold a record
DirectoryRecord forgotten;

Position StartOf(int64_t firstSector, DirectoryKind kind) {
  Position at{};
  at.reading = Reading::Unit;
  at.sector = firstSector;
  at.index = 0;
  if (kind != DirectoryKind::Fat16Root) at.walk = StartChain(firstSector);
  return at;
}

// The slot where the search for a first sector begins in a table of 2 to the power bits slots:
// the top bits of a multiplicative hash, since the first sectors of directories share their
// low bits.
uint32_t TableSlot(int64_t firstSector, uint32_t bits) {
  return (static_cast<uint32_t>(firstSector) * 0x9E3779B1u) >> (32 - bits);
}

void ReleaseRuns(DirectoryRecord* record) {
  for (uint32_t i = 0; i < record->runCount; ++i) Release(record->runs[i].entries);
  record->runCount = 0;
}

// Makes room for one more record, so that at least half of the slots stay empty: a larger table,
// or one of the same size without the marks when few records are left. False when the table
// cannot be had.
bool ReserveRecord() {
  if (2 * (tableUsed + 1) <= tableCapacity) return true;
  uint32_t bits = 6;
  if (tableCapacity != 0) bits = 4 * (recordCount + 1) <= tableCapacity ? tableBits : tableBits + 1;
  const uint32_t capacity = 1u << bits;
  auto* table = static_cast<DirectoryRecord**>(AllocateZeroed(capacity * sizeof(DirectoryRecord*)));
  if (table == nullptr) return false;
  for (uint32_t i = 0; i < tableCapacity; ++i) {
    DirectoryRecord* record = recordTable[i];
    if (record == nullptr || record == &forgotten) continue;
    uint32_t slot = TableSlot(record->firstSector, bits);
    while (table[slot] != nullptr) slot = (slot + 1) & (capacity - 1);
    table[slot] = record;
  }
  if (recordTable != nullptr) Release(recordTable);
  recordTable = table;
  tableBits = bits;
  tableCapacity = capacity;
  tableUsed = recordCount;
  return true;
}

// The slot that holds the record of the directory, or null.
DirectoryRecord** SlotOf(int64_t firstSector) {
  if (tableCapacity == 0) return nullptr;
  for (uint32_t slot = TableSlot(firstSector, tableBits);;
       slot = (slot + 1) & (tableCapacity - 1)) {
    DirectoryRecord* record = recordTable[slot];
    if (record == nullptr) return nullptr;
    if (record != &forgotten && record->firstSector == firstSector) return &recordTable[slot];
  }
}

// The record of the directory, made empty when there is none yet; null when no record is open
// or its storage cannot be had.
DirectoryRecord* RecordOf(int64_t firstSector, DirectoryKind kind) {
  if (!recordOpen) return nullptr;
  DirectoryRecord** known = SlotOf(firstSector);
  if (known != nullptr) return *known;
  if (!ReserveRecord()) return nullptr;
  auto* record = static_cast<DirectoryRecord*>(AllocateZeroed(sizeof(DirectoryRecord)));
  if (record == nullptr) return nullptr;
  record->firstSector = firstSector;
  record->kind = kind;
  record->at = StartOf(firstSector, kind);
  // The directory has no record: the first empty or marked slot on its way takes it.
  uint32_t slot = TableSlot(firstSector, tableBits);
  while (recordTable[slot] != nullptr && recordTable[slot] != &forgotten)
    slot = (slot + 1) & (tableCapacity - 1);
  if (recordTable[slot] == nullptr) ++tableUsed;
  recordTable[slot] = record;
  ++recordCount;
  return record;
}

int CompareRecorded(const RecordedEntry& a, const RecordedEntry& b) {
  return memcmp(a.name, b.name, kEntryNameFieldLength);
}

// Merges two runs into out; on equal names the entry of the first run comes first.
void MergeInto(const RecordedEntry* first, uint32_t firstCount, const RecordedEntry* second,
               uint32_t secondCount, RecordedEntry* out) {
  uint32_t i = 0, k = 0, n = 0;
  while (i < firstCount && k < secondCount)
    out[n++] = CompareRecorded(second[k], first[i]) < 0 ? second[k++] : first[i++];
  while (i < firstCount) out[n++] = first[i++];
  while (k < secondCount) out[n++] = second[k++];
}

// Orders entries[0, count) by name field, keeping the order of equal names, with scratch room
// for count entries.
void SortEntriesByName(RecordedEntry* entries, RecordedEntry* scratch, uint32_t count) {
  RecordedEntry* from = entries;
  RecordedEntry* to = scratch;
  for (uint32_t width = 1; width < count; width *= 2) {
    for (uint32_t start = 0; start < count; start += 2 * width) {
      const uint32_t middle = start + width < count ? start + width : count;
      const uint32_t end = middle + width < count ? middle + width : count;
      MergeInto(from + start, middle - start, from + middle, end - middle, to + start);
    }
    RecordedEntry* swap = from;
    from = to;
    to = swap;
  }
  if (from != entries) memcpy(entries, from, count * sizeof(RecordedEntry));
}

// Adds a run behind the others, then merges the last two runs as long as the older one is no
// more than twice the size of the newer one, so that each entry takes part in few merges. A
// merge that finds no storage leaves the runs as they are: the record stays whole.
void AddRun(DirectoryRecord* record, RecordedEntry* entries, uint32_t count) {
  record->runs[record->runCount++] = {entries, count};
  while (record->runCount >= 2) {
    RecordRun& older = record->runs[record->runCount - 2];
    const RecordRun& newer = record->runs[record->runCount - 1];
    if (older.count > 2 * newer.count) return;
    const uint32_t total = older.count + newer.count;
    auto* merged = static_cast<RecordedEntry*>(AllocateZeroed(total * sizeof(RecordedEntry)));
    if (merged == nullptr) return;
    MergeInto(older.entries, older.count, newer.entries, newer.count, merged);
    Release(older.entries);
    Release(newer.entries);
    older = {merged, total};
    --record->runCount;
  }
}

// Records the directory entries of one unit that was read, up to the end marker; *ended tells
// whether the unit holds the end marker. False, with nothing recorded, when the storage cannot
// be had.
bool RecordUnit(DirectoryRecord* record, const uint8_t* unit, uint32_t length, bool* ended) {
  uint32_t count = 0;
  uint32_t live = 0;
  *ended = false;
  for (; live + kEntrySize <= length; live += kEntrySize) {
    if (unit[live] == kEntryFree) {
      *ended = true;
      break;
    }
    if (IsDirectoryEntry(unit + live)) ++count;
  }
  if (count == 0) return true;
  if (record->runCount == kMaxRuns) return false;
  auto* entries = static_cast<RecordedEntry*>(AllocateZeroed(count * sizeof(RecordedEntry)));
  auto* scratch = static_cast<RecordedEntry*>(AllocateZeroed(count * sizeof(RecordedEntry)));
  if (entries == nullptr || scratch == nullptr) {
    if (entries != nullptr) Release(entries);
    if (scratch != nullptr) Release(scratch);
    return false;
  }
  uint32_t n = 0;
  for (uint32_t at = 0; at < live; at += kEntrySize) {
    const uint8_t* entry = unit + at;
    if (!IsDirectoryEntry(entry)) continue;
    memcpy(entries[n].name, entry + kEntryNameOffset, kEntryNameFieldLength);
    entries[n].cluster = EntryCluster(entry);
    ++n;
  }
  SortEntriesByName(entries, scratch, count);
  Release(scratch);
  AddRun(record, entries, count);
  return true;
}

// The recorded entry that a search in the part read so far would take: the first one of the
// directory with the name field. The runs are in the order of the directory, oldest first.
const RecordedEntry* LookUp(const DirectoryRecord* record, const uint8_t* field) {
  RecordedEntry key{};
  memcpy(key.name, field, kEntryNameFieldLength);
  for (uint32_t r = 0; r < record->runCount; ++r) {
    const RecordRun& run = record->runs[r];
    uint32_t low = 0, high = run.count;
    while (low < high) {
      const uint32_t middle = low + (high - low) / 2;
      if (CompareRecorded(run.entries[middle], key) < 0)
        low = middle + 1;
      else
        high = middle;
    }
    if (low < run.count && CompareRecorded(run.entries[low], key) == 0) return &run.entries[low];
  }
  return nullptr;
}

// --- The search --------------------------------------------------------------------------------

void ReportUnitReadFailure(int64_t sector, uint32_t count) {
  Happening h{Trouble::UnitSeekFailed};
  h.code = LastErrorCode();
  h.sector = sector;
  h.count = count;
  ReportTrouble(h);
}

// Follows the chain from the cluster in hand. A FAT sector that cannot be read is reported.
ChainLink FollowLink(ChainWalk* walk, DirectoryKind kind) {
  const uint32_t cluster = walk->cluster;
  const bool fat32 = kind == DirectoryKind::Fat32Chain;
  const ChainLink link = fat32 ? AdvanceChainFat32(walk) : AdvanceChainFat16(walk);
  if (link == ChainLink::ReadFailed) {
    const VolumeLayout& v = volumeLayout;
    const uint32_t entriesPerSector = v.bytesPerSector / (fat32 ? 4u : 2u);
    const int64_t fatSector = v.fatStart + static_cast<int64_t>(cluster / entriesPerSector);
    Happening h{Trouble::FatReadFailed};
    h.code = LastErrorCode();
    h.sector = fatSector;
    h.count = 1;
    ReportTrouble(h);
  }
  return link;
}

// Searches the directory that begins at firstSector for the name field: through the record when
// one is open, and otherwise, or without storage for it, as a plain search that reads the
// directory from its start up to the entry.
int64_t SearchDirectory(int64_t firstSector, const uint8_t* field, DirectoryKind kind) {
  DirectoryRecord* record = RecordOf(firstSector, kind);
  if (record != nullptr) {
    const RecordedEntry* known = LookUp(record, field);
    if (known != nullptr) return FoundSector(known->cluster);
  }
  const VolumeLayout& v = volumeLayout;
  const bool root = kind == DirectoryKind::Fat16Root;
  const uint32_t unitSectors = root ? 1u : v.sectorsPerCluster;
  const uint32_t unitBytes = root ? v.bytesPerSector : static_cast<uint32_t>(v.bytesPerCluster);
  // Each step that succeeds is kept in the record while it records; a step that fails is
  // taken again by the next search.
  bool recording = record != nullptr;
  Position at = recording ? record->at : StartOf(firstSector, kind);
  for (;;) {
    if (at.reading == Reading::Ended) return -1;
    if (at.reading == Reading::Damaged) {
      // A plain search meets the damage on every search that comes this far, and so reports it
      // again; so does this one.
      ChainWalk walk = at.walk;
      FollowLink(&walk, kind);
      return -1;
    }
    if (at.reading == Reading::Unit) {
      if (!ReadSectors(at.sector, unitSectors, clusterBuffer)) {
        ReportUnitReadFailure(at.sector, unitSectors);
        return -1;
      }
      // The last sector of the FAT16 root region may hold fewer entries than it has room for:
      // the rest of it is no entry.
      uint32_t entryBytes = unitBytes;
      if (root && v.rootBytes - at.index * unitBytes < unitBytes)
        entryBytes = v.rootBytes - at.index * unitBytes;
      int64_t result = -1;
      const Search found = SearchUnit(clusterBuffer, entryBytes, field, &result);
      bool ended = found == Search::End;
      if (recording) recording = RecordUnit(record, clusterBuffer, entryBytes, &ended);
      if (ended) {
        at.reading = Reading::Ended;
      } else if (!root) {
        at.reading = Reading::Link;
      } else if (++at.index < v.rootSectors) {
        at.sector = v.rootStart + static_cast<int64_t>(at.index);
      } else {
        at.reading = Reading::Ended;
      }
      if (recording) record->at = at;
      if (found == Search::Found) return result;
      continue;
    }
    // Reading::Link
    const ChainLink link = FollowLink(&at.walk, kind);
    if (link == ChainLink::ReadFailed) return -1;
    if (link != ChainLink::Next) {
      // The end of the chain, or damage that FollowLink has reported.
      at.reading = link == ChainLink::End ? Reading::Ended : Reading::Damaged;
      if (recording) record->at = at;
      return -1;
    }
    at.reading = Reading::Unit;
    at.sector = ClusterToSector(at.walk.cluster);
    if (recording) record->at = at;
  }
}

// The search of a directory that is a cluster chain, on either FAT kind.
int64_t FindInChain(int64_t sector, const char* name, DirectoryKind kind) {
  uint8_t field[kEntryNameFieldLength];
  if (!NameField(name, field)) return -1;
  const uint32_t first = SectorToCluster(sector);
  if (!IsDataCluster(first) || ClusterToSector(first) != sector) return -1;
  return SearchDirectory(sector, field, kind);
}

void UpperCase(char* name) {
  for (; *name != 0; ++name)
    if (*name >= 'a' && *name <= 'z') *name = static_cast<char>(*name - 'a' + 'A');
}

}  // namespace

int64_t ResolveDirectory(const char* path) {
  // The FAT32 root is the chain that the boot sector names; the FAT16 root is its own region.
  int64_t current =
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

int64_t FindSubdirFat32(int64_t sector, char* name) {
  UpperCase(name);
  return FindInChain(sector, name, DirectoryKind::Fat32Chain);
}

int64_t FindSubdirFat16(int64_t sector, char* name) {
  UpperCase(name);
  const VolumeLayout& v = volumeLayout;
  if (sector != v.rootStart) return FindInChain(sector, name, DirectoryKind::Fat16Chain);
  uint8_t field[kEntryNameFieldLength];
  if (v.rootSectors == 0 || v.rootBytes == 0 || !NameField(name, field)) return -1;
  return SearchDirectory(v.rootStart, field, DirectoryKind::Fat16Root);
}

void OpenDirectoryRecord() {
  ReleaseDirectoryRecord();
  recordOpen = true;
}

void ForgetDirectory(int64_t firstSector) {
  DirectoryRecord** slot = SlotOf(firstSector);
  if (slot == nullptr) return;
  ReleaseRuns(*slot);
  Release(*slot);
  *slot = &forgotten;
  --recordCount;
}

void ReleaseDirectoryRecord() {
  for (uint32_t i = 0; i < tableCapacity; ++i) {
    DirectoryRecord* record = recordTable[i];
    if (record == nullptr || record == &forgotten) continue;
    ReleaseRuns(record);
    Release(record);
  }
  if (recordTable != nullptr) Release(recordTable);
  recordTable = nullptr;
  tableBits = 0;
  tableCapacity = 0;
  tableUsed = 0;
  recordCount = 0;
  recordOpen = false;
}
