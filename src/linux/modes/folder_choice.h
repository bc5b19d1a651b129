// The folders a sorting run, a check or a listing works on among those from its start directory
// down: --only, --exclude and --exclude-only name folders by DIRECTORY's rule, --match and
// --exclude-match choose them by a pattern on their path as the report shows it. The names are
// found on the volume once, before the run says anything, and each directory the walk of the tree
// meets is then chosen or left out, on FAT and exFAT alike.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "fs/fs.h"
#include "fs/tree_walk.h"
#include "linux/modes/start_directory.h"
#include "linux/problem.h"

// How an option that names a folder chooses: --only DIR (its own entries), --exclude DIR (it and
// every folder below it left out), --exclude-only DIR (its own entries left out).
enum class FolderRule : uint8_t { Only, Exclude, ExcludeOnly };

// A folder named on the command line: the option as given ("--exclude Audiobooks") and the
// folder's components from the root.
struct NamedFolder {
  FolderRule rule = FolderRule::Only;
  std::string given;
  std::vector<std::u16string> components;
};

// A pattern of --match (exclude false) or --exclude-match: a POSIX extended regular expression.
struct FolderPattern {
  bool exclude = false;
  std::string pattern;
};

// The choice of folders that the command line makes; empty: every folder from the start down.
struct FolderChoice {
  std::vector<NamedFolder> named;
  std::vector<FolderPattern> patterns;
};

// A compiled pattern of the choice.
struct CompiledPattern;

// The choice as found on a volume, and what the walk of the tree has found of it so far.
struct FolderChooser {
  bool any = false;       // an option chooses; else every directory is chosen
  bool positive = false;  // an --only or --match is given: only what one of them chooses
  std::unordered_set<uint32_t> only, excludeOnly;  // directories by their key (FsDirectoryKey)
  std::unordered_set<uint32_t> exclude;
  bool startExcluded = false;  // an --exclude names the start directory or one above it
  std::vector<std::shared_ptr<CompiledPattern>> patterns;
  std::vector<bool> patternExcludes;  // for each pattern: --exclude-match
  // A folder met in its parent, by its key: whether an --exclude names the parent or one above.
  std::unordered_map<uint32_t, bool> belowExcluded;
};

// FAT: the choice as the entry found it on the registered volume before the mode (modes.h), which
// the sorting run, the check and the listing ask of each directory.
extern FolderChooser fatFolderChooser;

// Whether pattern compiles as a POSIX extended regular expression; false with *why, the words of
// the library.
bool CheckFolderPattern(const std::string& pattern, std::string* why);

// Finds the folders that choice names on volume (after LoadFsRoot), each by DIRECTORY's rule, and
// compiles its patterns, for a walk from the start directory that startComponents name. False
// with *problem: a name that finds no folder or several (status 4, as DIRECTORY), or an --only
// outside the start directory's tree, which the run does not go through (status 2).
bool FindFolderChoice(FsVolume* volume, const FolderChoice& choice,
                      const std::vector<std::u16string>& startComponents, FolderChooser* chooser,
                      Problem* problem);

// Whether the directory that the walk of the tree from the start meets (parents before children,
// as WalkFsTree hands them over) is chosen (always, for a null chooser); notes for its folders
// whether they stand below an --exclude.
bool ChooseWalkedDirectory(FolderChooser* chooser, const FsVolume& volume,
                           const FsWalkedDirectory& directory);

// The keys (FsDirectoryKey) of the directories chosen from start down, by one walk of the tree:
// what the FAT run asks of each directory of its own list.
std::unordered_set<uint32_t> ChosenDirectoryKeys(FolderChooser* chooser, const FsVolume& volume,
                                                 const StartDirectory& start);
