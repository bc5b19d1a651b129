// The FAT side of the file-system interface, over the stand-in's reader: a listing's entries and
// the words of a read that failed; DIRECTORY's components matched by long or 8.3 name, then
// without regard to case (simple case folding); and the look for the marks of a volume that
// needs a check, which walks the directory tree from the root, each directory's chain through
// the first FAT, and compares every FAT sector that holds a link of a chain with the same sector
// of each other copy.
#include "fs/fat/fat_fs.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <utility>

#include "collation/collation.h"
#include "linux/report/name_text.h"
#include "ondisk/boot_sector.h"
#include "ondisk/bytes.h"
#include "platform/platform.h"

namespace {

// --- Entries -----------------------------------------------------------------------------------

// Why a read of the listing failed, in words.
std::string Reason(uint32_t code) {
  switch (code) {
    case kErrorUnrecognizedVolume:
      return "holds no FAT12, FAT16 or FAT32 file system";
    case kErrorFileCorrupt:
      return "has a damaged cluster chain";
    case kErrorSectorNotFound:
      return "reaches past the end of the volume";
    default:
      return "cannot be read (error " + std::to_string(code) + ")";
  }
}

// "." and "..", by the names that the listing and DIRECTORY's search know them by.
bool IsDotEntry(const ListingEntry& entry) {
  return entry.longName == u"." || entry.longName == u"..";
}
bool IsStoredDotEntry(const ListingEntry& entry) {
  return entry.storedName == u"." || entry.storedName == u"..";
}

FsEntry Entry(const ListingVolume& volume, ListingEntry&& listed) {
  FsEntry entry;
  entry.name = std::move(listed.longName);
  entry.shortName = std::move(listed.shortName);
  entry.storedName = std::move(listed.storedName);
  entry.folder = (listed.attributes & kFindAttributeDirectory) != 0;
  entry.child.cluster = listed.firstCluster;
  entry.child.namesUnit = true;
  entry.child.unit = ListingDirectoryKey(volume, listed.firstCluster);
  if (!entry.folder) {
    entry.file.firstCluster = listed.firstCluster;
    entry.file.size = listed.size;
    entry.file.validLength = listed.size;
  }
  return entry;
}

// --- Names -------------------------------------------------------------------------------------

std::u16string Folded(const std::u16string& name) {
  std::u16string folded(name.size(), u'\0');
  const uint32_t n = FoldCase(name.data(), static_cast<uint32_t>(name.size()), folded.data(),
                              static_cast<uint32_t>(folded.size()));
  folded.resize(n);
  return folded;
}

// The 8.3 name as a listing shows it: "NAME.EXT" beside a long name, else the name it shows.
const std::u16string& ShortShown(const ListingEntry& entry) {
  return entry.shortName.empty() ? entry.longName : entry.shortName;
}

// The entries that component names, by the first of the three rules that finds any.
std::vector<const ListingEntry*> Named(const std::vector<ListingEntry>& entries,
                                       const std::u16string& component) {
  std::vector<const ListingEntry*> found;
  for (const ListingEntry& e : entries)
    if (e.longName == component) found.push_back(&e);
  if (!found.empty()) return found;
  for (const ListingEntry& e : entries)
    if (ShortShown(e) == component) found.push_back(&e);
  if (!found.empty()) return found;
  const std::u16string wanted = Folded(component);
  for (const ListingEntry& e : entries)
    if (Folded(e.longName) == wanted || Folded(ShortShown(e)) == wanted ||
        Folded(e.storedName) == wanted)
      found.push_back(&e);
  return found;
}

// True when the stand-in, which finds a path's short names without regard to case, takes the
// name of entry to entry and to no other entry of the directory.
bool NamesOnlyItself(const std::vector<ListingEntry>& entries, const ListingEntry& entry) {
  const std::u16string name = Folded(ShortShown(entry));
  for (const ListingEntry& e : entries) {
    if (&e == &entry) continue;
    if (Folded(e.longName) == name || Folded(ShortShown(e)) == name) return false;
  }
  return true;
}

// --- The marks of a volume that needs a check --------------------------------------------------

constexpr unsigned kSignatureOffset = 510;  // 0x55, 0xAA
constexpr unsigned kFat32FlagsOffset = 40;  // 16-bit, FAT32: bit 7 set when only one FAT is kept
constexpr uint16_t kFat32NoMirroring = 0x80;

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
// *sectors (both sectors of a FAT12 entry that straddles two). A damaged chain ends the walk
// where it breaks: the run reports it.
bool NoteChain(FatSectors* fat, uint32_t first, std::set<uint64_t>* sectors) {
  const ListingVolume& v = *fat->volume;
  const uint32_t entryBytes = FatEntryBytes(v.fatBits);
  uint32_t cluster = first;
  for (uint32_t steps = 0; cluster >= 2 && cluster <= v.lastCluster && steps <= v.maxDirClusters;
       ++steps) {
    const uint64_t at = FatEntryOffset(v.fatBits, cluster);
    if (at + entryBytes > v.fatBytes) break;
    uint8_t entry[4] = {};
    for (uint32_t i = 0; i < entryBytes; ++i) {
      const uint64_t index = (at + i) / fat->sectorSize;
      sectors->insert(index);
      const uint8_t* sector = fat->Sector(index);
      if (sector == nullptr) return false;
      entry[i] = sector[(at + i) % fat->sectorSize];
    }
    cluster = FatEntryValue(v.fatBits, cluster, entry);
  }
  return true;
}

// The first cluster and path of a directory of the tree (cluster 0 for the root, as the listing
// names it).
struct Directory {
  uint32_t firstCluster;
  std::string path;
};

// The first FAT sector whose copies differ and that links a directory's chain, with that
// directory's path, the tree walked parents before children (a directory met twice, a loop, is
// walked once). False with *problem when the FAT cannot be read.
bool FindCopiesAtOdds(const ListingVolume& volume, const BootSector& parsed, FatSectors* fat,
                      std::string* finding, std::string* problem) {
  std::vector<Directory> tree = {{0, "/"}};
  std::set<uint32_t> seen;
  std::map<uint64_t, std::string> linkedBy;  // FAT sector -> the first directory linked there
  uint32_t code = 0;
  for (size_t i = 0; i < tree.size(); ++i) {
    const Directory directory = tree[i];
    const uint32_t key = ListingDirectoryKey(volume, directory.firstCluster);
    if (!seen.insert(key).second) continue;
    std::set<uint64_t> sectors;
    if (!NoteChain(fat, key, &sectors)) {
      *problem = "cannot read the FAT";
      return false;
    }
    for (uint64_t s : sectors) linkedBy.emplace(s, directory.path);
    std::vector<ListingEntry> entries;
    if (!ReadListingFolders(volume, directory.firstCluster, &entries, &code)) continue;
    for (const ListingEntry& e : entries) {
      if ((e.attributes & kFindAttributeDirectory) == 0 || e.attributes == 0x80 ||
          e.firstCluster < 2 || IsDotEntry(e))
        continue;
      const std::string name = WideToUtf8(e.longName.c_str());
      tree.push_back({e.firstCluster, directory.path + (directory.path == "/" ? "" : "/") + name});
    }
  }
  std::vector<uint8_t> copy(parsed.bytesPerSector);
  for (const auto& [index, path] : linkedBy) {
    const uint8_t* mine = fat->Sector(index);
    if (mine == nullptr) {
      *problem = "cannot read the FAT";
      return false;
    }
    for (uint32_t n = 1; n < parsed.fatCount; ++n) {
      const uint64_t at =
          volume.fatOffset + (uint64_t{n} * parsed.sectorsPerFat + index) * parsed.bytesPerSector;
      if (!ReadVolumeAt(volume.device, at, copy.data(), copy.size())) {
        *problem = "cannot read FAT " + std::to_string(n + 1);
        return false;
      }
      if (memcmp(mine, copy.data(), copy.size()) != 0) {
        *finding = "its FAT copies differ in sector " + std::to_string(index) +
                   " of the FAT, which links the chain of the directory " + path;
        return true;
      }
    }
  }
  return true;
}

// The words of the first mark found, or none. False with *problem when a read fails.
bool FindUncleanMark(const ListingVolume& volume, std::string* finding, std::string* problem) {
  uint8_t boot[kBootSectorBytes];
  if (!ReadVolumeAt(volume.device, 0, boot, sizeof boot)) {
    *problem = "cannot read sector 0";
    return false;
  }
  const BootSector parsed = ClassifyBootSector(boot);
  if (!parsed.IsFat() || uint64_t{parsed.totalSectors} * parsed.bytesPerSector > volume.device.size)
    return true;
  if (boot[kSignatureOffset] != 0x55 || boot[kSignatureOffset + 1] != 0xAA) {
    *finding = "its boot sector lacks the signature 0x55 0xAA at byte 510";
    return true;
  }
  if (BootSectorMarkedDirty(boot, parsed)) {
    *finding = "its boot sector is marked dirty";
    return true;
  }
  FatSectors fat{&volume, parsed.bytesPerSector, {}};
  const uint8_t* first = fat.Sector(0);
  if (first == nullptr) {
    *problem = "cannot read the FAT";
    return false;
  }
  if (!FatMarkedClean(first, parsed)) {
    *finding = "the clean-shutdown bit of its FAT is cleared";
    return true;
  }
  if (parsed.fatCount < 2 ||
      (parsed.IsFat32() && (Get16(boot + kFat32FlagsOffset) & kFat32NoMirroring) != 0))
    return true;  // one FAT in use: no copy to disagree with
  return FindCopiesAtOdds(volume, parsed, &fat, finding, problem);
}

}  // namespace

