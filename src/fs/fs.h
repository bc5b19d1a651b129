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
#include "platform/posix/fat_listing.h"
#include "platform/posix/posix_layer.h"

enum class FsKind : uint8_t { Fat, Exfat };

// A volume open through the interface: the record of its file system's side.
struct FsVolume {
  FsKind kind = FsKind::Fat;
  std::string name;  // the volume as messages name it: VOLUME as the command line gives it
  // FAT: the drive that the stand-in's reader reads, and that reader's volume.
  const RegisteredDrive* drive = nullptr;
  ListingVolume fat;
  // exFAT: the device, its boot region, the root (LoadFsRoot) and the up-case table, which the
  // first look for a name reads.
  ExfatDevice device;
  ExfatVolume exfat;
  ExfatDirectory root;
  ExfatUpcase upcase;
  bool upcaseRead = false;
};

// What the volume is.
struct FsDescription {
  const char* kind = "";          // "FAT16", "FAT32" or "exFAT"
  bool shortNames = false;        // its entries carry 8.3 names
  const char* checkCommand = "";  // the file system check that clears its findings
  uint32_t bytesPerUnit = 0;      // bytes of a cluster
  uint64_t units = 0;             // clusters of the data region
};

// Where a directory lies, as its file system finds it again.
struct FsPlace {
  uint32_t cluster = 0;       // FAT: the directory's first cluster; 0: the root
  ExfatDirectoryPlace exfat;  // exFAT
  bool namesUnit = false;     // the entry that leads to it names one unit of it already
  uint32_t unit = 0;          // that unit (FAT: the cluster by which the reader knows it)
};

// One entry of a directory as a listing shows it.
struct FsEntry {
  std::u16string name;        // the long name, or FAT's 8.3 name with its lower-case flags
  std::u16string shortName;   // FAT: "NAME.EXT" beside a long name; else empty
  std::u16string storedName;  // FAT: the 8.3 name as stored; empty on exFAT
  bool folder = false;
  FsPlace child;  // a folder's directory
};

// A directory as read.
struct FsDirectoryRead {
  bool loaded = false;           // its bytes were read: units holds them all
  std::vector<uint32_t> units;   // the units that reading it found it in (exFAT: its clusters;
                                 // FAT: none beyond its entry's)
  std::vector<FsEntry> entries;  // files and folders in their order on disk, no "." or ".."
};

// Opens the FAT16 or FAT32 volume registered as drive through the stand-in's reader, for one
// listing, search or judgement (CloseFs). False with the listing's words for a volume that
// cannot be read as one ("E.img holds no FAT16 or FAT32 file system").
bool OpenFatFs(const RegisteredDrive& drive, const std::string& name, FsVolume* volume,
               std::string* problem);
// Opens the exFAT volume on device: its main boot region examined (faults after which it can
// still be read are left to JudgeFs). False with the refusal.
bool OpenExfatFs(const ExfatDevice& device, const std::string& name, FsVolume* volume,
                 std::string* problem);
void CloseFs(FsVolume* volume);

FsDescription DescribeFs(const FsVolume& volume);

// One thing found wrong with the volume before a run writes to it.
struct FsFinding {
  std::string words;            // "E.img was not cleanly unmounted (its dirty flag is set)"
  std::string remedy;           // what to do first beyond its check ("copy the card first"), or ""
  bool blocksWriting = true;    // a sorting run refuses the volume for it
  const char* force = nullptr;  // the --force= name that passes it, or null for none
};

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

// Reads the directory at place. False with the words why when it cannot be read (read->loaded
// false, no entries), or when what it holds fails its checks (read->loaded true, the entries as
// far as they could be read).
bool ReadFsDirectory(const FsVolume& volume, const FsPlace& place, FsDirectoryRead* read,
                     std::string* problem);

// The folder that component of DIRECTORY names in the directory at place, whose long path is
// path ("/" for the root), by the file system's rule: FAT matches long and 8.3 names, then
// without regard to case, and refuses a name that finds several; exFAT up-cases through the
// volume's table. False with the words of DIRECTORY's refusal.
bool LookUpFsName(FsVolume* volume, const std::u16string& path, const FsPlace& place,
                  const std::u16string& component, FsEntry* found, std::string* problem);

// "/" + name below the root, path + "/" + name below any other directory.
std::u16string FsChildPath(const std::u16string& path, const std::u16string& name);
