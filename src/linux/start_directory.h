// DIRECTORY, the start of a run, a check or a listing, found on the volume by one rule in every
// mode, the way FAT matches names: a component names the entries whose long name is exactly it;
// if none, those whose 8.3 name, as a listing shows it, is exactly it; if none, those whose long
// name or 8.3 name matches it without regard to case (simple case folding).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/posix/posix_layer.h"

enum class StartFound : uint8_t {
  Found,
  NotFound,    // a component names nothing, names a file, or names several entries (*problem)
  Unreadable,  // the volume cannot be read as FAT16 or FAT32 here: the mode says why
};

struct StartDirectory {
  std::u16string longPath = u"/";  // "/" or "/Music/Album 1", by the long names found
  std::u16string programPath;      // "\Music\Album 1": the long names, for the sorter's path
  uint32_t cluster = 0;            // first cluster; 0: the root
};

StartFound FindStartDirectory(const RegisteredDrive& drive,
                              const std::vector<std::u16string>& components, StartDirectory* start,
                              std::string* problem);
