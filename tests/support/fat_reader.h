// The tests' own reader of FAT16 and FAT32 images: the boot sector, the first FAT, bounded
// chains, directories as raw 32-byte entries in on-disk order with the byte ranges they occupy
// in the image, and the judges of a sorted directory. It shares no code with the sorter, so
// that it can judge what the sorter wrote.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The geometry of a volume, from its boot sector.
struct FatGeometry {
  bool isFat32 = false;
  uint32_t bytesPerSector = 0;
  uint32_t sectorsPerCluster = 0;
  uint32_t bytesPerCluster = 0;
  uint32_t reservedSectors = 0;
  uint32_t numberOfFats = 0;
  uint32_t rootEntryCount = 0;  // FAT16
  uint32_t fatSize = 0;         // sectors of one FAT
  uint32_t totalSectors = 0;
  uint32_t rootCluster = 0;      // FAT32
  uint32_t rootStart = 0;        // first sector after the FATs
  uint32_t rootDirSectors = 0;   // FAT16 root region, rounded up to whole sectors; 0 on FAT32
  uint32_t firstDataSector = 0;  // sector of cluster 2
  uint32_t lastCluster = 0;      // highest cluster number of the data region
};

// An image opened for reading: its path, geometry, sector 0 and the first FAT.
struct FatImage {
  std::string path;
  FatGeometry geometry;
  std::vector<uint8_t> bootSector;
  std::vector<uint32_t> fat;  // one entry per cluster number, 0 .. lastCluster
};

struct ByteRange {
  uint64_t offset = 0;
  uint64_t length = 0;
};

// One directory, read whole: every cluster of its chain in chain order, or the FAT16 root region.
struct RawDirectory {
  std::string longPath;   // long names from the root, separated by '/'; empty for the root
  std::string shortPath;  // the 8-bit path the sorter lists it by: "E:\", then each name and '\'
  bool isRoot = false;
  uint32_t firstCluster = 0;       // 0 for the FAT16 root region
  std::vector<uint32_t> clusters;  // chain order; empty for the FAT16 root region
  std::vector<ByteRange> ranges;   // where its bytes lie in the image, in directory order
  std::vector<uint8_t> bytes;      // the whole directory: 32-byte entries in on-disk order
};

// A live entry of a directory as a directory listing shows it.
struct ListedEntry {
  uint32_t index = 0;     // entry number of the short entry
  uint32_t runStart = 0;  // entry number of the first long-name entry; index when there is none
  bool hasLongName = false;
  std::string longName;   // UTF-8: the long name, or the 8.3 name with its lower-case flags
  std::string shortName;  // 8-bit "NAME.EXT" as stored (0x05 read as 0xE5), no blanks
  std::string listName;   // 8-bit name a listing hands on as the short name, or the long name
                          // (in the same code page) when the entry has no separate short name
  uint8_t attributes = 0;
  uint32_t firstCluster = 0;
  uint32_t size = 0;
};

// Opens an image: checks the boot sector and reads the first FAT. False with *error on failure.
bool OpenFatImage(const std::string& path, FatImage* image, std::string* error);
// Reads length bytes at offset of the image file.
bool ReadImage(const FatImage& image, uint64_t offset, uint64_t length, std::vector<uint8_t>* out);

uint64_t ClusterOffset(const FatImage& image, uint32_t cluster);
// The chain that begins at firstCluster, bounded by the number of clusters of the volume.
bool FollowChain(const FatImage& image, uint32_t firstCluster, std::vector<uint32_t>* chain,
                 std::string* error);

bool ReadRootDirectory(const FatImage& image, RawDirectory* dir, std::string* error);
bool ReadChainDirectory(const FatImage& image, uint32_t firstCluster, RawDirectory* dir,
                        std::string* error);

size_t EntryCount(const RawDirectory& dir);
const uint8_t* EntryAt(const RawDirectory& dir, size_t index);

// The live files and directories of a directory in on-disk order, up to its end marker, without
// the "." and ".." entries and the volume label.
std::vector<ListedEntry> ListEntries(const RawDirectory& dir);
// The directory named by a '/'-separated path of long or short names, in any letter case;
// the empty path names the root.
bool FindDirectory(const FatImage& image, const std::string& path, RawDirectory* dir,
                   std::string* error);

// The directory start and every directory below it, the directories below each directory before
// it in listing order, start last. With skipDotNamed, a directory whose long name begins with a
// full stop is passed over with everything below it, as the sorter's directory list does.
bool CollectTree(const FatImage& image, const RawDirectory& start, bool skipDotNamed,
                 std::vector<RawDirectory>* out, std::string* error);

// The checksum of an 11-byte short name that its long-name entries carry.
uint8_t ShortNameChecksum(const uint8_t* nameField);

// True when an entry other than a long-name entry has a first byte '0' to '9'.
bool DigitRuleHolds(const RawDirectory& dir);

// Judges a directory the sorter has sorted: the "." and ".." entries first (unless it is a root),
// then groups, each a valid long-name run (sequence numbers and checksums) or none followed by
// its live short entry, in ascending order of the 8 name bytes as unsigned bytes (a NUL ends a
// name early); behind them the groups of live entries that take no part in the order (a first
// byte 0x05, a reserved attribute bit); and only zero bytes behind the last group. False with
// *why otherwise.
bool CheckSortedDirectory(const RawDirectory& dir, std::string* why);

// Every live short entry with the long-name entries directly in front of it, as bytes, in
// ascending byte order: what a sort must keep, each exactly once.
std::vector<std::string> LiveGroups(const RawDirectory& dir);

// Sector numbers at which two images of the same size differ; false with *error when they
// cannot be read or differ in size.
bool ChangedSectors(const std::string& before, const std::string& after, uint32_t sectorSize,
                    std::vector<uint64_t>* sectors, std::string* error);
// True when the byte range [offset, offset + length) lies inside one of ranges.
bool InsideRanges(const std::vector<ByteRange>& ranges, uint64_t offset, uint64_t length);

// Code page 437 text to UTF-8.
std::string Cp437ToUtf8Text(const std::string& text);
// The entry as printable text for failure messages.
std::string DescribeEntry(const uint8_t* entry);
