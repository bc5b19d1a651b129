// The tests' own reader and patcher of FAT12, FAT16 and FAT32 images: the boot sector, FAT entries
// and bounded chains, directories as raw 32-byte entries in on-disk order with the byte ranges they
// occupy in the image, the judge of a sorted directory, and the patches that make fixtures no
// formatting tool writes. It reads only the bytes asked for, so that large sparse images stay
// cheap, and it shares no code with the sorter, so that it can judge what the sorter wrote.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/fat_format.h"

// The first FAT of an image, read entry by entry as it is asked for (one sector is kept): the
// entry of each cluster number 0 .. size() - 1, with the top four bits of a FAT32 entry masked
// off as the published format reads them. A sector that cannot be read records a test failure
// and reads as zeros.
struct FatTable {
  uint32_t operator[](uint32_t cluster) const;
  size_t size() const { return entries; }

  std::string path;
  uint64_t offset = 0;  // of the first FAT in the image file
  uint32_t sectorBytes = 0;
  bool fat32 = false;
  int fatBits = 16;  // 12, 16 or 32
  size_t entries = 0;
  mutable uint64_t cachedSector = UINT64_MAX;
  mutable std::vector<uint8_t> cache;
};

// An image opened for reading and patching: its path, geometry, sector 0 and the first FAT.
struct FatImage {
  std::string path;
  FatGeometry geometry;
  std::vector<uint8_t> bootSector;  // the first 512 bytes
  FatTable fat;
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

// --- Reading --------------------------------------------------------------------------------

// Opens an image: reads and checks the boot sector; the FAT is read as it is asked for. False
// with *error on failure.
bool OpenFatImage(const std::string& path, FatImage* image, std::string* error);
// OpenFatImage, recording a test failure when the image cannot be opened.
FatImage MustOpenFatImage(const std::string& path);

// Reads length bytes at offset of the image file.
bool ReadImage(const FatImage& image, uint64_t offset, uint64_t length, std::vector<uint8_t>* out);
// The length bytes at offset; a read that fails records a test failure and gives zeros.
std::vector<uint8_t> ImageBytes(const FatImage& image, uint64_t offset, uint64_t length);

uint64_t ClusterOffset(const FatImage& image, uint32_t cluster);
// The number of the first sector of a cluster.
uint32_t ClusterSector(const FatImage& image, uint32_t cluster);
std::vector<uint8_t> ReadCluster(const FatImage& image, uint32_t cluster);
// The entry of cluster in the first FAT as it is stored, the top four bits of FAT32 included.
uint32_t RawFatEntry(const FatImage& image, uint32_t cluster);

// The chain that begins at firstCluster, bounded by the number of clusters of the volume.
bool FollowChain(const FatImage& image, uint32_t firstCluster, std::vector<uint32_t>* chain,
                 std::string* error);
// The chain as far as it is intact: FollowChain without the reason it stopped.
std::vector<uint32_t> ChainOf(const FatImage& image, uint32_t firstCluster);

bool ReadRootDirectory(const FatImage& image, RawDirectory* dir, std::string* error);
bool ReadChainDirectory(const FatImage& image, uint32_t firstCluster, RawDirectory* dir,
                        std::string* error);
// The directory that begins at firstCluster, or the root for cluster 0, recording a test
// failure when it cannot be read.
RawDirectory MustReadDirectory(const FatImage& image, uint32_t firstCluster);

size_t EntryCount(const RawDirectory& dir);
const uint8_t* EntryAt(const RawDirectory& dir, size_t index);
// The image offset of byte `at` of the directory.
uint64_t DirectoryByteOffset(const RawDirectory& dir, uint64_t at);
// The first cluster of a short entry: high word × 65536 + low word.
uint32_t EntryFirstCluster(const uint8_t* entry);

// The entry number of the first live short entry in front of the end marker whose 11-byte name
// field is nameField; -1 when there is none.
long FindShortEntry(const RawDirectory& dir, const char* nameField);
// FindShortEntry in the directory that begins at firstCluster (0: the root): the entry's image
// offset, recording a test failure (and giving 0) when there is none.
uint64_t ShortEntryOffset(const FatImage& image, uint32_t firstCluster, const char* nameField);
// The first cluster of the entry named nameField in the directory that begins at firstCluster
// (0: the root); 0 when there is none.
uint32_t SubdirectoryCluster(const FatImage& image, uint32_t firstCluster, const char* nameField);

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

// --- Judging --------------------------------------------------------------------------------

// True when an entry other than a long-name entry has a first byte '0' to '9'.
bool DigitRuleHolds(const RawDirectory& dir);

// Judges a directory the sorter has sorted: the "." and ".." entries first (unless it is a root),
// then groups, each a valid long-name run (sequence numbers and checksums) or none followed by
// its live short entry, in ascending order of the 8 name bytes as unsigned bytes (a NUL ends a
// name early); behind them the groups of live entries that take no part in the order (a first
// byte 0x05, a reserved attribute bit); and only zero bytes behind the last group: the image
// that ExpectedOrder makes of it is the image itself. False with *why otherwise.
bool CheckSortedDirectory(const RawDirectory& dir, std::string* why);

// Every live short entry in front of the end marker with the long-name entries directly in front
// of it, as bytes, in ascending byte order: what a sort must keep, each exactly once.
std::vector<std::string> LiveGroups(const RawDirectory& dir);

// Sector numbers at which two images of the same size differ; false with *error when they
// cannot be read or differ in size. Holes that both files have are not read.
bool ChangedSectors(const std::string& before, const std::string& after, uint32_t sectorSize,
                    std::vector<uint64_t>* sectors, std::string* error);
// True when the byte range [offset, offset + length) lies inside one of ranges.
bool InsideRanges(const std::vector<ByteRange>& ranges, uint64_t offset, uint64_t length);

// --- Patching -------------------------------------------------------------------------------
// Each patch writes to the image file at once; an opened FatImage reads the patched bytes from
// then on. A patch that cannot be made records a test failure and gives false.

bool WriteImage(const FatImage& image, uint64_t offset, const std::vector<uint8_t>& bytes);
bool WriteCluster(const FatImage& image, uint32_t cluster, const std::vector<uint8_t>& bytes);
// Sets the entry of cluster to value, as it is given, in every copy of the FAT.
bool SetFatEntry(const FatImage& image, uint32_t cluster, uint32_t value);
// Writes bytes at byte `at` of the directory, across its clusters as the bytes reach them.
bool WriteDirectoryBytes(const FatImage& image, const RawDirectory& dir, uint64_t at,
                         const std::vector<uint8_t>& bytes);
// Sets the first cluster of the short entry at the image offset entryOffset.
bool SetEntryFirstCluster(const FatImage& image, uint64_t entryOffset, uint32_t cluster);
// Gives the live short entry oldField in the directory that begins at firstCluster (0: the root)
// the name field newField, and the long-name entries directly in front of it its new checksum.
bool RenameShortEntry(const FatImage& image, uint32_t firstCluster, const char* oldField,
                      const char* newField);
// The same on the image file at imagePath.
bool RenameShortEntry(const std::string& imagePath, uint32_t firstCluster, const char* oldField,
                      const char* newField);
// Writes bytes at offset of sector 0 and, on FAT32, of its backup copy.
bool PatchBootSector(const FatImage& image, uint32_t offset, const std::vector<uint8_t>& bytes);

// --- Text -----------------------------------------------------------------------------------

// Code page 437 text to UTF-8.
std::string Cp437ToUtf8Text(const std::string& text);
