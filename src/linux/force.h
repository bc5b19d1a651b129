// The overrides of --force=LIST: each lifts one refusal of the Linux program and no other.
#pragma once

#include <string>

struct ForceFlags {
  bool changed = false, dirty = false, inUse = false, unfinished = false;
};

// Takes a list of override names separated by commas ("changed", "dirty", "in-use",
// "unfinished") into *flags, adding to what it holds, so that --force may be given several
// times. False with *problem for an empty list, an empty name or a name it does not know.
bool TakeForceList(const char* text, ForceFlags* flags, std::string* problem);
