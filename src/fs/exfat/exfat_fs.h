// The exFAT side of the file-system interface (fs/fs.h), over the exFAT library: the entry sets
// of a directory as entries, DIRECTORY's components up-cased through the volume's table, and
// what the boot region says of the volume's state.
#pragma once

#include <string>
#include <vector>

#include "fs/records.h"

bool OpenExfatSide(const ExfatDevice& device, const std::string& name, FsVolume* volume,
                   std::string* problem);
FsDescription DescribeExfatSide(const FsVolume& volume);
// A fault of the boot region, a failed medium and the dirty flag, each a finding; only the dirty
// flag is passed over by --force=dirty.
void JudgeExfatSide(const FsVolume& volume, std::vector<FsFinding>* findings);
bool LoadExfatRoot(FsVolume* volume, std::string* problem);
FsPlace ExfatRootFsPlace(const FsVolume& volume);
std::vector<uint32_t> ExfatSystemUnits(const FsVolume& volume);
bool ExfatClaimedUnits(const FsVolume& volume, const FsPlace& place, std::vector<uint32_t>* units,
                       std::string* problem);
bool ReadExfatFsDirectory(const FsVolume& volume, const FsPlace& place, FsDirectoryRead* read,
                          std::string* problem);
bool LookUpExfatName(FsVolume* volume, const std::u16string& path, const FsPlace& place,
                     const std::u16string& component, FsEntry* found, std::string* problem);
