// The records of the file-system interface (fs.h), shared by its FAT and exFAT sides: the
// volume as opened, its description, a place in its tree, a directory's entries, a finding of the
// check before writing; and the long path of a child.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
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

// A file as its directory entry gives it.
struct FsFileAt {
  uint32_t firstCluster = 0;
  uint64_t size = 0;         // bytes: FAT's file size, exFAT's DataLength
  uint64_t validLength = 0;  // bytes that hold data (exFAT's ValidDataLength); FAT: the size
  bool noFatChain = false;   // exFAT: the clusters are contiguous and the FAT holds nothing
};

// One entry of a directory as a listing shows it.
struct FsEntry {
  std::u16string name;        // the long name, or FAT's 8.3 name with its lower-case flags
  std::u16string shortName;   // FAT: "NAME.EXT" beside a long name; else empty
  std::u16string storedName;  // FAT: the 8.3 name as stored; empty on exFAT
  bool folder = false;
  FsPlace child;  // a folder's directory
  FsFileAt file;  // a file's data
};

// A directory as read.
struct FsDirectoryRead {
  bool loaded = false;           // its bytes were read: units holds them all
  std::vector<uint32_t> units;   // the units that reading it found it in (exFAT: its clusters;
                                 // FAT: none beyond its entry's)
  std::vector<FsEntry> entries;  // files and folders in their order on disk, no "." or ".."
};

// One thing found wrong with the volume before a run writes to it.
struct FsFinding {
  std::string words;            // "E.img was not cleanly unmounted (its dirty flag is set)"
  std::string remedy;           // what to do first beyond its check ("copy the card first"), or ""
  bool blocksWriting = true;    // a sorting run refuses the volume for it
  const char* force = nullptr;  // the --force= name that passes it, or null for none
  bool mountsMark = false;      // the mark that a system sets while it has the volume mounted
};

// The FAT's blocks that a look at many chains has read, kept for the chains after them.
struct FsChainCache {
  std::unordered_map<uint64_t, std::vector<uint8_t>> fatBlocks;  // block index -> its bytes
};

// "/" + name below the root, path + "/" + name below any other directory.
std::u16string FsChildPath(const std::u16string& path, const std::u16string& name);
