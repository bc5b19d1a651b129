// The Linux --list: every directory of a tree as a player meets it, its entries in the order they
// stand on disk, by the one walk of the tree (fs/tree_walk.h). Read-only.
#include "linux/modes/list.h"

#include <cerrno>
#include <string>

#include "fs/tree_walk.h"
#include "linux/modes/exfat_modes.h"
#include "linux/modes/modes.h"
#include "linux/modes/tag_order.h"
#include "linux/report/name_text.h"

namespace {

constexpr size_t kShortNameColumn = 12;  // "NAME.EXT" takes at most 12 characters

// One entry: its short name as stored, <DIR>, its long name; no blanks at the end. The columns
// are counted in terminal cells: a short name in a code page of wide characters stays in line.
std::string ShortNameLine(const FsEntry& entry) {
  std::string line = ShownName(entry.storedName);
  const size_t cells = TerminalCells(line);
  if (cells < kShortNameColumn) line.append(kShortNameColumn - cells, ' ');
  line += entry.folder ? " <DIR>" : "      ";
  if (!entry.shortName.empty()) line += "  " + ShownName(entry.name);
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line + "\n";
}

// One entry of a volume without 8.3 names: <DIR> or blanks, and its name.
std::string NameLine(const FsEntry& entry) {
  return std::string(entry.folder ? "<DIR>" : "     ") + "  " + ShownName(entry.name) + "\n";
}

}  // namespace

TreeListing ListTree(const FsVolume& volume, const std::u16string& startPath, const FsPlace& start,
                     FolderChooser* chooser, FILE* out, const ProblemSink& report) {
  TreeListing result;
  const bool shortNames = DescribeFs(volume).shortNames;
  bool first = true;
  auto list = [&](const FsWalkedDirectory& directory) {
    if (!ChooseWalkedDirectory(chooser, volume, directory)) return;
    // Headed by its path as the run's lines name it: "/", "/Music/".
    const std::string heading = ShownName(directory.path);
    fprintf(out, "%s%s%s\n", first ? "" : "\n", heading.c_str(), heading == "/" ? "" : "/");
    first = false;
    for (size_t i = 0; i < directory.entries.size(); ++i) {
      const FsEntry& entry = directory.entries[i];
      std::string line = shortNames ? ShortNameLine(entry) : NameLine(entry);
      if (listShowsTags && !entry.folder)
        line.insert(line.size() - 1, "  " + TagWords(TagsOfFile(entry.file, entry.name)));
      fputs(line.c_str(), out);
      if (!directory.leadsBack[i]) continue;
      report(ShownName(FsChildPath(directory.path, entry.name)) +
             ": leads back to a directory listed before; not followed");
      ++result.unreadable;
    }
    if (directory.state == FsWalkState::Whole) return;
    report(heading + ": " +
           (directory.state == FsWalkState::SharesUnit
                ? "leads back to a directory listed before; not followed"
                : directory.problem));
    ++result.unreadable;
  };
  std::unordered_set<uint32_t> met;
  for (const uint32_t unit : FsSystemUnits(volume)) met.insert(unit);
  if (listShowsTags) {
    BeginTagOrder(&volume, report);
    ReadTagsInPlaceOrder(&start, true);  // the listing shows every folder, dot folders too
  }
  WalkFsTree(volume, startPath, start, met, list);
  if (listShowsTags) EndTagOrder();
  return result;
}

bool ListMode(const RunVolume& held, bool exfat, const std::vector<std::u16string>& components,
              const FolderChoice& folders, const StartDirectory& start, const ProblemSink& report,
              int* status, Problem* problem) {
  if (exfat) {
    int exfatStatus = kExitVolumeRefused;
    std::string why;
    const ExfatTarget target = ExfatTargetOf(held);
    const bool ran =
        ListExfatVolume(target, components, folders, stdout, report, &exfatStatus, &why);
    return TakeExfatOutcome(ran, exfatStatus, why, status, problem) && OutputWritten(problem);
  }
  errno = 0;
  FsVolume fs;
  std::string why;
  if (!OpenFatFs(*RegisteredVolume(u'E'), held.name, &fs, &why)) {
    report(why);
    *status = kExitVolumeRefused;
    return OutputWritten(problem);
  }
  // The root, when DIRECTORY names none, is where this reader finds it.
  const FsPlace place = start.programPath.empty() ? FsRootPlace(fs) : start.place;
  const TreeListing listed = ListTree(fs, start.longPath, place, &fatFolderChooser, stdout, report);
  CloseFs(&fs);
  *status = listed.unreadable > 0 ? kExitDirectoryFailed : kExitDone;
  return OutputWritten(problem);
}
