// The names of --force=LIST.
#include "linux/force.h"

// Cuts the text at its commas and sets a flag as each name is met, clearing none, so names ahead
// of a bad item stay set when it returns false.
bool TakeForceList(const char* text, ForceFlags* flags, std::string* problem) {
  if (text == nullptr || *text == 0) {
    *problem = "--force needs a list: changed, dirty, in-use or unfinished";
    return false;
  }
  const std::string list = text;
  size_t start = 0;
  // Equality counts as one more item, so a trailing comma is refused: "dirty," has size 6, start
  // becomes 6, and the name there is empty.
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    const std::string name = list.substr(start, end - start);
    if (name == "changed") {
      flags->changed = true;
    } else if (name == "dirty") {
      flags->dirty = true;
    } else if (name == "in-use") {
      flags->inUse = true;
    } else if (name == "unfinished") {
      flags->unfinished = true;
    } else {
      *problem = name.empty() ? "--force has an empty item in its list '" + list + "'"
                              : "--force does not know '" + name +
                                    "'; use changed, dirty, in-use or unfinished";
      return false;
    }
    start = end + 1;
  }
  return true;
}
