// The names of --force=LIST.
#include "linux/force.h"

bool TakeForceList(const char* text, ForceFlags* flags, std::string* problem) {
  static const struct {
    const char* name;
    bool ForceFlags::*flag;
  } kNames[] = {
      {"changed", &ForceFlags::changed},
      {"dirty", &ForceFlags::dirty},
      {"in-use", &ForceFlags::inUse},
      {"unfinished", &ForceFlags::unfinished},
  };
  const std::string list = text;
  size_t start = 0;
  for (;;) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    const std::string name = list.substr(start, end - start);
    bool known = false;
    for (const auto& n : kNames) {
      if (name != n.name) continue;
      flags->*n.flag = true;
      known = true;
    }
    if (!known) {
      *problem = name.empty() ? "--force needs the names of what to override, separated by commas"
                              : "--force=" + name +
                                    " is not known; use changed, dirty, in-use or unfinished";
      return false;
    }
    if (end == list.size()) return true;
    start = end + 1;
  }
}
