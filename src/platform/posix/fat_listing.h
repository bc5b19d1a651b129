// The stand-in's own reader of FAT16 and FAT32 volumes, for the directory listing only: the
// boot sector check and whole directories read as the entries a listing shows. It shares no code
// with the sorter's volume and directory code, and it never writes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Error codes of the listing beyond those of platform.h, Windows-numbered like them.
constexpr uint32_t kErrorUnrecognizedVolume = 1005;  // not a FAT16 or FAT32 boot sector
constexpr uint32_t kErrorFileCorrupt = 1392;         // a directory chain that is damaged

// An image opened for one listing: its descriptor and its geometry.
struct ListingVolume {
  int fd = -1;
  bool isFat32 = false;
  uint32_t bytesPerCluster = 0;
  uint64_t fatOffset = 0;       // bytes: the first FAT
  uint64_t fatBytes = 0;        // bytes of one FAT
  uint64_t rootOffset = 0;      // bytes: the FAT16 root region
  uint32_t rootBytes = 0;       // bytes of the FAT16 root region; 0 on FAT32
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
  uint32_t firstCluster = 0;  // of the entry's data (its directory, for a directory)
};

// Opens the image or device at path read-only and checks its boot sector. False with *code when
// it cannot be read or holds no FAT16 or FAT32 volume; the descriptor is then closed.
bool OpenListingVolume(const std::string& path, ListingVolume* volume, uint32_t* code);
void CloseListingVolume(ListingVolume* volume);

// Reads the directory that begins at firstCluster (0: the root directory) in on-disk order up to
// its end marker, as a listing shows it: no deleted entries, no long-name entries of their own,
// no volume label. With wanted, the read ends at the first entry whose long or short name is
// wanted without regard to letter case, and *entries holds that entry alone (with the name it
// was found by), or nothing. False with *code when a read fails or the chain is damaged before
// the read ends.
bool ReadListingDirectory(const ListingVolume& volume, uint32_t firstCluster,
                          const std::u16string* wanted, std::vector<ListingEntry>* entries,
                          uint32_t* code);
