// Placeholder: directory load and store (being built).
#include "sorter.h"

bool SortDirectoryFat32(int32_t) { return false; }
bool SortDirectoryFat16(int32_t) { return false; }
