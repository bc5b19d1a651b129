// The Linux --list: every directory of a tree as a player meets it, its entries in the order they
// stand on disk, read through the file-system interface (FAT by the stand-in's own reader).
// Read-only; the sorter takes no part.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "fs/fs.h"
#include "linux/modes/folder_choice.h"
#include "linux/problem.h"

// What a listing of a tree came to.
struct TreeListing {
  uint32_t unreadable = 0;  // directories that could not be read, or lead back to one listed
};

// Writes to out, as UTF-8, the start directory (its long path from the root, "/" for the root)
// and every directory below it, parents before children: for each one a heading with its long
// path ("/Music/Album 1:"), then one line for each file and folder in on-disk order, a blank
// line between directories. An entry's line on a volume with 8.3 names: its short name as
// stored, <DIR> for a folder, and its long name when it has one; else <DIR> or blanks and its
// name. Names are shown as ShownName shows them. Each problem goes to report, and the listing
// goes on. A directory that chooser leaves out is not shown, nor are its problems.
TreeListing ListTree(const FsVolume& volume, const std::u16string& startPath, const FsPlace& start,
                     FolderChooser* chooser, FILE* out, const ProblemSink& report);
