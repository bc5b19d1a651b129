// The names of --force=LIST.
#include "linux/force.h"

#include <cstring>

namespace {

struct ForceName {
  const char* name;
  bool ForceFlags::*flag;
};

constexpr ForceName kForceNames[] = {
    {"changed", &ForceFlags::changed},
    {"dirty", &ForceFlags::dirty},
    {"in-use", &ForceFlags::inUse},
    {"unfinished", &ForceFlags::unfinished},
};

}  // namespace

bool TakeForceList(const char* text, ForceFlags* flags, std::string* problem) {
  ForceFlags taken = *flags;
  const std::string list = text == nullptr ? "" : text;
  size_t start = 0;
  for (;;) {
    const size_t comma = list.find(',', start);
    const std::string name =
        list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    bool known = false;
    for (const ForceName& n : kForceNames) {
      if (name == n.name) {
        taken.*n.flag = true;
        known = true;
      }
    }
    if (!known) {
      *problem = name.empty() ? "--force needs a list of names: changed, dirty, in-use, unfinished"
                              : "--force: '" + name +
                                    "' is not known; use changed, dirty, in-use or unfinished";
      return false;
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  *flags = taken;
  return true;
}
