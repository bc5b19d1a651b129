// The Windows entry: the sorter takes its volume and start directory from its own path.
#include "sorter.h"

int wmain(int argc, wchar_t** argv) {
  return RunSorter(argc, reinterpret_cast<const char16_t* const*>(argv));
}
