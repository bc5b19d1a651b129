// One file-system interface over the volume that the Linux program holds: FAT16 and FAT32
// (fs/fat/, over the stand-in's reader) and exFAT (fs/exfat/, over the exFAT library) answer the
// same few questions, so that the listing, the start directory and the check before writing are
// written once above it. A function that can fail gives false and a problem text. No system call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "exfat/device.h"
#include "exfat/volume.h"
#include "fs/records.h"
#include "platform/posix/fat_listing.h"
#include "platform/posix/posix_layer.h"

// Opens the FAT12, FAT16 or FAT32 volume registered as drive through the stand-in's reader, for one
// listing, search or judgement (CloseFs). False with the listing's words for a volume that
// cannot be read as one ("E.img holds no FAT12, FAT16 or FAT32 file system").
bool OpenFatFs(const RegisteredDrive& drive, const std::string& name, FsVolume* volume,
               std::string* problem);
// Opens the exFAT volume on device: its main boot region examined (faults after which it can
// still be read are left to JudgeFs). False with the refusal.
bool OpenExfatFs(const ExfatDevice& device, const std::string& name, FsVolume* volume,
                 std::string* problem);
void CloseFs(FsVolume* volume);

FsDescription DescribeFs(const FsVolume& volume);

// Looks at the volume for what must be put right before it is written, in the order a run
// tells them (FAT: the first mark only). False with *problem, one line, when a read that the
// look needs fails.
bool JudgeFs(const FsVolume& volume, std::vector<FsFinding>* findings, std::string* problem);

// Reads the root directory where the file system keeps it apart (exFAT), for the look for names
// and the units of the file system itself. False with the refusal.
bool LoadFsRoot(FsVolume* volume, std::string* problem);
FsPlace FsRootPlace(const FsVolume& volume);
// The units that the file system keeps for itself inside the data region, which no directory
// may claim (exFAT: the bitmap and the up-case table); after LoadFsRoot.
std::vector<uint32_t> FsSystemUnits(const FsVolume& volume);

// Appends to *units the units that the file or directory at place claims by the volume's
// allocation. FAT: the chain through the first FAT from place.cluster (none for 0), to its end
// or to a link outside the data region, at most as many links as the volume has clusters, the
// FAT's blocks kept in cache; exFAT: the clusters of place.exfat, the root's by the FAT. False
// with *problem when the FAT cannot be read.
bool FsClaimedUnits(const FsVolume& volume, const FsPlace& place, FsChainCache* cache,
                    std::vector<uint32_t>* units, std::string* problem);

// Reads the directory at place. False with the words why when it cannot be read (read->loaded
// false, no entries), or when what it holds fails its checks (read->loaded true, the entries as
// far as they could be read). Without fileNames the entries of files may come without names
// (FAT: those whose 8.3 names show them listed), for a walk that needs their units alone.
bool ReadFsDirectory(const FsVolume& volume, const FsPlace& place, FsDirectoryRead* read,
                     std::string* problem, bool fileNames = true);

// The folder that component of DIRECTORY names in the directory at place, whose long path is
// path ("/" for the root), by the file system's rule: FAT matches long and 8.3 names, then
// without regard to case, and refuses a name that finds several; exFAT up-cases through the
// volume's table. False with the words of DIRECTORY's refusal.
bool LookUpFsName(FsVolume* volume, const std::u16string& path, const FsPlace& place,
                  const std::u16string& component, FsEntry* found, std::string* problem);
