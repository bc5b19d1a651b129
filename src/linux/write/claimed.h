// The directories that the Linux program's writer refuses in a FAT run, sorting or checking
// (WriterTakesDirectory in sorter.h): those whose clusters another directory or a file also
// claims, found before the sorter begins.
#pragma once

#include <cstdint>
#include <map>
#include <string>

// Sets the directories refused from now on, by their first cluster, each with the words of its
// line ("damaged directory: its cluster 7 also belongs to /B/; run fsck.fat -a first").
void RefuseDirectories(std::map<uint32_t, std::string> refused);
