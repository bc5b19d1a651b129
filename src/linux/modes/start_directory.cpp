// DIRECTORY found on the volume through the file-system interface; see start_directory.h.
#include "linux/modes/start_directory.h"

// On failure, start keeps the path and place of the components already found.
bool FindStartDirectory(FsVolume* volume, const std::vector<std::u16string>& components,
                        StartDirectory* start, std::string* problem) {
  *start = StartDirectory{};
  start->place = FsRootPlace(*volume);
  for (const std::u16string& component : components) {
    FsEntry entry;
    if (!LookUpFsName(volume, start->longPath, start->place, component, &entry, problem))
      return false;
    start->longPath = FsChildPath(start->longPath, entry.name);
    // Stays empty for the root; a and b give \a\b, which SortFat puts after "E:".
    start->programPath += u"\\" + entry.name;
    start->place = entry.child;
  }
  return true;
}

bool LiesInADotDirectory(const StartDirectory& start) {
  // Matches a dot at the start of any component: /a/.b/c does, /a.b does not.
  return start.longPath.find(u"/.") != std::u16string::npos;
}

bool PassedOverByName(const std::u16string& name) {
  // "..." counts as a dot name.
  return !name.empty() && name[0] == u'.' && name != u"." && name != u"..";
}
