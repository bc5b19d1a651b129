// Placeholder: path resolution on the raw volume (being built).
#include "sorter.h"

int32_t ResolveDirectory(const char*) { return -1; }
int32_t FindSubdirFat32(int32_t, char*) { return -1; }
int32_t FindSubdirFat16(int32_t, char*) { return -1; }
