// The Linux --list: every directory of a tree as a player meets it, its entries in the order they
// stand on disk, read by the stand-in's own FAT reader. Read-only; the sorter takes no part.
#include "linux/tree_listing.h"

#include <set>
#include <string>
#include <vector>

#include "linux/name_text.h"
#include "platform/platform.h"
#include "platform/posix/fat_listing.h"
#include "platform/posix/posix_layer.h"

namespace {

constexpr size_t kShortNameColumn = 12;  // "NAME.EXT" takes at most 12 characters

// Names and paths as the program shows them.
std::string Utf8(const std::u16string& text) { return ShownName(text); }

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
  std::string line = Utf8(entry.storedName);
  if (entry.storedName.size() < kShortNameColumn)
    line.append(kShortNameColumn - entry.storedName.size(), ' ');
  line += IsDirectory(entry) ? " <DIR>" : "      ";
  if (!entry.shortName.empty()) line += "  " + Utf8(entry.longName);
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line + "\n";
}

struct PendingDirectory {
  std::u16string path;  // long names from the root, "/" for the root
  uint32_t cluster;     // 0: the root
};

std::u16string ChildPath(const std::u16string& parent, const std::u16string& name) {
  return parent == u"/" ? u"/" + name : parent + u"/" + name;
}

}  // namespace

TreeListing ListTree(const RegisteredDrive& drive, const std::u16string& startPath,
                     uint32_t startCluster, FILE* out, const ProblemSink& report) {
  TreeListing result;
  ListingVolume volume;
  uint32_t code = 0;
  if (!OpenListingVolume(drive, &volume, &code)) {
    report(drive.path + " " + Reason(code));
    return result;
  }
  result.volumeUsable = true;

  PendingDirectory start{startPath, startCluster};
  std::vector<ListingEntry> entries;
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
