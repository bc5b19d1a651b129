// What a volume is when it is no FAT12, FAT16 or FAT32 volume that the program can work on, in
// words that say so and, where the user can do something about it, what: the same words in every
// mode.
#pragma once

#include <string>

#include "platform/posix/posix_layer.h"

// The words for the volume that access names in the file or device open at fd (called name)
// when its first sector is no FAT12, FAT16 or FAT32 boot sector: an empty file, one too short for
// a boot sector, a blank sector 0 (with the way to bring it back, and, on a disk whose partition
// table is gone, where a file system still stands), exFAT, anything else. Empty when it is a
// FAT12, FAT16 or FAT32 boot sector, or one that names itself so but is damaged (the sorter and
// the listing tell which field is wrong). volume is the VOLUME of the command line, for the
// commands that the words name.
std::string WhatTheVolumeIs(int fd, const VolumeAccess& access, const std::string& name,
                            const std::string& volume);
