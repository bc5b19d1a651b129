// DIRECTORY found on the volume by the stand-in's reader; see start_directory.h.
#include "linux/start_directory.h"

#include "collation/collation.h"
#include "linux/name_text.h"
#include "platform/platform.h"
#include "platform/posix/fat_listing.h"

namespace {

std::u16string Folded(const std::u16string& name) {
  std::u16string folded(name.size(), u'\0');
  const uint32_t n = FoldCase(name.data(), static_cast<uint32_t>(name.size()), folded.data(),
                              static_cast<uint32_t>(folded.size()));
  // Cut to the count FoldCase returned, so no padding zeros take part in a comparison.
  folded.resize(n);
  return folded;
}

// The 8.3 name as a listing shows it: "NAME.EXT" beside a long name, else the name it shows.
const std::u16string& ShortShown(const ListingEntry& entry) {
  return entry.shortName.empty() ? entry.longName : entry.shortName;
}

// The root already ends in a slash: "/" and "Music" give "/Music", not "//Music".
std::u16string ChildPath(const std::u16string& parent, const std::u16string& name) {
  return parent == u"/" ? u"/" + name : parent + u"/" + name;
}

// The entries that component names, by the first of the three rules that finds any.
std::vector<const ListingEntry*> Named(const std::vector<ListingEntry>& entries,
                                       const std::u16string& component) {
  // The pointers lead into entries, which must outlive the result unchanged. A rule that finds
  // anything ends the search, so an exact long name wins over an entry that matches only by its
  // short name or by case.
  std::vector<const ListingEntry*> found;
  for (const ListingEntry& e : entries)
    if (e.longName == component) found.push_back(&e);
  if (!found.empty()) return found;
  for (const ListingEntry& e : entries)
    if (ShortShown(e) == component) found.push_back(&e);
  if (!found.empty()) return found;
  // One test covers all three names, so an entry that matches by several of them is still added
  // once.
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
    // Compared by address: entry must be an element of entries itself, as a copy would clash with
    // its own original.
    if (&e == &entry) continue;
    if (Folded(e.longName) == name || Folded(ShortShown(e)) == name) return false;
  }
  return true;
}

}  // namespace

StartFound FindStartDirectory(const RegisteredDrive& drive,
                              const std::vector<std::u16string>& components, StartDirectory* start,
                              std::string* problem) {
  *start = StartDirectory{};
  // No components means the root, which the defaults already describe; the volume is not opened
  // for it.
  if (components.empty()) return StartFound::Found;
  ListingVolume volume;
  uint32_t code = 0;
  // *problem is left as it was here, unlike in the NotFound cases.
  if (!OpenListingVolume(drive, &volume, &code)) return StartFound::Unreadable;
  // From here on a failure sets result and leaves the loop instead of returning, so that the
  // volume is closed at the end. *start then holds the part of the path walked so far and is of
  // use only with Found.
  StartFound result = StartFound::Found;
  std::vector<ListingEntry> entries;
  for (const std::u16string& component : components) {
    const std::string shown = ShownName(ChildPath(start->longPath, component));
    if (component == u"." || component == u"..") {
      *problem = "DIRECTORY " + shown + ": '.' and '..' name no directory here; not found";
      result = StartFound::NotFound;
      break;
    }
    // The first pass reads cluster 0, the root; each later one reads the directory found by the
    // pass before.
    if (!ReadListingDirectory(volume, start->cluster, nullptr, &entries, &code)) {
      *problem = "DIRECTORY " + shown + ": " + ShownName(start->longPath) +
                 " cannot be read (error " + std::to_string(code) + ")";
      result = StartFound::NotFound;
      break;
    }
    // found points into this copy, so it must not change until the pass ends.
    std::vector<ListingEntry> named;
    for (const ListingEntry& e : entries)
      if (e.longName != u"." && e.longName != u"..") named.push_back(e);
    const std::vector<const ListingEntry*> found = Named(named, component);
    if (found.empty()) {
      *problem = "no directory " + shown + " on the volume; not found";
      result = StartFound::NotFound;
      break;
    }
    if (found.size() > 1) {
      std::string names;
      for (const ListingEntry* e : found)
        names += (names.empty() ? "\"" : ", \"") + ShownName(e->longName) + "\"";
      *problem = "DIRECTORY " + shown + " names " + std::to_string(found.size()) +
                 " entries: " + names + "; name one of them exactly";
      result = StartFound::NotFound;
      break;
    }
    const ListingEntry& entry = *found[0];
    const std::u16string path = ChildPath(start->longPath, entry.longName);
    // Cluster 0 stands for the root in start->cluster, so an entry carrying it would send the next
    // pass back to the root.
    if ((entry.attributes & kFindAttributeDirectory) == 0 || entry.firstCluster == 0) {
      *problem = ShownName(path) + " is not a directory";
      result = StartFound::NotFound;
      break;
    }
    if (!NamesOnlyItself(named, entry)) {
      *problem = "DIRECTORY " + ShownName(path) + ": its short name " +
                 ShownName(ShortShown(entry)) +
                 " is also another entry's name in that directory, so the run cannot tell them "
                 "apart";
      result = StartFound::NotFound;
      break;
    }
    // Components "music" and "album 1" may become "/Music/Album 1" and "\Music\Album 1": both
    // paths take the long names found on the volume, not the spelling given.
    start->longPath = path;
    start->programPath += u"\\" + entry.longName;
    start->cluster = entry.firstCluster;
  }
  CloseListingVolume(&volume);
  return result;
}
