// The Linux --list: every directory of a tree as a player meets it, its entries in the order they
// stand on disk, read by the stand-in's own FAT reader. Read-only; the sorter takes no part.
#include "linux/tree_listing.h"

#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/fat_listing.h"
#include "platform/posix/posix_layer.h"

namespace {

constexpr size_t kShortNameColumn = 12;  // "NAME.EXT" takes at most 12 characters

std::string Utf8(const std::u16string& text) { return WideToUtf8(text.c_str()); }

// Why a read of the listing failed, in words.
std::string Reason(uint32_t code) {
  switch (code) {
    case kErrorUnrecognizedVolume:
      return "holds no FAT16 or FAT32 file system";
    case kErrorFileCorrupt:
      return "has a damaged cluster chain";
    case kErrorSectorNotFound:
      return "reaches past the end of the volume";
    default:
      return "cannot be read (error " + std::to_string(code) + ")";
  }
}

bool IsDotEntry(const ListingEntry& entry) {
  return entry.storedName == u"." || entry.storedName == u"..";
}

bool IsDirectory(const ListingEntry& entry) {
  return (entry.attributes & kFindAttributeDirectory) != 0;
}

// One entry: its short name as stored, <DIR>, its long name; no blanks at the end.
std::string EntryLine(const ListingEntry& entry) {
  std::u16string line = entry.storedName;
  if (line.size() < kShortNameColumn) line.append(kShortNameColumn - line.size(), u' ');
  line += IsDirectory(entry) ? u" <DIR>" : u"      ";
  if (!entry.shortName.empty()) line += u"  " + entry.longName;
  while (!line.empty() && line.back() == u' ') line.pop_back();
  return Utf8(line) + "\n";
}

struct PendingDirectory {
  std::u16string path;  // long names from the root, "/" for the root
  uint32_t cluster;     // 0: the root
};

std::u16string ChildPath(const std::u16string& parent, const std::u16string& name) {
  return parent == u"/" ? u"/" + name : parent + u"/" + name;
}

}  // namespace

TreeListing ListTree(const RegisteredDrive& drive, const std::vector<std::u16string>& components,
                     FILE* out, const ProblemSink& report) {
  TreeListing result;
  ListingVolume volume;
  uint32_t code = 0;
  if (!OpenListingVolume(drive, &volume, &code)) {
    report(drive.path + " " + Reason(code));
    return result;
  }
  result.volumeUsable = true;

  // The start directory, by the names it has on disk.
  PendingDirectory start{u"/", 0};
  std::vector<ListingEntry> entries;
  for (const std::u16string& component : components) {
    const bool found = component != u"." && component != u".." &&
                       ReadListingDirectory(volume, start.cluster, &component, &entries, &code) &&
                       !entries.empty() && IsDirectory(entries[0]);
    if (!found) {
      report("no directory " + Utf8(ChildPath(start.path, component)) + " on the volume");
      CloseListingVolume(&volume);
      return result;
    }
    start = {ChildPath(start.path, entries[0].longName), entries[0].firstCluster};
  }
  result.startFound = true;

  // Parents before children, each directory once: a damaged volume whose directory leads back
  // to one listed before is not followed round.
  const uint32_t rootKey = volume.isFat32 ? volume.rootCluster : 0;
  auto key = [&](uint32_t cluster) { return cluster == 0 ? rootKey : cluster; };
  std::set<uint32_t> seen = {key(start.cluster)};
  std::vector<PendingDirectory> pending = {start};
  bool first = true;
  while (!pending.empty()) {
    const PendingDirectory dir = pending.back();
    pending.pop_back();
    fprintf(out, "%s%s:\n", first ? "" : "\n", Utf8(dir.path).c_str());
    first = false;
    if (!ReadListingDirectory(volume, dir.cluster, nullptr, &entries, &code)) {
      report(Utf8(dir.path) + ": " + Reason(code));
      ++result.unreadable;
      continue;
    }
    std::vector<PendingDirectory> children;
    for (const ListingEntry& entry : entries) {
      if (IsDotEntry(entry)) continue;
      fputs(EntryLine(entry).c_str(), out);
      if (!IsDirectory(entry)) continue;
      const std::u16string path = ChildPath(dir.path, entry.longName);
      if (!seen.insert(key(entry.firstCluster)).second) {
        report(Utf8(path) + ": leads back to a directory listed before; not followed");
        ++result.unreadable;
        continue;
      }
      children.push_back({path, entry.firstCluster});
    }
    pending.insert(pending.end(), children.rbegin(), children.rend());
  }
  CloseListingVolume(&volume);
  return result;
}