bool OpenFatSide(const RegisteredDrive& drive, const std::string& name, FsVolume* volume,
                 std::string* problem) {
  *volume = FsVolume{};
  volume->kind = FsKind::Fat;
  volume->name = name;
  volume->drive = &drive;
  uint32_t code = 0;
  if (OpenListingVolume(drive, &volume->fat, &code)) return true;
  *problem = drive.path + " " + Reason(code);
  return false;
}

void CloseFatSide(FsVolume* volume) { CloseListingVolume(&volume->fat); }

FsDescription DescribeFatSide(const FsVolume& volume) {
  FsDescription description;
  description.kind = volume.fat.isFat32 ? "FAT32" : volume.fat.fatBits == 12 ? "FAT12" : "FAT16";
  description.shortNames = true;
  description.checkCommand = "fsck.fat -a";
  description.bytesPerUnit = volume.fat.bytesPerCluster;
  description.units = volume.fat.lastCluster >= 2 ? volume.fat.lastCluster - 1 : 0;
  return description;
}

bool JudgeFatSide(const FsVolume& volume, std::vector<FsFinding>* findings, std::string* problem) {
  findings->clear();
  std::string finding, why;
  if (!FindUncleanMark(volume.fat, &finding, &why)) {
    *problem = volume.name + ": " + why;
    return false;
  }
  if (finding.empty()) return true;
  const bool unmounted = finding.find("dirty") != std::string::npos ||
                         finding.find("clean-shutdown") != std::string::npos;
  FsFinding found;
  found.words = volume.name + (unmounted ? " was not cleanly unmounted (" : " needs a check (") +
                finding + ")";
  found.force = "dirty";
  found.mountsMark = unmounted;
  findings->push_back(found);
  return true;
}

