// Stands in for the Windows directory listing over the volume registered for a drive: a pattern
// such as E:\MUSIC\ALBUM~1\* is answered from the volume itself by the stand-in's own FAT reader,
// as the file system driver would answer it. Each path component is found by its long or its
// short name without regard to letter case; the listing gives the directory's entries in
// on-disk order, "." and ".." included in a subdirectory. Every find-first reads the volume
// afresh (a search may begin where the last one in the same directory ended: see DirectoryHint);
// nothing is ever written.
//
// Error codes, as Windows numbers them:
//   2 the directory holds no entry to list, 3 path not found (no volume registered for the
//   drive, a component that names no directory, a malformed pattern), 6 invalid handle,
//   18 no more entries, 27 the volume ends before a sector that is read, 30 read fault,
//   87 a pattern whose last component is another than "*" or "*.*",
//   1005 no FAT12, FAT16 or FAT32 boot sector, 1392 a directory chain that is damaged.
#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/fat_listing.h"
#include "platform/posix/faults.h"
#include "platform/posix/posix_layer.h"

namespace {

struct OpenListing {
  std::vector<ListingEntry> entries;
  size_t next = 0;
};

std::map<FindHandle, OpenListing>& Listings() {
  static std::map<FindHandle, OpenListing> listings;
  return listings;
}
FindHandle lastHandle = 0;

// Splits a pattern X:\A\B\* into the directory components and the last one. As Windows reads a
// path, empty components are passed over, "." stays where it is and ".." goes up one level.
bool SplitPattern(const char16_t* pattern, std::vector<std::u16string>* components,
                  std::u16string* last) {
  if (pattern[0] == 0 || pattern[1] != u':' || pattern[2] != u'\\') return false;
  std::vector<std::u16string> parts;
  std::u16string part;
  for (const char16_t* p = pattern + 3;; ++p) {
    if (*p == u'\\' || *p == 0) {
      if (*p == 0) {
        *last = part;
        break;
      }
      if (part == u"..") {
        if (!parts.empty()) parts.pop_back();
      } else if (!part.empty() && part != u".") {
        parts.push_back(part);
      }
      part.clear();
    } else {
      part.push_back(*p);
    }
  }
  *components = parts;
  return true;
}

// Where the last search for a component ended in each directory, so that the next search there
// begins at the entry it took and not at the directory's start. The directory list searches the
// subdirectories of a parent one after the other in on-disk order, and the ancestors of a
// directory again for each directory below it: from the hint each search reads about one
// cluster of the parent, not everything in front of the entry it looks for.
//
// A hint holds no entry, name or byte of the directory, only a place that the next search
// verifies (it walks the chain to the place afresh through the FAT and reads the directory
// afresh from there), and one bit from the directory's last whole listing: whether it found a
// name of two entries. Such a directory, which only a damaged volume has, is always searched
// from its start, as a search from the place could take the second entry of the name where a
// search from the start takes the first. A search from the place that does not find the name,
// or fails, searches the whole directory again, so that a name not there, a failed read and
// damage are only ever the answers of a search from the start.
//
// What stands in front of the place is taken to be as the reads of this process found it: a
// registered volume is written only through this layer while the program runs (the Linux entry
// refuses a mounted one), and every write, like every registration or forgetting of volumes,
// moves VolumeChanges(), which forgets all hints.
struct DirectoryHint {
  bool placed = false;  // place holds where the last search found its entry
  DirectoryPlace place;
  bool namesDistinct = false;  // the last whole listing found no name of two entries
};

using HintKey = std::pair<char16_t, uint32_t>;  // drive letter in upper case, first cluster

// The hints, emptied first when a volume was written, registered or forgotten since they were
// taken.
std::map<HintKey, DirectoryHint>& Hints() {
  static std::map<HintKey, DirectoryHint> hints;
  static uint64_t takenAt = 0;
  if (takenAt != VolumeChanges()) {
    hints.clear();
    takenAt = VolumeChanges();
  }
  return hints;
}

char16_t DriveLetter(char16_t c) { return c >= u'a' && c <= u'z' ? c - u'a' + u'A' : c; }

// Searches the directory that begins at cluster for component as ReadListingDirectory does,
// from the directory's hint where it has one that may be followed.
bool SearchComponent(char16_t letter, const ListingVolume& volume, uint32_t cluster,
                     const std::u16string& component, std::vector<ListingEntry>* entries,
                     uint32_t* code) {
  DirectoryHint& hint = Hints()[{letter, ListingDirectoryKey(volume, cluster)}];
  DirectoryPlace place;
  if (hint.placed && hint.namesDistinct &&
      SearchListingDirectoryFrom(volume, cluster, hint.place, component, entries, &place)) {
    hint.place = place;
    return true;
  }
  hint.placed = false;
  if (!ReadListingDirectory(volume, cluster, &component, entries, code, &place)) return false;
  if (!entries->empty()) {
    hint.placed = true;
    hint.place = place;
  }
  return true;
}

// Reads the directory that begins at cluster whole, and keeps in its hint whether a name finds
// two of its entries. Only a directory with a subdirectory gets a hint of its own: searches
// take a path through no other.
bool ListDirectory(char16_t letter, const ListingVolume& volume, uint32_t cluster,
                   std::vector<ListingEntry>* entries, uint32_t* code) {
  const bool read = ReadListingDirectory(volume, cluster, nullptr, entries, code);
  bool hasSubdirectory = false;
  for (const ListingEntry& entry : *entries) {
    if ((entry.attributes & kFindAttributeDirectory) != 0 && entry.storedName != u"." &&
        entry.storedName != u"..") {
      hasSubdirectory = true;
      break;
    }
  }
  const HintKey key{letter, ListingDirectoryKey(volume, cluster)};
  if (read && hasSubdirectory) {
    Hints()[key].namesDistinct = NamesAreDistinct(*entries);
  } else {
    auto it = Hints().find(key);
    if (it != Hints().end()) it->second.namesDistinct = false;
  }
  return read;
}

// Reads the directory that the components name, from the root down. False with *code when the
// volume cannot be read or a component names no directory.
// The directory that the last listing that failed could not read (LastUnlistedDirectory).
uint32_t unlistedDirectory = kNoUnlistedDirectory;

bool ReadNamedDirectory(char16_t letter, const ListingVolume& volume,
                        const std::vector<std::u16string>& components,
                        std::vector<ListingEntry>* entries, uint32_t* code) {
  unlistedDirectory = kNoUnlistedDirectory;
  uint32_t cluster = 0;
  for (const std::u16string& component : components) {
    if (!SearchComponent(letter, volume, cluster, component, entries, code)) return false;
    if (entries->empty() || ((*entries)[0].attributes & kFindAttributeDirectory) == 0) {
      *code = kErrorPathNotFound;
      return false;
    }
    cluster = (*entries)[0].firstCluster;
    if (cluster == 0) {
      *code = kErrorFileCorrupt;  // only ".." may name the root by cluster 0
      return false;
    }
  }
  if (ListDirectory(letter, volume, cluster, entries, code)) return true;
  unlistedDirectory = cluster;
  return false;
}

void FillRecord(const ListingEntry& entry, FindRecord* record) {
  record->attributes = entry.attributes;
  size_t n = 0;
  for (; n < entry.longName.size() && n + 1 < kFindLongNameCapacity; ++n)
    record->longName[n] = entry.longName[n];
  record->longName[n] = 0;
  n = 0;
  for (; n < entry.shortName.size() && n + 1 < kFindShortNameCapacity; ++n)
    record->shortName[n] = entry.shortName[n];
  record->shortName[n] = 0;
}

// Fails a call of kind with code: sets the last error and records the failed call.
bool Fail(LayerCall kind, uint32_t code) {
  SetLastErrorCode(code);
  TraceCall(kind, 0, 0, true);
  return false;
}

FindHandle FailFind(uint32_t code) {
  Fail(LayerCall::FindFirst, code);
  return kInvalidFind;
}

}  // namespace

