// A volume's boot sector or boot region in words, for the lines of the journal's checks and the
// repair of sector 0.
#pragma once

#include <string>

#include "exfat/volume.h"
#include "ondisk/boot_sector.h"

// "FAT32, 512-byte sectors, 8 sectors per cluster, 1048576 sectors (512 MiB), serial
// 1A2B-3C4D, label "MUSIC"" (the label decoded from the code page in use).
std::string DescribeBootSector(const BootSector& boot);
// "exFAT, 512-byte sectors, 8 sectors per cluster, 2097152 sectors (1024 MiB), serial 1A2B-3C4D".
std::string DescribeExfatVolume(const ExfatVolume& volume);
