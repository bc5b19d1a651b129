// --force=LIST: the refusals that a run is told to pass over. Each name lifts one refusal and no
// other; several names are separated by commas, and --force may be given more than once.
#pragma once

#include <string>

struct ForceFlags {
  bool changed = false, dirty = false, inUse = false, unfinished = false;
};

// Adds the names of text ("dirty", "in-use,dirty", ...) to *flags. False with *problem, the
// words of a usage error, for an empty list, an empty name or a name that is not known; *flags
// is then unchanged.
bool TakeForceList(const char* text, ForceFlags* flags, std::string* problem);
