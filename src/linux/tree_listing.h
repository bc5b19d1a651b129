// The Linux --list: every directory of a tree as a player meets it, its entries in the order they
// stand on disk, read by the stand-in's own FAT reader. Read-only; the sorter takes no part.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "linux/problem.h"
#include "platform/posix/posix_layer.h"

// What a listing of a tree came to.
struct TreeListing {
  bool volumeUsable = false;  // the volume holds a FAT16 or FAT32 file system
  bool startFound = false;    // the start directory is on it
  uint32_t unreadable = 0;    // directories that could not be read, or lead back to one listed
};

// Writes to out, as UTF-8, the start directory (its long path from the root, "/" for the root,
// and its first cluster, 0 for the root) and every directory below it, parents before
// children: for each one a heading with its long path ("/Music/Album 1:"), then one line for
// each entry in on-disk order with its short name as stored, <DIR> for a directory, and its
// long name when it has one; a blank line between directories. Names are shown as ShownName
// shows them. Each problem goes to report, and the listing goes on.
TreeListing ListTree(const RegisteredDrive& drive, const std::u16string& startPath,
                     uint32_t startCluster, FILE* out, const ProblemSink& report);
