// Who claims the units of a volume's directories: every directory and every file of the tree
// from the root, by the volume's allocation, so that a run writes a directory only where its
// units are its own alone. Over the file-system interface, for FAT and exFAT alike.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "fs/fs.h"
#include "fs/tree_walk.h"

// A directory of the tree: who it is among the claimants, and its units.
struct FsClaimedDirectory {
  uint32_t claimant = 0;
  std::vector<uint32_t> units;
};

struct FsClaims {
  // Long paths: a directory's behind a '/' ("/", "/Album/"), a file's without ("/Album/x.mp3").
  // Every directory stands here; a file only when it claims a unit of a directory.
  std::vector<std::u16string> claimants;
  // A unit of a directory -> everyone who claims it, in the order met.
  std::unordered_map<uint32_t, std::vector<uint32_t>> ofUnit;
  // The directories by their key (FsDirectoryKey).
  std::unordered_map<uint32_t, FsClaimedDirectory> directories;
};

// The number by which claims know the directory at place: its first unit (FAT: 0 for the FAT16
// root region).
uint32_t FsDirectoryKey(const FsVolume& volume, const FsPlace& place);

// Walks the whole tree from the root (after LoadFsRoot) and notes who claims each unit of its
// directories: the directories themselves, and each file by its chain or its clusters. A
// directory that cannot be read claims the units it was found in. alsoVisit, when given, is handed
// each directory of that walk as WalkFsTree hands it from the root (FsRootPlace, the units of
// FsSystemUnits met), so that another walk of the whole tree can be had from this one. False
// with *problem when the FAT cannot be read.
bool ClaimFsTree(const FsVolume& volume, FsClaims* claims, std::string* problem,
                 const FsVisit& alsoVisit = nullptr);

// The first unit of the directory at place that another directory or a file also claims, in
// words ("its cluster 7 also belongs to /Album/Track 3.mp3"); "" when its units are its own
// alone, or when the walk did not meet it.
std::string FsForeignClaim(const FsVolume& volume, const FsClaims& claims, const FsPlace& place);
