// The one walk of a directory tree, over the file-system interface.
#include "fs/tree_walk.h"

namespace {

// A directory met and not walked yet: its long path and its place.
struct DirectoryToWalk {
  std::u16string path;
  FsPlace place;
};

}  // namespace

void WalkFsTree(const FsVolume& volume, const std::u16string& path, const FsPlace& start,
                std::unordered_set<uint32_t> met, const FsVisit& visit, const FsFollow& follows,
                bool fileNames) {
  // met is a copy, so the caller's set stays as it was. A unit noted here must not come back in
  // read.units, or the directory would seem to share it with itself.
  if (start.namesUnit) met.insert(start.unit);
  std::vector<DirectoryToWalk> pending = {{path, start}};
  while (!pending.empty()) {
    const DirectoryToWalk next = std::move(pending.back());
    pending.pop_back();
    FsWalkedDirectory walked;
    walked.path = next.path;
    walked.place = next.place;
    FsDirectoryRead read;
    if (!ReadFsDirectory(volume, next.place, &read, &walked.problem, fileNames))
      walked.state = read.loaded ? FsWalkState::Damaged : FsWalkState::Unreadable;
    if (read.loaded) {
      for (const uint32_t unit : read.units) {
        if (met.insert(unit).second) continue;
        // A shared unit outranks a failed check: the state changes even from Damaged, and that
        // problem text is dropped.
        walked.state = FsWalkState::SharesUnit;
        walked.sharedUnit = unit;
        walked.problem.clear();
        read.entries.clear();
        break;
      }
    }
    walked.units = std::move(read.units);
    walked.entries = std::move(read.entries);
    walked.leadsBack.assign(walked.entries.size(), false);
    std::vector<DirectoryToWalk> children;
    for (size_t i = 0; walked.state == FsWalkState::Whole && i < walked.entries.size(); ++i) {
      const FsEntry& entry = walked.entries[i];
      if (!entry.folder) continue;
      // The unit is noted before follows is asked: of two entries naming unit 9, the second leads
      // back even when the first is not followed.
      if (entry.child.namesUnit && !met.insert(entry.child.unit).second) {
        walked.leadsBack[i] = true;
        continue;
      }
      if (follows && !follows(entry)) continue;
      children.push_back({FsChildPath(next.path, entry.name), entry.child});
    }
    visit(walked);
    // Reversed because the back is taken next: children A, B go in as B, A, so A and everything
    // walked below it come before B.
    pending.insert(pending.end(), children.rbegin(), children.rend());
  }
}
