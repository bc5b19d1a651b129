// The checks of a journal against the volume before an undo or a repair writes (see
// check.h). They read the volume through the device calls and never write. One pipeline
// serves FAT and exFAT: the journal's identity, then each record's shape, then the search from the
// root for the directory that each record is the leading part of, then what the records' sectors
// hold now. What differs stands in a small part for each file system: how a record's units fit
// the volume, how a directory's entries name their children, and where on the volume to look
// next. Directories are read only as far as the checks need.
#include "linux/journal/check.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <set>
#include <unordered_set>
#include <vector>

#include "exfat/entry_sets.h"
#include "linux/report/name_text.h"
#include "linux/report/volume_words.h"
#include "ondisk/boot_sector.h"
#include "ondisk/bytes.h"
#include "ondisk/crc64.h"
#include "ondisk/journal_format.h"
#include "platform/posix/fat_listing.h"
#include "platform/posix/posix_layer.h"

namespace {

// A FAT directory holds at most 65536 entries.
constexpr uint64_t kMostFatDirectoryBytes = 65536ull * kDirectoryEntryBytes;
// Directories that a FAT check looks at beyond the journal's own (the parents found through
// ".."): more than any tree is deep.
constexpr size_t kMostAncestors = 4096;
const char* const kRefused = "; no directory lies there, and the journal is refused whole";

// --- Reading the volume --------------------------------------------------------------------

// Reads bytes at offset of the volume, all of them; false on anything else.
bool ReadVolumeAt(DeviceHandle device, uint64_t offset, uint8_t* buffer, uint64_t bytes) {
  return bytes <= 0xFFFFFFFFu && offset <= INT64_MAX &&
         SeekDevice(device, static_cast<int64_t>(offset)) &&
         ReadDevice(device, buffer, static_cast<uint32_t>(bytes));
}

// Reads count sectors from sector on; false with *problem naming the sector.
bool ReadVolumeSectors(DeviceHandle device, uint32_t sectorSize, uint64_t sector, uint64_t count,
                       uint8_t* buffer, std::string* problem) {
  const bool read = ReadVolumeAt(device, sector * sectorSize, buffer, count * sectorSize);
  if (!read)
    *problem = "sector " + std::to_string(sector) + " of the volume cannot be read (" +
               LastErrorWords() + ")";
  return read;
}

// Reads bytes at offset of the volume; false with *problem naming the byte.
bool ReadVolumeBytes(DeviceHandle device, uint64_t offset, uint8_t* buffer, uint64_t bytes,
                     std::string* problem) {
  const bool read = ReadVolumeAt(device, offset, buffer, bytes);
  if (!read)
    *problem = "byte " + std::to_string(offset) + " of the volume cannot be read (" +
               LastErrorWords() + ")";
  return read;
}

bool AllZero(const std::vector<uint8_t>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

// --- The journal's identity ----------------------------------------------------------------

// The byte of sector 0 that holds the dirty bits of the journal's file system, and the bits:
// exFAT's VolumeFlags (its two bytes, which its boot checksum leaves out), FAT's dirty byte.
void DirtyBitsOf(const JournalContents& journal, size_t* offset, size_t* bytes, uint8_t* mask) {
  if (IsExfatJournal(journal)) {
    *offset = kExfatVolumeFlagsOffset;
    *bytes = 2;
    *mask = 0xFF;
    return;
  }
  *offset = journal.boot.IsFat32() ? kBootDirty32Offset : kBootDirty16Offset;
  *bytes = 1;
  *mask = kBootDirtyBit;
}

// Whether the first FAT of the volume begins as that of the journal's volume does: its first
// entry holds the media byte with every other bit set (on FAT12 the low half of the second byte;
// its high half is FAT[1]'s).
bool FatBeginsAsJournalSays(const JournalContents& journal, DeviceHandle device) {
  const BootSector& boot = journal.boot;
  uint8_t entry[4] = {};
  const uint64_t fatStart = uint64_t{boot.reservedSectors} * journal.sectorSize;
  if (!ReadVolumeAt(device, fatStart, entry, 4)) return false;
  if (entry[0] != boot.media) return false;
  if (boot.IsFat12()) return (entry[1] & 0x0F) == 0x0F;
  if (entry[1] != 0xFF) return false;
  return !boot.IsFat32() || (entry[2] == 0xFF && (entry[3] & 0x0F) == 0x0F);
}

// The identity's reads of a FAT volume; false with *problem naming the byte.
bool ReadForIdentity(DeviceHandle device, uint64_t offset, std::vector<uint8_t>* bytes,
                     std::string* problem) {
  const bool read = ReadVolumeAt(device, offset, bytes->data(), bytes->size());
  if (!read)
    *problem = "the volume cannot be read at byte " + std::to_string(offset) + " (" +
               LastErrorWords() + ")";
  return read;
}

// What the identity of a FAT run's journal reads first: that its sector 0 is a FAT boot sector,
// and the volume's size.
bool MeasureFatVolume(const JournalContents& journal, DeviceHandle device, uint64_t* bytes,
                      std::string* problem) {
  if (!journal.boot.IsFat()) {
    *problem = "the journal's copy of sector 0 is no FAT boot sector";
    return false;
  }
  const bool measured = DeviceSize(device, bytes);
  if (!measured) *problem = "the size of the volume cannot be had (" + LastErrorWords() + ")";
  return measured;
}

// What the identity of an exFAT run's journal reads first: the volume's size and its main boot
// region, into *region.
bool MeasureExfatVolume(const JournalContents& journal, DeviceHandle device, uint64_t* bytes,
                        std::vector<uint8_t>* region, std::string* problem) {
  region->assign(size_t{kExfatBootRegionSectors} * journal.sectorSize, 0);
  if (!DeviceSize(device, bytes) || !ReadVolumeAt(device, 0, region->data(), region->size())) {
    *problem = "the volume's boot region cannot be read (" + LastErrorWords() + ")";
    return false;
  }
  return true;
}

// Whether the volume of bytes holds as many sectors as the journal's did; false with *problem.
bool SizeIsTheJournals(const JournalContents& journal, uint64_t bytes, std::string* problem) {
  if (bytes / journal.sectorSize == journal.volumeSectors) return true;
  *problem = "the volume holds " + std::to_string(bytes / journal.sectorSize) +
             " sectors, the journal's volume " + std::to_string(journal.volumeSectors) +
             ": the journal belongs to another volume";
  return false;
}

// A FAT volume is the journal's when its sector 0 is a boot sector of the same volume; when
// sector 0 is blank (as a run that was cut off leaves it) or holds something else, the FAT and,
// on FAT32, the backup boot sector must speak for the journal.
bool FatSectorZeroIsTheJournals(const JournalContents& journal, DeviceHandle device,
                                std::string* problem, std::string* note) {
  std::vector<uint8_t> sector0(journal.sectorSize);
  if (!ReadForIdentity(device, 0, &sector0, problem)) return false;
  const BootSector now = ClassifyBootSector(sector0.data());
  if (now.IsFat()) {
    if (SameVolume(now, journal.boot)) return true;
    *problem = "the journal belongs to another volume: it was made on " +
               DescribeBootSector(journal.boot) + "; the volume is " + DescribeBootSector(now);
    return false;
  }
  if (!FatBeginsAsJournalSays(journal, device)) {
    *problem =
        "sector 0 holds no boot sector, and the volume's FAT does not begin as that of "
        "the journal's volume (" +
        DescribeBootSector(journal.boot) + ")";
    return false;
  }
  const BootSector& boot = journal.boot;
  if (boot.IsFat32() && boot.backupSector != 0 && boot.backupSector < boot.reservedSectors) {
    std::vector<uint8_t> backup(journal.sectorSize);
    if (!ReadForIdentity(device, uint64_t{boot.backupSector} * journal.sectorSize, &backup,
                         problem))
      return false;
    const BootSector copy = ClassifyBootSector(backup.data());
    if (copy.IsFat() && !SameVolume(copy, boot)) {
      *problem = "the journal belongs to another volume: it was made on " +
                 DescribeBootSector(boot) + "; the volume's backup boot sector is " +
                 DescribeBootSector(copy);
      return false;
    }
  }
  *note = AllZero(sector0) ? "Sector 0 of the volume is blank; the journal restores it."
                           : "Sector 0 of the volume holds no FAT boot sector; the journal "
                             "restores it.";
  return true;
}

// An exFAT volume is the journal's when the journal's sector 0 makes its main boot region whole:
// the boot checksum in sector 11 was made over the sector 0 that the run found, so with the
// journal's copy the region checks on the journal's volume alone. A sector 0 changed since is for
// CheckJournalChanges to refuse, as a changed directory is. *checked receives the geometry.
bool ExfatRegionIsTheJournals(const JournalContents& journal, uint64_t bytes,
                              std::vector<uint8_t>* region, ExfatVolume* checked,
                              std::string* problem, std::string* note) {
  const auto sector0End = region->begin() + journal.sectorSize;
  const bool blank = std::all_of(region->begin(), sector0End, [](uint8_t b) { return b == 0; });
  const bool journals =
      SameSectorZeroButDirtyBits(journal, std::vector<uint8_t>(region->begin(), sector0End));
  std::copy(journal.sector0.begin(), journal.sector0.end(), region->begin());
  ExfatVolume volume;
  std::string why;
  if (!CheckExfatBootRegion(region->data(), region->size(), bytes, &volume, &why)) {
    *problem = journals ? "sector 0 of the volume is the journal's, but its boot region does not "
                          "check (" +
                              why + ")"
                        : "with the journal's sector 0 the volume's boot region does not check (" +
                              why + "): the journal belongs to another volume";
    return false;
  }
  if (blank) *note = "Sector 0 of the volume is blank; the journal restores it.";
  if (!blank && !journals)
    *note =
        "Sector 0 of the volume is not the one that the journaled run found; the journal "
        "restores it.";
  *checked = volume;
  return true;
}

// --- The volume as the record checks read it -----------------------------------------------

// What the FAT checks need of the volume's layout, from the journal's copy of sector 0 (which
// names the volume: CheckJournalIdentity has compared it with the volume's own).
struct FatGeometry {
  uint32_t sectorSize = 0;
  uint32_t sectorsPerCluster = 0;
  uint64_t reservedSectors = 0;
  uint64_t fatsEnd = 0;    // the FAT12/FAT16 root region begins here
  uint64_t dataStart = 0;  // cluster 2
  uint32_t lastCluster = 0;
  bool fat32 = false;
  uint16_t backupSector = 0;
};

// The volume open for the record checks: the file system's own part, the FAT sector last read
// (both file systems' chains run through a FAT), and the root as the checks begin from it.
struct CheckedVolume {
  DeviceHandle device = kInvalidDevice;
  uint32_t sectorSize = 0;  // the journal's
  size_t records = 0;       // the journal's records
  bool exfat = false;       // a failed read is then named by its byte, else by its sector
  // The first FAT, in sectors of fatSectorSize from fatStart, entries of fatEntryBytes (FAT12's
  // take a byte and a half: fat12 set, fatEntryBytes 2 and the entry read as FatEntryValue reads
  // it).
  uint64_t fatStart = 0;
  uint32_t fatSectorSize = 0;
  uint32_t fatEntryBytes = 4;
  uint32_t fatEntryMask = 0xFFFFFFFFu;
  bool fat12 = false;
  uint64_t fatSector = ~uint64_t{0};  // in fatBytes
  std::vector<uint8_t> fatBytes;
  // The root: its key among the directories, its clusters where the part gives them, and the
  // bytes of it on the volume now that the search begins with (exFAT reads them to find the
  // bitmap and the up-case table; FAT reads none).
  uint32_t rootKey = 0;
  std::vector<uint32_t> rootClusters;
  std::vector<uint8_t> rootNow;

  // FAT: the layout, the directories not found yet with the parents that their ".." entries
  // name, and the directories read on the volume with the subdirectories they name.
  FatGeometry fat;
  std::map<uint32_t, std::set<uint32_t>> pending;
  std::map<uint32_t, std::map<uint32_t, std::string>> onVolume;
  // exFAT: the geometry, the clusters of the allocation bitmap and the up-case table, and the
  // next of the directories found that the volume is asked for.
  ExfatVolume ex;
  std::unordered_set<uint32_t> system;
  size_t nextToRead = 0;
};

// Reads bytes at offset of the volume, with the words of the volume's file system.
bool ReadChecked(CheckedVolume* v, uint64_t offset, uint8_t* buffer, uint64_t bytes,
                 std::string* problem) {
  if (v->exfat) return ReadVolumeBytes(v->device, offset, buffer, bytes, problem);
  return ReadVolumeSectors(v->device, v->fat.sectorSize, offset / v->fat.sectorSize,
                           bytes / v->fat.sectorSize, buffer, problem);
}

// The byte at offset of the first FAT, through the FAT sector kept.
bool ReadFatByte(CheckedVolume* v, uint64_t offset, uint8_t* byte, std::string* problem) {
  const uint64_t sector = v->fatStart + offset / v->fatSectorSize;
  if (sector != v->fatSector) {
    v->fatBytes.assign(v->fatSectorSize, 0);
    if (!ReadChecked(v, sector * v->fatSectorSize, v->fatBytes.data(), v->fatSectorSize, problem)) {
      v->fatSector = ~uint64_t{0};
      return false;
    }
    v->fatSector = sector;
  }
  *byte = v->fatBytes[offset % v->fatSectorSize];
  return true;
}

// The FAT's entry for cluster, as the first FAT holds it now, byte by byte: a FAT12 entry may
// straddle two sectors.
bool ReadFatLink(CheckedVolume* v, uint32_t cluster, uint32_t* next, std::string* problem) {
  const uint64_t offset =
      v->fat12 ? FatEntryOffset(12, cluster) : uint64_t{cluster} * v->fatEntryBytes;
  uint8_t at[4] = {};
  for (uint32_t i = 0; i < v->fatEntryBytes; ++i)
    if (!ReadFatByte(v, offset + i, &at[i], problem)) return false;
  *next = v->fat12                ? FatEntryValue(12, cluster, at)
          : v->fatEntryBytes == 2 ? Get16(at)
                                  : Get32(at) & v->fatEntryMask;
  return true;
}

std::string Record(const JournalRecord& record) {
  return "record " + std::to_string(record.sequence);
}

// --- The search's state --------------------------------------------------------------------

// A directory found from the root: its path, and its clusters as the volume describes them now
// where the file system's part gives them (exFAT; FAT's records are checked against the FAT in
// their shape).
struct FoundDirectory {
  std::string path;
  std::vector<uint32_t> clusters;
};

// The directories found so far, by key (the root's key, or the first cluster).
struct Search {
  std::map<uint32_t, FoundDirectory> found;
  std::vector<uint32_t> order;  // those found through an entry, in the order found
};

// What the checks found of one record.
struct RecordFacts {
  uint32_t key = 0;  // the directory it belongs to: the root's key or its first cluster
  std::vector<uint32_t> clusters;  // exFAT: its clusters in order
  std::set<uint32_t> parents;      // FAT: what its ".." names, now or then
};

// What the sectors of one record held when the run found them, and hold now.
struct RecordSectors {
  std::vector<uint8_t> found;
  std::vector<uint8_t> now;
};

std::string ChildPath(const std::string& parent, const std::string& name) {
  return (parent == "/" ? "/" : parent + "/") + name;
}

// Notes the directory at key, named name in the directory at parent, as found, unless it is
// found already.
void NoteFound(Search* search, uint32_t key, const std::string& parent, const std::string& name,
               std::vector<uint32_t> clusters) {
  if (!search->found.emplace(key, FoundDirectory{ChildPath(parent, name), std::move(clusters)})
           .second)
    return;
  search->order.push_back(key);
}

// --- FAT's part ----------------------------------------------------------------------------

bool IsHeapCluster(const FatGeometry& g, uint32_t cluster) {
  return cluster >= 2 && cluster <= g.lastCluster;
}

uint64_t ClusterSector(const FatGeometry& g, uint32_t cluster) {
  return g.dataStart + uint64_t{cluster - 2} * g.sectorsPerCluster;
}

// The layout from the journal's copy of sector 0, whose sectors must be the journal's.
bool OpenFat(const JournalContents& journal, const JournalVolume&, CheckedVolume* v,
             std::string* problem) {
  FatGeometry& g = v->fat;
  const BootSector& boot = journal.boot;
  g.sectorSize = v->sectorSize;
  g.sectorsPerCluster = boot.sectorsPerCluster;
  g.reservedSectors = boot.reservedSectors;
  g.fatsEnd = boot.fatsEnd;
  g.dataStart = boot.dataStart;
  g.lastCluster = boot.lastCluster;
  g.fat32 = boot.IsFat32();
  g.backupSector = boot.backupSector;
  v->rootKey = g.fat32 ? boot.rootCluster : 0;
  v->fatStart = g.reservedSectors;
  v->fatSectorSize = g.sectorSize;
  v->fatEntryBytes = FatEntryBytes(FatBits(boot));
  v->fatEntryMask = 0x0FFFFFFFu;
  v->fat12 = boot.IsFat12();
  if (boot.bytesPerSector != journal.sectorSize) {
    *problem = "the journal's sectors are not those of its copy of sector 0";
    return false;
  }
  return true;
}

// Reads the directory that begins at key (the root, or a cluster of the heap) as the volume holds
// it now: the FAT12/FAT16 root region, or the chain from its first cluster through the FAT, up to
// its end, a link that leaves the heap, a cluster met twice, or the most a directory holds.
bool ReadFatDirectoryNow(CheckedVolume* v, uint32_t key, std::vector<uint8_t>* image,
                         std::string* problem) {
  const FatGeometry& g = v->fat;
  image->clear();
  if (!g.fat32 && key == 0) {
    image->assign((g.dataStart - g.fatsEnd) * g.sectorSize, 0);
    return ReadChecked(v, g.fatsEnd * g.sectorSize, image->data(), image->size(), problem);
  }
  const uint64_t clusterBytes = uint64_t{g.sectorsPerCluster} * g.sectorSize;
  std::set<uint32_t> met;
  for (uint32_t cluster = key; IsHeapCluster(g, cluster) && met.insert(cluster).second &&
                               image->size() + clusterBytes <= kMostFatDirectoryBytes;) {
    const size_t at = image->size();
    image->resize(at + clusterBytes);
    if (!ReadChecked(v, ClusterSector(g, cluster) * g.sectorSize, image->data() + at, clusterBytes,
                     problem) ||
        !ReadFatLink(v, cluster, &cluster, problem))
      return false;
  }
  return true;
}

bool IsDirectoryEntry(const ListingEntry& entry) {
  return (entry.attributes & kFindAttributeDirectory) != 0;
}

// Whether the entry is a dot entry ("." or ".."): its stored name begins with a dot, as no other
// entry's may.
bool IsDotEntry(const ListingEntry& entry) {
  return !entry.storedName.empty() && entry.storedName[0] == u'.';
}

// The entry at the index'th place of a directory's bytes as the listing decodes it, alone;
// false when that place holds none (a free, deleted or long-name entry, or a volume label).
bool EntryAt(const FatGeometry& g, const uint8_t* bytes, size_t size, size_t index,
             ListingEntry* entry) {
  if (size < (index + 1) * kDirectoryEntryBytes) return false;
  std::vector<ListingEntry> entries;
  DecodeListingEntries(bytes + index * kDirectoryEntryBytes, kDirectoryEntryBytes, g.fat32,
                       &entries);
  if (entries.size() != 1) return false;
  *entry = entries[0];
  return true;
}

// The cluster of the parent that the ".." entry of a subdirectory's first cluster names (the root
// for 0), added to *parents; nothing when the second entry is no ".." entry.
void CollectParent(const CheckedVolume& v, const uint8_t* firstCluster, size_t bytes,
                   std::set<uint32_t>* parents) {
  ListingEntry dotDot;
  if (!EntryAt(v.fat, firstCluster, bytes, 1, &dotDot) || dotDot.storedName != u".." ||
      !IsDirectoryEntry(dotDot))
    return;
  parents->insert(dotDot.firstCluster == 0 ? v.rootKey : dotDot.firstCluster);
}

// Whether the first cluster of a subdirectory, as image holds it, begins with the "." entry that
// names the directory's own first cluster and the ".." entry, as every subdirectory does (the
// sorter orders no other, and keeps the two in front).
bool BeginsWithItsDotEntries(const FatGeometry& g, const uint8_t* image, size_t bytes,
                             uint32_t cluster) {
  ListingEntry dot, dotDot;
  return EntryAt(g, image, bytes, 0, &dot) && dot.storedName == u"." && IsDirectoryEntry(dot) &&
         dot.firstCluster == cluster && EntryAt(g, image, bytes, 1, &dotDot) &&
         dotDot.storedName == u".." && IsDirectoryEntry(dotDot);
}

// Where a sector that no directory may be written to lies, in words.
std::string WhereItLies(const FatGeometry& g, uint64_t sector) {
  if (sector == 0) return "sector 0, the boot sector";
  if (g.fat32 && sector == g.backupSector)
    return "sector " + std::to_string(sector) + ", the backup boot sector";
  if (sector < g.reservedSectors) return "sector " + std::to_string(sector) + ", a reserved sector";
  if (sector < g.fatsEnd) return "sector " + std::to_string(sector) + ", in the FAT";
  if (sector < g.dataStart) return "sector " + std::to_string(sector) + ", inside the root region";
  return "sector " + std::to_string(sector) + ", which begins no cluster";
}

// The shape of a FAT record: units that lie inside the FAT12/FAT16 root region, from its start, or
// inside clusters of one directory's chain, the first of them at the start of its first cluster,
// each unit inside one cluster and the units in the order of the chain. A record of whole
// clusters, each the next of the one before in the FAT, is one such; so is a record of the
// sectors that a run changed, which begins with the directory's first sector. Fills facts->key;
// false with *problem.
bool CheckFatShape(CheckedVolume* v, const JournalRecord& record, RecordFacts* facts,
                   std::string* problem) {
  const FatGeometry& g = v->fat;
  const uint64_t rootSectors = g.dataStart - g.fatsEnd;
  if (!g.fat32 && record.unitSector[0] == g.fatsEnd) {
    if (record.unitSectors > rootSectors) {
      *problem = Record(record) + " names " + std::to_string(record.unitSectors) +
                 " sectors from the start of the root region, which has " +
                 std::to_string(rootSectors) + kRefused;
      return false;
    }
    uint64_t end = g.fatsEnd;
    for (const uint32_t first : record.unitSector) {
      if (first < end || first + uint64_t{record.unitSectors} > g.dataStart) {
        *problem = Record(record) + " names " + WhereItLies(g, first) +
                   " out of the order of the root region's sectors, or past its end" + kRefused;
        return false;
      }
      end = first + uint64_t{record.unitSectors};
    }
    facts->key = 0;
    return true;
  }
  if (record.unitSectors > g.sectorsPerCluster) {
    *problem = Record(record) + " names units of " + std::to_string(record.unitSectors) +
               " sectors, where a cluster has " + std::to_string(g.sectorsPerCluster) + kRefused;
    return false;
  }
  const uint64_t mostClusters =
      kMostFatDirectoryBytes / (uint64_t{g.sectorsPerCluster} * g.sectorSize) + 1;
  uint32_t current = 0;  // the cluster of the unit before
  uint64_t end = 0;      // the sector behind the unit before
  for (size_t u = 0; u < record.unitSector.size(); ++u) {
    const uint64_t first = record.unitSector[u];
    const uint64_t within = first >= g.dataStart ? (first - g.dataStart) % g.sectorsPerCluster : 0;
    const uint64_t cluster =
        first >= g.dataStart ? (first - g.dataStart) / g.sectorsPerCluster + 2 : 0;
    if (first < g.dataStart || (u == 0 && within != 0) || cluster > g.lastCluster) {
      *problem = Record(record) + " names " + WhereItLies(g, first) + kRefused;
      return false;
    }
    if (within + record.unitSectors > g.sectorsPerCluster) {
      *problem = Record(record) + " names sectors " + std::to_string(first) + " to " +
                 std::to_string(first + record.unitSectors - 1) +
                 ", which run past the end of a cluster" + kRefused;
      return false;
    }
    const uint32_t c = static_cast<uint32_t>(cluster);
    if (u == 0) {
      facts->key = current = c;
    } else if (c == current) {
      if (first < end) {
        *problem = Record(record) + " names sector " + std::to_string(first) +
                   " out of the order of its directory's sectors" + kRefused;
        return false;
      }
    } else {
      // The cluster must come later in the chain: the FAT is followed from the unit before.
      uint32_t at = current;
      for (uint64_t step = 0; at != c && step < mostClusters && IsHeapCluster(g, at); ++step)
        if (!ReadFatLink(v, at, &at, problem)) return false;
      if (at != c) {
        *problem = Record(record) + " names cluster " + std::to_string(c) + " after cluster " +
                   std::to_string(current) +
                   ", which the FAT does not link to it: they are not "
                   "one directory's chain, and the journal is refused whole";
        return false;
      }
      current = c;
    }
    end = first + record.unitSectors;
  }
  return true;
}

// What a FAT record's sectors say before the search: a subdirectory's first cluster begins with
// its dot entries in what the run found and in what it wrote, and a torn write cannot tear them
// apart, for they are the same bytes in both: on the volume now they must stand there too. A
// cluster that holds a file's data now (its directory deleted since, or a record that lies) is
// not written over. The parents that its ".." entries name are where the search looks for it.
bool CheckFatContents(CheckedVolume* v, const JournalRecord& record, const RecordSectors& sectors,
                      RecordFacts* facts, std::string* problem) {
  if (facts->key == v->rootKey) return true;
  const uint64_t unitBytes = uint64_t{record.unitSectors} * v->fat.sectorSize;
  if (!BeginsWithItsDotEntries(v->fat, sectors.now.data(), unitBytes, facts->key)) {
    *problem = Record(record) + " names cluster " + std::to_string(facts->key) + " (sector " +
               std::to_string(record.unitSector[0]) +
               "), which does not begin with the \".\" and \"..\" entries of a directory on the "
               "volume" +
               kRefused;
    return false;
  }
  CollectParent(*v, sectors.found.data(), unitBytes, &facts->parents);
  CollectParent(*v, sectors.now.data(), unitBytes, &facts->parents);
  v->pending[facts->key].insert(facts->parents.begin(), facts->parents.end());
  return true;
}

// The subdirectories that the entries of bytes (a FAT directory, or its leading part) name, each
// with its name as a listing shows it, into *named where they are not in it yet: every entry
// with the directory bit but the dot entries, whose first cluster lies in the heap.
void CollectFatSubdirectories(const FatGeometry& g, const uint8_t* bytes, size_t size,
                              std::map<uint32_t, std::string>* named) {
  std::vector<ListingEntry> entries;
  DecodeListingEntries(bytes, size, g.fat32, &entries);
  for (const ListingEntry& entry : entries)
    if (IsDirectoryEntry(entry) && !IsDotEntry(entry) && IsHeapCluster(g, entry.firstCluster))
      named->emplace(entry.firstCluster, WideToUtf8(entry.longName.c_str()));
}

// FAT's offer: the subdirectories that the bytes name, none read further.
bool OfferFat(CheckedVolume* v, Search* search, const uint8_t* bytes, size_t size, bool,
              const std::string& parent, std::string*) {
  std::map<uint32_t, std::string> named;
  CollectFatSubdirectories(v->fat, bytes, size, &named);
  for (const auto& [key, name] : named) NoteFound(search, key, parent, name, {});
  return true;
}

// Whether the directory at key is named by a parent that its ".." entries name, found already,
// as that parent stands on the volume now; a parent not found yet becomes a directory to find,
// through its own "..". *progress is set for anything new.
bool LookUpFatParents(CheckedVolume* v, uint32_t key, const std::set<uint32_t>& parents,
                      Search* search, bool* progress, std::string* problem) {
  const FatGeometry& g = v->fat;
  for (uint32_t parent : parents) {
    if (search->found.count(key) != 0) break;
    const auto at = search->found.find(parent);
    if (at == search->found.end()) {
      if (parent != key && v->pending.count(parent) == 0 && IsHeapCluster(g, parent) &&
          v->pending.size() < v->records + kMostAncestors) {
        std::vector<uint8_t> first(g.sectorSize);
        std::set<uint32_t> grandparents;
        if (!ReadChecked(v, ClusterSector(g, parent) * g.sectorSize, first.data(), first.size(),
                         problem))
          return false;
        CollectParent(*v, first.data(), first.size(), &grandparents);
        v->pending.emplace(parent, grandparents);
        *progress = true;
      }
      continue;
    }
    if (v->onVolume.count(parent) == 0) {
      std::vector<uint8_t> image;
      if (!ReadFatDirectoryNow(v, parent, &image, problem)) return false;
      CollectFatSubdirectories(g, image.data(), image.size(), &v->onVolume[parent]);
    }
    const std::map<uint32_t, std::string>& named = v->onVolume[parent];
    const auto it = named.find(key);
    if (it != named.end()) NoteFound(search, key, at->second.path, it->second, {});
  }
  if (search->found.count(key) != 0) *progress = true;
  return true;
}

// One round over the FAT directories not found yet: each looked up in its parents.
bool LookFurtherFat(CheckedVolume* v, Search* search, bool* more, std::string* problem) {
  *more = false;
  for (auto it = v->pending.begin(); it != v->pending.end(); ++it)
    if (search->found.count(it->first) == 0 &&
        !LookUpFatParents(v, it->first, it->second, search, more, problem))
      return false;
  return true;
}

// --- exFAT's part --------------------------------------------------------------------------

bool InHeap(const ExfatVolume& volume, uint32_t cluster) {
  return cluster >= 2 && uint64_t{cluster} < uint64_t{volume.clusterCount} + 2;
}

// The clusters of the directory at place as the volume describes it now: the root's FAT chain,
// or DataLength bytes from FirstCluster, contiguous for NoFatChain, else through the FAT. False
// (with *problem only when the volume cannot be read) when they loop, leave the heap, end early
// or run past the most a directory holds.
bool CheckedDirectoryClusters(CheckedVolume* v, const ExfatDirectoryPlace& place,
                              std::vector<uint32_t>* clusters, bool* readable,
                              std::string* problem) {
  const ExfatVolume& volume = v->ex;
  *readable = true;
  clusters->clear();
  uint64_t wanted = kExfatMostDirectoryBytes / volume.bytesPerCluster;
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
    if (!ReadFatLink(v, cluster, &next, problem)) {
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

// Reads the clusters, in their order, into *bytes; false with *problem.
bool ReadExfatClusters(CheckedVolume* v, const std::vector<uint32_t>& clusters,
                       std::vector<uint8_t>* bytes, std::string* problem) {
  const uint32_t clusterBytes = v->ex.bytesPerCluster;
  bytes->assign(clusters.size() * clusterBytes, 0);
  for (size_t i = 0; i < clusters.size(); ++i)
    if (!ReadChecked(v, ExfatClusterOffset(v->ex, clusters[i]), bytes->data() + i * clusterBytes,
                     clusterBytes, problem))
      return false;
  return true;
}

// The clusters that the allocation bitmap and the up-case table entries of the root (its bytes
// as the volume holds them now) name, contiguous from their first cluster and through the FAT.
bool CollectSystemClusters(CheckedVolume* v, std::string* problem) {
  const ExfatVolume& volume = v->ex;
  const std::vector<uint8_t>& root = v->rootNow;
  for (size_t at = 0; at + kExfatEntryBytes <= root.size(); at += kExfatEntryBytes) {
    const uint8_t* entry = root.data() + at;
    if (entry[0] == kExfatEndOfDirectory) break;
    if (entry[0] != kExfatBitmapType && entry[0] != kExfatUpcaseType) continue;
    const uint32_t first = Get32(entry + kExfatFirstClusterOffset);
    const uint64_t length = Get64(entry + kExfatDataLengthOffset);
    const uint64_t count = std::min<uint64_t>(
        (length + volume.bytesPerCluster - 1) / volume.bytesPerCluster, volume.clusterCount);
    for (uint64_t k = 0; k < count && InHeap(volume, static_cast<uint32_t>(first + k)); ++k)
      v->system.insert(static_cast<uint32_t>(first + k));
    uint32_t cluster = first;
    for (uint64_t k = 0; k < count && InHeap(volume, cluster); ++k) {
      v->system.insert(cluster);
      if (!ReadFatLink(v, cluster, &cluster, problem)) return false;
    }
  }
  return true;
}

// The root as the volume holds it now, and the clusters of the bitmap and the up-case table.
bool OpenExfat(const JournalContents&, const JournalVolume& volume, CheckedVolume* v,
               std::string* problem) {
  v->exfat = true;
  v->ex = volume.exfatVolume;
  v->rootKey = v->ex.rootCluster;
  v->fatStart = v->ex.fatOffset;
  v->fatSectorSize = v->ex.bytesPerSector;
  v->fatEntryBytes = 4;
  bool readable = true;
  if (!CheckedDirectoryClusters(v, ExfatRootPlace(v->ex), &v->rootClusters, &readable, problem)) {
    if (readable) *problem = "the root directory's FAT chain on the volume is not whole";
    return false;
  }
  return ReadExfatClusters(v, v->rootClusters, &v->rootNow, problem) &&
         CollectSystemClusters(v, problem);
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

// The shape of an exFAT record: units inside clusters of the heap, none of the bitmap's or the
// up-case table's, the first at the start of a cluster, each inside one cluster (whole clusters,
// or the sectors that a run changed). Fills facts->key and facts->clusters (each cluster once, in
// the order of the units); false with *problem.
bool CheckExfatShape(CheckedVolume* v, const JournalRecord& record, RecordFacts* facts,
                     std::string* problem) {
  const ExfatVolume& volume = v->ex;
  const uint32_t sectorSize = v->sectorSize;
  const uint64_t unitBytes = uint64_t{record.unitSectors} * sectorSize;
  if (unitBytes > volume.bytesPerCluster) {
    *problem = Record(record) + " names units of " + std::to_string(record.unitSectors) +
               " sectors, where a cluster has " +
               std::to_string(volume.bytesPerCluster / sectorSize) + kRefused;
    return false;
  }
  const uint64_t heap = uint64_t{volume.clusterHeapOffset} * volume.bytesPerSector;
  for (size_t u = 0; u < record.unitSector.size(); ++u) {
    const uint32_t first = record.unitSector[u];
    const uint64_t byte = uint64_t{first} * sectorSize;
    const uint64_t within = byte >= heap ? (byte - heap) % volume.bytesPerCluster : 0;
    const uint64_t cluster = byte >= heap ? (byte - heap) / volume.bytesPerCluster + 2 : 0;
    if (byte < heap || (u == 0 && within != 0) || cluster >= uint64_t{volume.clusterCount} + 2) {
      *problem = Record(record) + " names " + WhereExfatSectorLies(volume, byte) + kRefused;
      return false;
    }
    if (within + unitBytes > volume.bytesPerCluster) {
      *problem = Record(record) + " names sectors " + std::to_string(first) + " to " +
                 std::to_string(first + uint64_t{record.unitSectors} - 1) +
                 ", which run past the end of a cluster" + kRefused;
      return false;
    }
    const uint32_t c = static_cast<uint32_t>(cluster);
    if (v->system.count(c) != 0) {
      *problem = Record(record) + " names cluster " + std::to_string(c) + " (sector " +
                 std::to_string(first) +
                 "), which holds the allocation bitmap or the up-case table" + kRefused;
      return false;
    }
    if (facts->clusters.empty() || facts->clusters.back() != c) facts->clusters.push_back(c);
  }
  facts->key = facts->clusters.front();
  return true;
}

// The directories whose sets the bytes name, among those not found yet, each with its clusters
// as the volume describes them now; one whose clusters are not whole is passed over.
bool OfferExfat(CheckedVolume* v, Search* search, const uint8_t* bytes, size_t size, bool root,
                const std::string& parent, std::string* problem) {
  std::vector<ExfatEntrySet> sets;
  std::string why;
  ReadExfatEntrySets(bytes, size, root, &sets, &why);
  for (const ExfatEntrySet& set : sets) {
    if (!set.file || !set.directory || search->found.count(set.place.firstCluster) != 0 ||
        v->system.count(set.place.firstCluster) != 0)
      continue;
    std::vector<uint32_t> clusters;
    bool read = true;
    if (!CheckedDirectoryClusters(v, set.place, &clusters, &read, problem)) {
      if (!read) return false;
      continue;
    }
    NoteFound(search, set.place.firstCluster, parent, ShownName(set.name), std::move(clusters));
  }
  return true;
}

// The next directory found that the volume was not asked for yet, read and offered.
bool LookFurtherExfat(CheckedVolume* v, Search* search, bool* more, std::string* problem) {
  *more = v->nextToRead < search->order.size();
  if (!*more) return true;
  const FoundDirectory directory = search->found[search->order[v->nextToRead++]];
  std::vector<uint8_t> bytes;
  return ReadExfatClusters(v, directory.clusters, &bytes, problem) &&
         OfferExfat(v, search, bytes.data(), bytes.size(), false, directory.path, problem);
}

// --- The checks written once ---------------------------------------------------------------

// What each file system gives the checks.
struct FileSystemPart {
  // Takes the volume's layout and the root; false with *problem.
  bool (*open)(const JournalContents& journal, const JournalVolume& volume, CheckedVolume* v,
               std::string* problem);
  // Checks how a record's units fit the volume; fills the record's key (and clusters).
  bool (*shape)(CheckedVolume* v, const JournalRecord& record, RecordFacts* facts,
                std::string* problem);
  // Checks what a record's sectors hold before the search, where the file system asks it; null
  // where it asks nothing.
  bool (*contents)(CheckedVolume* v, const JournalRecord& record, const RecordSectors& sectors,
                   RecordFacts* facts, std::string* problem);
  // Notes the directories that the bytes of a directory found (at path parent; root: the root)
  // name as found; false with *problem only when the volume cannot be read.
  bool (*offer)(CheckedVolume* v, Search* search, const uint8_t* bytes, size_t size, bool root,
                const std::string& parent, std::string* problem);
  // Looks one step further on the volume for directories not found yet; *more is false when
  // there is nowhere left to look.
  bool (*lookFurther)(CheckedVolume* v, Search* search, bool* more, std::string* problem);
  // Of a record whose cluster the search did not find: "which ..."
  const char* unnamed;
};

// FAT looks for a directory from below, through the parents that ".." names, so that only the
// way up from the journal's directories is read; exFAT keeps no "..", and reads the directories
// found from the root down until every record's is found.
const FileSystemPart kFatPart = {OpenFat,          CheckFatShape,
                                 CheckFatContents, OfferFat,
                                 LookFurtherFat,   "no directory entry names as a directory"};
const FileSystemPart kExfatPart = {
    OpenExfat,  CheckExfatShape,  nullptr,
    OfferExfat, LookFurtherExfat, "no stream extension of a directory found from the root names"};

// Whether the journal's format keeps the check values of what its run wrote: false with
// *problem for an earlier one, unless forceChanged.
bool CheckJournalFormat(const JournalContents& journal, bool forceChanged, std::string* problem) {
  if (journal.version >= kJournalFirstCheckedVersion || forceChanged) return true;
  *problem = "this journal is of an earlier format (version " + std::to_string(journal.version) +
             "), which keeps no record of what its run wrote, so an undo could not tell a "
             "directory changed since the run (--force=changed plays it back all the same)";
  return false;
}

// Reads the contents of every record of the journal at journalPath and the sectors that it names
// as the volume holds them now, in the journal's order. False with *problem.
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

// Finds the directory of each record whose directory is found and not found before: checks that
// the record is a leading part of it, and offers what the record held and holds now to the search
// (a run cut off in the middle of a parent may have moved a child's entry between its clusters).
// Rounds until one places none.
bool PlaceRecords(const FileSystemPart& part, CheckedVolume* v, const JournalContents& journal,
                  const std::vector<RecordFacts>& facts, const std::vector<RecordSectors>& sectors,
                  Search* search, std::vector<std::string>* paths, size_t* unplaced,
                  std::string* problem) {
  for (bool progress = true; progress && *unplaced > 0;) {
    progress = false;
    for (size_t r = 0; r < facts.size(); ++r) {
      if (!(*paths)[r].empty()) continue;
      const auto it = search->found.find(facts[r].key);
      if (it == search->found.end()) continue;
      const std::vector<uint32_t>& mine = facts[r].clusters;
      const std::vector<uint32_t>& its = it->second.clusters;
      // The record's clusters are the directory's, in its order, from its first one.
      bool within = its.empty() || (!mine.empty() && mine.front() == its.front());
      for (size_t m = 0, i = 0; within && m < mine.size(); ++m, ++i) {
        while (i < its.size() && its[i] != mine[m]) ++i;
        within = i < its.size();
      }
      if (!within) {
        *problem = Record(journal.records[r]) + " names clusters that are not the " +
                   "leading clusters of the directory " + it->second.path +
                   " as the volume describes it; the journal is refused whole";
        return false;
      }
      (*paths)[r] = it->second.path;
      --*unplaced;
      progress = true;
      const bool root = facts[r].key == v->rootKey;
      const std::vector<uint8_t>& found = sectors[r].found;
      const std::vector<uint8_t>& now = sectors[r].now;
      if (!part.offer(v, search, found.data(), found.size(), root, (*paths)[r], problem) ||
          !part.offer(v, search, now.data(), now.size(), root, (*paths)[r], problem))
        return false;
    }
  }
  return true;
}

// Which directories lie where the records say: from the root down, each named by an entry of a
// directory found before it, in a record's contents (what the run found, or what it wrote as
// the volume holds it now) or on the volume now. *paths receives each record's directory; a
// record whose directory is not found so refuses the journal.
bool FindRecordDirectories(const FileSystemPart& part, CheckedVolume* v,
                           const JournalContents& journal, const std::vector<RecordFacts>& facts,
                           const std::vector<RecordSectors>& sectors,
                           std::vector<std::string>* paths, std::string* problem) {
  Search search;
  search.found[v->rootKey] = {"/", v->rootClusters};
  if (!part.offer(v, &search, v->rootNow.data(), v->rootNow.size(), true, "/", problem))
    return false;
  paths->assign(facts.size(), "");  // a directory's path is never empty: "" is not found yet
  size_t unplaced = facts.size();
  for (bool more = true; more;) {
    if (!PlaceRecords(part, v, journal, facts, sectors, &search, paths, &unplaced, problem))
      return false;
    if (unplaced == 0) break;
    if (!part.lookFurther(v, &search, &more, problem)) return false;
  }
  for (size_t r = 0; r < facts.size(); ++r) {
    if (!(*paths)[r].empty()) continue;
    *problem = Record(journal.records[r]) + " names cluster " + std::to_string(facts[r].key) +
               " (sector " + std::to_string(journal.records[r].unitSector[0]) + "), which " +
               part.unnamed + kRefused;
    return false;
  }
  return true;
}

// Where a record's sectors hold neither what the run found there nor what it wrote: for each
// record, whether one does, and the first. A sector that two records name (directories whose
// clusters run together) may hold what either found or wrote.
void FindChangedSectors(const JournalContents& journal, const std::vector<RecordSectors>& records,
                        std::vector<bool>* changedAt, std::vector<uint64_t>* firstChanged) {
  const uint32_t sectorSize = journal.sectorSize;
  const bool checksKept = journal.version >= kJournalFirstCheckedVersion;
  std::map<uint64_t, std::set<uint64_t>> shared;  // sector: the CRC-64s it may hold
  {
    std::map<uint64_t, int> named;
    for (const JournalRecord& record : journal.records)
      for (uint32_t first : record.unitSector)
        for (uint32_t k = 0; k < record.unitSectors; ++k) ++named[uint64_t{first} + k];
    for (const auto& [sector, count] : named)
      if (count > 1) shared[sector];
  }
  changedAt->assign(journal.records.size(), false);
  firstChanged->assign(journal.records.size(), 0);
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
      if (!asFound && !asWritten && !(*changedAt)[r]) {
        (*changedAt)[r] = true;
        (*firstChanged)[r] = sector;
      }
    }
  }
  for (size_t r = 0; r < journal.records.size(); ++r) {
    const JournalRecord& record = journal.records[r];
    for (size_t u = 0; u < record.unitSector.size() && !(*changedAt)[r]; ++u)
      for (uint32_t k = 0; k < record.unitSectors; ++k) {
        const uint64_t sector = uint64_t{record.unitSector[u]} + k;
        const auto share = shared.find(sector);
        if (share == shared.end() || share->second.count(sharedNow[sector]) != 0) continue;
        (*changedAt)[r] = true;
        (*firstChanged)[r] = sector;
        break;
      }
  }
}

// Whether every sector of every record holds what the run found there or what it wrote, and
// sector 0 the journal's copy or the run's zeros (these only when the journal has a record);
// paths gives each record's directory for the message. With forceChanged a change is no refusal,
// and *overridden receives the line that says what was lifted (empty when nothing was).
bool CheckJournalChanges(const JournalContents& journal, DeviceHandle device,
                         const std::vector<RecordSectors>& records,
                         const std::vector<std::string>& paths, bool forceChanged,
                         std::string* overridden, std::string* problem) {
  overridden->clear();
  const uint32_t sectorSize = journal.sectorSize;
  const bool checksKept = journal.version >= kJournalFirstCheckedVersion;
  std::vector<bool> changedAt;
  std::vector<uint64_t> firstChanged;
  FindChangedSectors(journal, records, &changedAt, &firstChanged);

  // Sector 0 holds the journal's copy, or the zeros that the run's guard writes over it while a
  // directory is written (the first record is on stable storage before that).
  std::vector<uint8_t> sector0(sectorSize);
  if (!ReadVolumeSectors(device, sectorSize, 0, 1, sector0.data(), problem)) return false;
  const bool sector0Kept = SameSectorZeroButDirtyBits(journal, sector0) ||
                           (AllZero(sector0) && !journal.records.empty());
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

}  // namespace

bool IsExfatJournal(const JournalContents& journal) {
  return journal.sector0.size() >= kExfatBootSectorBytes &&
         LooksLikeExfatBootSector(journal.sector0.data());
}

bool SameSectorZeroButDirtyBits(const JournalContents& journal, const std::vector<uint8_t>& now) {
  if (now.size() != journal.sector0.size()) return false;
  size_t offset = 0, bytes = 0;
  uint8_t mask = 0;
  DirtyBitsOf(journal, &offset, &bytes, &mask);
  for (size_t i = 0; i < now.size(); ++i) {
    const uint8_t ignored = i >= offset && i < offset + bytes ? mask : 0;
    if ((now[i] & ~ignored) != (journal.sector0[i] & ~ignored)) return false;
  }
  return true;
}

bool MarkedNotCleanlyUnmounted(const JournalContents& journal, DeviceHandle device) {
  std::vector<uint8_t> sector0(journal.sectorSize);
  if (sector0.size() < kBootSectorBytes || !ReadVolumeAt(device, 0, sector0.data(), sector0.size()))
    return false;
  if (IsExfatJournal(journal))
    return LooksLikeExfatBootSector(sector0.data()) &&
           (Get16(sector0.data() + kExfatVolumeFlagsOffset) & kExfatVolumeDirty) != 0;
  const BootSector now = ClassifyBootSector(sector0.data());
  if (!SameVolume(now, journal.boot)) return false;
  if (BootSectorMarkedDirty(sector0.data(), now)) return true;
  uint8_t entry[8] = {};
  const uint64_t fatStart = uint64_t{now.reservedSectors} * journal.sectorSize;
  if (!ReadVolumeAt(device, fatStart, entry, sizeof entry)) return false;
  return !FatMarkedClean(entry, now);
}

bool CheckJournalIdentity(const JournalContents& journal, DeviceHandle device,
                          JournalVolume* volume, std::string* problem, std::string* note) {
  note->clear();
  *volume = JournalVolume{};
  volume->exfat = IsExfatJournal(journal);
  uint64_t bytes = 0;
  std::vector<uint8_t> region;
  if (volume->exfat) {
    return MeasureExfatVolume(journal, device, &bytes, &region, problem) &&
           SizeIsTheJournals(journal, bytes, problem) &&
           ExfatRegionIsTheJournals(journal, bytes, &region, &volume->exfatVolume, problem, note);
  }
  return MeasureFatVolume(journal, device, &bytes, problem) &&
         SizeIsTheJournals(journal, bytes, problem) &&
         FatSectorZeroIsTheJournals(journal, device, problem, note);
}

bool VolumeHoldsWhatTheRunFound(const std::string& journalPath, const JournalContents& journal,
                                DeviceHandle device) {
  std::vector<RecordSectors> sectors;
  std::string ignored;
  if (!ReadJournalRecordsNow(journalPath, journal, device, &sectors, &ignored)) return false;
  for (const RecordSectors& record : sectors)
    if (record.now != record.found) return false;
  std::vector<uint8_t> sector0(journal.sectorSize);
  return ReadVolumeSectors(device, journal.sectorSize, 0, 1, sector0.data(), &ignored) &&
         SameSectorZeroButDirtyBits(journal, sector0);
}

bool CheckJournalAgainstVolume(const std::string& journalPath, const JournalContents& journal,
                               const JournalVolume& volume, DeviceHandle device, bool forceChanged,
                               std::string* overridden, std::string* problem) {
  overridden->clear();
  if (!CheckJournalFormat(journal, forceChanged, problem)) return false;
  const FileSystemPart& part = volume.exfat ? kExfatPart : kFatPart;
  CheckedVolume v;
  v.device = device;
  v.sectorSize = journal.sectorSize;
  v.records = journal.records.size();
  if (!part.open(journal, volume, &v, problem)) return false;
  std::vector<RecordFacts> facts(journal.records.size());
  for (size_t r = 0; r < journal.records.size(); ++r)
    if (!part.shape(&v, journal.records[r], &facts[r], problem)) return false;
  std::vector<RecordSectors> sectors;
  if (!ReadJournalRecordsNow(journalPath, journal, device, &sectors, problem)) return false;
  for (size_t r = 0; part.contents != nullptr && r < journal.records.size(); ++r)
    if (!part.contents(&v, journal.records[r], sectors[r], &facts[r], problem)) return false;
  std::vector<std::string> paths;
  return FindRecordDirectories(part, &v, journal, facts, sectors, &paths, problem) &&
         CheckJournalChanges(journal, device, sectors, paths, forceChanged, overridden, problem);
}
