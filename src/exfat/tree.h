// One sorting run over the directory tree of an exFAT volume, root first: each directory
// loaded, ordered, and written back when the order changed it. A program that guards or
// journals its writes does so in the device's writer, or walks the tree itself with the pieces
// of volume.h and entry_sets.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "exfat/device.h"
#include "exfat/entry_sets.h"
#include "exfat/volume.h"

enum class ExfatDirectoryResult {
  Sorted,   // the directory was reordered (and written, unless the run only checks)
  InOrder,  // the order leaves it as it was: not written
  Error,    // problem says why; not written
};

struct ExfatDirectoryReport {
  std::u16string path;  // names from the root, each behind a '/'; empty for the root
  ExfatDirectoryResult result = ExfatDirectoryResult::Error;
  std::string problem;
  std::vector<uint32_t> clusters;  // where it lies, when they could be found
};

struct ExfatTreeOptions {
  ExfatNameKey key = nullptr;
  bool write = true;        // false: say what a run would do, write nothing
  bool forceDirty = false;  // write to a volume whose dirty flag is set
};

// Sorts every directory of the volume that can be reached from the root, reporting each in
// *reports in the order met. The subdirectories of a directory in error are not visited. False
// with *problem when the volume may not be written (see ExfatMayWrite), the root cannot be read,
// or a write failed; the run stops there, and the directory whose write failed stands as loaded.
bool SortExfatTree(const ExfatDevice& device, const ExfatVolume& volume,
                   const ExfatTreeOptions& options, std::vector<ExfatDirectoryReport>* reports,
                   std::string* problem);