FindHandle FindFirstEntry(const char16_t* pattern, FindRecord* record) {
  uint32_t code = 0;
  unlistedDirectory = kNoUnlistedDirectory;
  if (FaultHit(LayerCall::FindFirst, &code)) return FailFind(code);
  std::vector<std::u16string> components;
  std::u16string last;
  if (!SplitPattern(pattern, &components, &last)) return FailFind(kErrorPathNotFound);
  if (last != u"*" && last != u"*.*") return FailFind(kErrorInvalidParameter);
  const RegisteredDrive* drive = RegisteredVolume(pattern[0]);
  if (drive == nullptr) return FailFind(kErrorPathNotFound);

  ListingVolume volume;
  if (!OpenListingVolume(*drive, &volume, &code)) return FailFind(code);
  OpenListing listing;
  const bool read =
      ReadNamedDirectory(DriveLetter(pattern[0]), volume, components, &listing.entries, &code);
  CloseListingVolume(&volume);
  if (!read) return FailFind(code);
  if (listing.entries.empty()) return FailFind(kErrorFileNotFound);

  FillRecord(listing.entries[0], record);
  listing.next = 1;
  const FindHandle handle = ++lastHandle;
  Listings()[handle] = std::move(listing);
  TraceCall(LayerCall::FindFirst, 0, 0, false);
  return handle;
}

bool FindNextEntry(FindHandle find, FindRecord* record) {
  uint32_t code = 0;
  if (FaultHit(LayerCall::FindNext, &code)) return Fail(LayerCall::FindNext, code);
  auto it = Listings().find(find);
  if (it == Listings().end()) return Fail(LayerCall::FindNext, kErrorInvalidHandle);
  if (it->second.next >= it->second.entries.size())
    return Fail(LayerCall::FindNext, kErrorNoMoreFiles);
  FillRecord(it->second.entries[it->second.next++], record);
  TraceCall(LayerCall::FindNext, 0, 0, false);
  return true;
}

void FindEnd(FindHandle find) { Listings().erase(find); }

void ForgetListingHints() { Hints().clear(); }

uint32_t LastUnlistedDirectory() { return unlistedDirectory; }