FsPlace FatRootPlace(const FsVolume& volume) {
  FsPlace place;
  place.namesUnit = true;
  place.unit = ListingDirectoryKey(volume.fat, 0);
  return place;
}

bool FatLink(const FsVolume& volume, uint32_t cluster, FsChainCache* cache, uint32_t* next) {
  constexpr uint64_t kBlockBytes = uint64_t{64} << 10;
  const ListingVolume& v = volume.fat;
  const uint32_t entryBytes = FatEntryBytes(v.fatBits);
  const uint64_t at = FatEntryOffset(v.fatBits, cluster);
  if (at + entryBytes > v.fatBytes) return false;
  // Byte by byte through the blocks: a FAT12 entry may straddle two of them.
  uint8_t entry[4] = {};
  for (uint32_t i = 0; i < entryBytes; ++i) {
    const uint64_t block = (at + i) / kBlockBytes;
    auto found = cache->fatBlocks.find(block);
    if (found == cache->fatBlocks.end()) {
      std::vector<uint8_t> bytes(std::min(kBlockBytes, v.fatBytes - block * kBlockBytes));
      if (!ReadVolumeAt(v.device, v.fatOffset + block * kBlockBytes, bytes.data(), bytes.size()))
        return false;
      found = cache->fatBlocks.emplace(block, std::move(bytes)).first;
    }
    entry[i] = found->second[(at + i) % kBlockBytes];
  }
  *next = FatEntryValue(v.fatBits, cluster, entry);
  return true;
}

