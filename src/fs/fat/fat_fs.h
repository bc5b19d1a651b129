// The FAT12, FAT16 and FAT32 side of the file-system interface (fs/fs.h), over the stand-in's
// reader of the registered drive: its entries, its names for DIRECTORY, and the marks that a volume
// needs a check before it is written. Read-only.
#pragma once

#include <string>
#include <vector>

#include "fs/records.h"

bool OpenFatSide(const RegisteredDrive& drive, const std::string& name, FsVolume* volume,
                 std::string* problem);
void CloseFatSide(FsVolume* volume);
FsDescription DescribeFatSide(const FsVolume& volume);
// The marks of a volume that was not cleanly unmounted (the dirty flag of the boot sector, the
// clean-shutdown bit of FAT[1], which systems clear while the volume is mounted; FAT12 has none),
// the boot sector's signature, and FAT copies that disagree where a directory's chain is linked:
// the first one found. A boot sector that is no usable FAT one, or that does not fit in its file or
// device, gives none: the run refuses it on its own terms.
bool JudgeFatSide(const FsVolume& volume, std::vector<FsFinding>* findings, std::string* problem);
FsPlace FatRootPlace(const FsVolume& volume);
bool FatClaimedUnits(const FsVolume& volume, const FsPlace& place, FsChainCache* cache,
                     std::vector<uint32_t>* units, std::string* problem);
// The entry of cluster in the first FAT (12, 16 or 32 bits wide), through cache's blocks of it;
// false when the entry lies past the FAT or its bytes cannot be read.
bool FatLink(const FsVolume& volume, uint32_t cluster, FsChainCache* cache, uint32_t* next);
bool ReadFatDirectory(const FsVolume& volume, const FsPlace& place, FsDirectoryRead* read,
                      std::string* problem, bool fileNames);
bool LookUpFatName(const FsVolume& volume, const std::u16string& path, const FsPlace& place,
                   const std::u16string& component, FsEntry* found, std::string* problem);
