// The one walk of a volume's directory tree, whatever its file system: from a start directory
// down, parents before children, the folders of each in their order on disk, every unit of a
// directory met once. The listing and the exFAT sorting run's list of directories are made by it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "fs/fs.h"

enum class FsWalkState : uint8_t {
  Whole,       // read, and its folders are walked
  Unreadable,  // its bytes could not be read (problem says why)
  SharesUnit,  // one of its units (sharedUnit) belongs to a directory met before or to the file
               // system itself: a loop or a cross-link, not followed
  Damaged,     // what it holds fails its checks (problem); entries as far as they could be read
};

// A directory as the walk meets it.
struct FsWalkedDirectory {
  std::u16string path;  // long names from the root: "/" or "/Music/Album 1"
  FsPlace place;
  FsWalkState state = FsWalkState::Whole;
  std::string problem;
  uint32_t sharedUnit = 0;
  std::vector<uint32_t> units;  // the units that reading it found it in (exFAT; FAT: none)
  std::vector<FsEntry> entries;
  // For each entry: a folder whose entry names a unit met before, which the walk does not follow.
  std::vector<bool> leadsBack;
};

using FsVisit = std::function<void(const FsWalkedDirectory& directory)>;
// Whether the walk goes down into a folder that a directory holds.
using FsFollow = std::function<bool(const FsEntry& folder)>;

// Walks the tree from the directory at start (whose long path is path), handing each directory
// to visit as it is met. met holds the units that no directory may claim (FsSystemUnits); the
// walk adds those of each directory. Only the folders of a whole directory are walked, and of
// those only the ones that follows takes (all, when it is empty). Without fileNames, the entries
// of files may come without names (ReadFsDirectory).
void WalkFsTree(const FsVolume& volume, const std::u16string& path, const FsPlace& start,
                std::unordered_set<uint32_t> met, const FsVisit& visit,
                const FsFollow& follows = nullptr, bool fileNames = true);
