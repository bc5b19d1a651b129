// Placeholder: the ordering of a directory image (being built).
#include "sorter.h"

void SortEntries(uint8_t*, uint32_t) {}
int CompareNames(const void*, const void*) { return 0; }
uint32_t LiveLength(const uint8_t*, uint32_t length) { return length; }
