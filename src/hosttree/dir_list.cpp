// Placeholder: the list of directories to sort (being built).
#include "sorter.h"

void CollectDirectories(const char16_t*) {}
