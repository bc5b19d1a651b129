// Placeholder: the short path of the start directory (being built).
#include "sorter.h"

void MakeShortPath(char16_t* output) {
  int i = 0;
  for (; startDir[i] != 0; ++i) output[i] = startDir[i];
  output[i] = 0;
}
