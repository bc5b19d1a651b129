// --force=LIST: the refusals that a run may be told to go past, named in a comma-separated list.
#pragma once

#include <string>

struct ForceFlags {
  bool changed = false, dirty = false, inUse = false, unfinished = false;
};

// Reads a list such as "dirty,in-use" into *flags (the names: changed, dirty, in-use,
// unfinished; each may come more than once). False with *problem, one line, for an empty list,
// an empty item or a name not known.
bool TakeForceList(const char* text, ForceFlags* flags, std::string* problem);
