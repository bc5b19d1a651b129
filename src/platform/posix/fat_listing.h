// The stand-in's own reader of FAT12, FAT16 and FAT32 volumes, for the directory listing only: the
// boot sector check and whole directories read as the entries a listing shows. It shares no code
// with the sorter's volume and directory code, and it never writes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/posix/posix_layer.h"
#include "platform/posix/volume_device.h"

// Error codes of the listing beyond those of platform.h, Windows-numbered like them.
constexpr uint32_t kErrorUnrecognizedVolume = 1005;  // not a FAT12, FAT16 or FAT32 boot sector
constexpr uint32_t kErrorFileCorrupt = 1392;         // a directory chain that is damaged
// The most bytes of a directory that the listing reads: 65,536 entries. A longer chain is
// refused as damaged.
constexpr uint32_t kMaxListedDirectoryBytes = 65536 * 32;

// An image opened for one listing: the volume and its geometry.
struct ListingVolume {
  VolumeDevice device;  // its reads noted as the listing's
  bool isFat32 = false;
  uint32_t fatBits = 16;  // the width of the FAT's entries: 12, 16 or 32 (FatBits)
  uint32_t bytesPerCluster = 0;
  uint64_t fatOffset = 0;       // bytes: the first FAT
  uint64_t fatBytes = 0;        // bytes of one FAT
  uint64_t rootOffset = 0;      // bytes: the FAT12/FAT16 root region
  uint32_t rootBytes = 0;       // bytes of the FAT12/FAT16 root region; 0 on FAT32
  uint64_t dataOffset = 0;      // bytes: cluster 2
  uint32_t rootCluster = 0;     // FAT32: first cluster of the root directory
  uint32_t lastCluster = 0;     // highest cluster inside both the data region and the FAT
  uint32_t maxDirClusters = 0;  // the most clusters that a directory chain may have
};

// One entry as a listing shows it.
struct ListingEntry {
  uint32_t attributes = 0;    // the attribute byte's file bits, or 0x80 when none is set
  std::u16string longName;    // the long name, or the 8.3 name with its lower-case flags
  std::u16string shortName;   // "NAME.EXT" when the entry has a long name, else empty
  std::u16string storedName;  // "NAME.EXT" as stored, without the lower-case flags
  uint32_t firstCluster = 0;  // of the entry's data (its directory, for a directory)
  uint32_t size = 0;          // bytes of a file
};

// Opens a registered volume (the part of its file or device that it registers) read-only and
// checks its boot sector. False with *code when it cannot be read or holds no FAT12, FAT16 or
// FAT32 volume; the descriptor is then closed.
bool OpenListingVolume(const RegisteredDrive& drive, ListingVolume* volume, uint32_t* code);
void CloseListingVolume(ListingVolume* volume);

// Decodes size bytes, a directory of a FAT32 volume (isFat32) or a FAT16 one, or the leading part
// of one, as they stand on disk, into *entries as ReadListingDirectory lists the directory whole:
// in on-disk order up to its end marker, with each entry's first cluster. It decodes as the
// listing's reads do, for whoever holds a directory's bytes already (the journal's checks).
void DecodeListingEntries(const uint8_t* bytes, size_t size, bool isFat32,
                          std::vector<ListingEntry>* entries);

// A place in a directory at which a read may begin: an entry of the cluster at a step of the
// directory's chain (in the FAT16 root region: step 0, cluster 0, the offset into the region).
struct DirectoryPlace {
  uint32_t step = 0;  // clusters of the chain in front of cluster
  uint32_t cluster = 0;
  uint32_t offset = 0;  // bytes into the cluster, a whole number of entries
};

// The first cluster of the directory that begins at firstCluster (0: the root directory): the
// root cluster on FAT32, 0 for the FAT16 root region.
uint32_t ListingDirectoryKey(const ListingVolume& volume, uint32_t firstCluster);

// Reads the directory that begins at firstCluster (0: the root directory) in on-disk order up to
// its end marker, as a listing shows it: no deleted entries, no long-name entries of their own,
// no volume label. With wanted, the read ends at the first entry whose long or short name is
// wanted without regard to letter case, and *entries holds that entry alone (with the name it
// was found by), or nothing; *foundAt, when given, receives for an entry found a place in front
// of it from which SearchListingDirectoryFrom meets it with the same names: the first entry of
// its long-name run, or the entry itself. False with *code when a read fails or the chain is
// damaged before the read ends.
bool ReadListingDirectory(const ListingVolume& volume, uint32_t firstCluster,
                          const std::u16string* wanted, std::vector<ListingEntry>* entries,
                          uint32_t* code, DirectoryPlace* foundAt = nullptr);

// The whole read of ReadListingDirectory (no search), keeping only the entries of folders (the
// directory attribute set), each as that read lists it: for a walk of the tree, which needs no
// names of files.
bool ReadListingFolders(const ListingVolume& volume, uint32_t firstCluster,
                        std::vector<ListingEntry>* entries, uint32_t* code);

// The whole read of ReadListingDirectory (no search), the same entries in the same order, but a
// file whose 8.3 name is not all blanks and does not begin with a dot comes without its names
// (longName, shortName and storedName empty): for a walk that needs the units of files alone.
bool ReadListingUnits(const ListingVolume& volume, uint32_t firstCluster,
                      std::vector<ListingEntry>* entries, uint32_t* code);

// The search of ReadListingDirectory, begun at from (a place that an earlier search gave) and
// not at the directory's start: the chain is walked afresh through the FAT to from's step, with
// the checks of a whole read, and must still reach from's cluster there; the directory is read
// afresh from that place on. True only when the entry is found so, with *entries and *foundAt
// as ReadListingDirectory gives them. False (with *entries empty) on anything else: a chain that
// no longer reaches the place, or passes a cluster outside the volume, a failed read, damage,
// the end of the directory; a search from the start then gives the answer.
bool SearchListingDirectoryFrom(const ListingVolume& volume, uint32_t firstCluster,
                                const DirectoryPlace& from, const std::u16string& wanted,
                                std::vector<ListingEntry>* entries, DirectoryPlace* foundAt);

// True when no name finds two of the entries of a whole listing (by its long name where the
// entry has one, or by its 8.3 name, without regard to letter case). The names are compared
// through 64-bit hashes: two names that hash alike also give false.
bool NamesAreDistinct(const std::vector<ListingEntry>& entries);