bool FatClaimedUnits(const FsVolume& volume, const FsPlace& place, FsChainCache* cache,
                     std::vector<uint32_t>* units, std::string* problem) {
  const ListingVolume& v = volume.fat;
  uint32_t cluster = place.cluster;
  for (uint32_t links = 0; cluster >= 2 && cluster <= v.lastCluster && links < v.lastCluster;
       ++links) {
    units->push_back(cluster);
    const uint64_t at = FatEntryOffset(v.fatBits, cluster);
    if (at + FatEntryBytes(v.fatBits) > v.fatBytes) break;
    if (!FatLink(volume, cluster, cache, &cluster)) {
      *problem = volume.name + ": cannot read the FAT";
      return false;
    }
  }
  return true;
}

bool ReadFatDirectory(const FsVolume& volume, const FsPlace& place, FsDirectoryRead* read,
                      std::string* problem, bool fileNames) {
  *read = FsDirectoryRead{};
  std::vector<ListingEntry> entries;
  uint32_t code = 0;
  if (!(fileNames ? ReadListingDirectory(volume.fat, place.cluster, nullptr, &entries, &code)
                  : ReadListingUnits(volume.fat, place.cluster, &entries, &code))) {
    *problem = Reason(code);
    return false;
  }
  read->loaded = true;
  read->entries.reserve(entries.size());
  for (ListingEntry& listed : entries)
    if (!IsStoredDotEntry(listed)) read->entries.push_back(Entry(volume.fat, std::move(listed)));
  return true;
}

bool LookUpFatName(const FsVolume& volume, const std::u16string& path, const FsPlace& place,
                   const std::u16string& component, FsEntry* found, std::string* problem) {
  const std::string shown = ShownName(FsChildPath(path, component));
  if (component == u"." || component == u"..") {
    *problem = "DIRECTORY " + shown + ": '.' and '..' name no directory here; not found";
    return false;
  }
  std::vector<ListingEntry> entries;
  uint32_t code = 0;
  if (!ReadListingDirectory(volume.fat, place.cluster, nullptr, &entries, &code)) {
    *problem = "DIRECTORY " + shown + ": " + ShownName(path) + " cannot be read (error " +
               std::to_string(code) + ")";
    return false;
  }
  std::vector<ListingEntry> named;
  for (const ListingEntry& e : entries)
    if (!IsDotEntry(e)) named.push_back(e);
  const std::vector<const ListingEntry*> matches = Named(named, component);
  if (matches.empty()) {
    *problem = "no directory " + shown + " on the volume; not found";
    return false;
  }
  if (matches.size() > 1) {
    std::string names;
    for (const ListingEntry* e : matches)
      names += (names.empty() ? "\"" : ", \"") + ShownName(e->longName) + "\"";
    *problem = "DIRECTORY " + shown + " names " + std::to_string(matches.size()) +
               " entries: " + names + "; name one of them exactly";
    return false;
  }
  const ListingEntry& entry = *matches[0];
  const std::u16string childPath = FsChildPath(path, entry.longName);
  if ((entry.attributes & kFindAttributeDirectory) == 0 || entry.firstCluster == 0) {
    *problem = ShownName(childPath) + " is not a directory";
    return false;
  }
  if (!NamesOnlyItself(named, entry)) {
    *problem = "DIRECTORY " + ShownName(childPath) + ": its short name " +
               ShownName(ShortShown(entry)) +
               " is also another entry's name in that directory, so the run cannot tell them "
               "apart";
    return false;
  }
  *found = Entry(volume.fat, ListingEntry(entry));
  return true;
}
