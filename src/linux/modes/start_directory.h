// DIRECTORY, the start of a run, a check or a listing, found on the volume by one walk down its
// components in every mode and on every file system; each component is matched by the file
// system's own rule for names (LookUpFsName).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fs/fs.h"

struct StartDirectory {
  std::u16string longPath = u"/";  // "/" or "/Music/Album 1", by the names found
  std::u16string programPath;      // "\Music\Album 1": the long names, for the sorter's path
  FsPlace place;                   // where it lies
};

// Finds the directory that components name from the root of volume (after LoadFsRoot). False
// with *problem, the words of the file system's refusal, when a component names no folder.
bool FindStartDirectory(FsVolume* volume, const std::vector<std::u16string>& components,
                        StartDirectory* start, std::string* problem);

// Whether the start directory is, or lies in, a directory whose name begins with a dot
// (".Hidden Album"): a run from there walks every directory below it, those named so too.
bool LiesInADotDirectory(const StartDirectory& start);
// Whether a folder below the start is one that a run passes over: its name begins with a dot.
bool PassedOverByName(const std::u16string& name);
