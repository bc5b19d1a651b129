// The FAT16 and FAT32 on-disk format as the tests read it, from the published format alone: the
// boot sector and the geometry it gives, the layout report it implies, the kinds of directory
// entries, the long-name checksum and runs, the byte order of short names, and the image that
// ordering a directory must leave. Plain computations on bytes: nothing here includes or calls
// the sorter's code, so that it can judge that code, and it builds wherever the tests build
// (the Windows test program and the fuzz targets compile it too).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Field offsets and little-endian access, in a namespace of their own so that they never meet
// the sorter's names in a test that includes both.
namespace ondisk {

// Boot sector fields.
constexpr unsigned kBytesPerSectorOffset = 11;     // 16-bit
constexpr unsigned kSectorsPerClusterOffset = 13;  // 8-bit
constexpr unsigned kReservedSectorsOffset = 14;    // 16-bit
constexpr unsigned kNumberOfFatsOffset = 16;       // 8-bit
constexpr unsigned kRootEntryCountOffset = 17;     // 16-bit
constexpr unsigned kTotalSectors16Offset = 19;     // 16-bit
constexpr unsigned kFatSize16Offset = 22;          // 16-bit
constexpr unsigned kTotalSectors32Offset = 32;     // 32-bit
constexpr unsigned kFatSize32Offset = 36;          // 32-bit, FAT32 layout
constexpr unsigned kRootClusterOffset = 44;        // 32-bit, FAT32 layout
constexpr unsigned kBackupBootSectorOffset = 50;   // 16-bit, FAT32 layout
constexpr unsigned kFat16TypeTextOffset = 54;      // 8 bytes, FAT12/FAT16 layout
constexpr unsigned kFat32TypeTextOffset = 82;      // 8 bytes, FAT32 layout
constexpr unsigned kSignatureOffset = 510;         // 16-bit, 0xAA55
constexpr unsigned kBootSectorBytes = 512;

// Directory entry fields.
constexpr size_t kEntryBytes = 32;
constexpr unsigned kNameBytes = 8;        // the name part of the name field, blank-filled
constexpr unsigned kNameFieldBytes = 11;  // name and extension, no dot
constexpr unsigned kAttributeOffset = 11;
constexpr unsigned kCaseFlagsOffset = 12;
constexpr unsigned kClusterHighOffset = 20;  // 16-bit
constexpr unsigned kClusterLowOffset = 26;   // 16-bit
constexpr unsigned kFileSizeOffset = 28;     // 32-bit
constexpr unsigned kLongNameChecksumOffset = 13;

constexpr uint8_t kLongNameAttribute = 0x0F;  // exactly this value marks a long-name entry
constexpr uint8_t kVolumeLabelBit = 0x08;
constexpr uint8_t kDirectoryBit = 0x10;
constexpr uint8_t kReservedAttributeBits = 0xC0;
constexpr uint8_t kFreeMark = 0x00;      // first byte: a free entry, the end of the directory
constexpr uint8_t kStoredE5Mark = 0x05;  // first byte: a live name whose first byte is 0xE5
constexpr uint8_t kDotMark = 0x2E;       // first byte of "." and ".."
constexpr uint8_t kDeletedMark = 0xE5;   // first byte: a deleted entry
constexpr uint8_t kLastLongNamePiece = 0x40;
constexpr uint8_t kLongNameSequenceMask = 0x1F;
constexpr unsigned kMostLongNamePieces = 20;  // 255 characters, 13 to a piece

inline uint32_t Get16(const uint8_t* p) { return static_cast<uint32_t>(p[0] | (p[1] << 8)); }
inline uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// FAT entries.
constexpr uint32_t kFat32EntryMask = 0x0FFFFFFF;  // the top four bits of a FAT32 entry are not read
constexpr uint32_t kLastClusterFat12 = 0x0FF6;    // the highest number a cluster may have
constexpr uint32_t kLastClusterFat16 = 0xFFEF;
constexpr uint32_t kLastClusterFat32 = 0x0FFFFFEF;
constexpr uint32_t kEndOfChainFat12 = 0x0FF8;  // from here on an entry ends its chain
constexpr uint32_t kEndOfChainFat16 = 0xFFF8;
constexpr uint32_t kEndOfChainFat32 = 0x0FFFFFF8;

// The FAT entry stored at p, as the published format reads it.
inline uint32_t FatEntryValue(const uint8_t* p, bool fat32) {
  return fat32 ? Get32(p) & kFat32EntryMask : Get16(p);
}
// The byte of a FAT of fatBits-bit entries (12, 16 or 32) at which the entry of cluster begins:
// a FAT12 entry takes a byte and a half, so that entry n begins at byte n + n / 2.
inline uint64_t FatEntryByte(int fatBits, uint32_t cluster) {
  return fatBits == 12 ? uint64_t{cluster} + cluster / 2
                       : uint64_t{cluster} * static_cast<uint64_t>(fatBits / 8);
}
// The entry of cluster from the bytes at FatEntryByte (2 of them for FAT12 and FAT16, 4 for
// FAT32): a FAT12 entry is the low 12 bits of its two bytes for an even cluster, the high 12 for
// an odd one.
inline uint32_t FatEntryAt(const uint8_t* p, int fatBits, uint32_t cluster) {
  if (fatBits != 12) return FatEntryValue(p, fatBits == 32);
  const uint32_t pair = Get16(p);
  return (cluster & 1) != 0 ? pair >> 4 : pair & 0x0FFF;
}
// The lowest entry that ends a chain in a FAT of fatBits-bit entries.
inline uint32_t EndOfChainOf(int fatBits) {
  return fatBits == 32 ? kEndOfChainFat32 : fatBits == 12 ? kEndOfChainFat12 : kEndOfChainFat16;
}

}  // namespace ondisk

// ---------------------------------------------------------------------------------------------
// Boot sector
// ---------------------------------------------------------------------------------------------

// The geometry of a volume, from its boot sector.
struct FatGeometry {
  bool isFat32 = false;  // by the form: no 16-bit FAT size (ParseBootSector holds the count to it)
  bool isFat12 = false;  // the FAT16 form over fewer than 4085 clusters: 12-bit FAT entries
  int fatBits = 16;      // 12, 16 or 32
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
  uint32_t dataClusters = 0;     // clusters that the data region holds
  uint32_t lastCluster = 0;      // highest cluster number of the data region
  // The file-system type texts: "FAT3" at offset 82, "FAT16" at offset 54. The layout report
  // names the kind by them.
  bool typeTextFat32 = false;
  bool typeTextFat16 = false;
};

// Reads the geometry from the first 512 bytes of a volume as a reader of the volume takes it:
// the kind by the form of the boot sector (a FAT32 boot sector has no 16-bit FAT size), the
// regions in 64-bit arithmetic, the last cluster as far as the data region, the FAT and the
// numbers a cluster may have reach. False with *error when the fields describe no volume that a
// reader could walk: a sector or cluster size that is no power of two or out of range, no
// reserved sector, no FAT, no data region, a FAT32 root cluster outside it. The signature and
// the kind that the cluster count gives are not judged here. *geometry holds what could be read.
bool ReadBootSectorFields(const uint8_t* bootSector, FatGeometry* geometry, std::string* error);

// ReadBootSectorFields, and a FAT12, FAT16 or FAT32 boot sector as the published format has it:
// the signature 0xAA55; a FAT16 form with fewer clusters than FAT16 has is FAT12, and one with
// as many as FAT32 has is refused as damaged, since the form and the count then disagree on the
// kind.
bool ParseBootSector(const uint8_t* bootSector, FatGeometry* geometry, std::string* error);

// How WalkChain ended.
enum class ChainEnd {
  EndMark,         // at an entry that ends the chain
  OutsideTheData,  // at a cluster number outside 2 .. lastCluster
  TooLong,         // at the limit of clusters
};

// Walks the chain that begins at first, in chain order into *chain: nextOf(cluster) gives the
// FAT entry of a data cluster, as FatEntryValue reads it. The one walker of chains of the
// toolkit: the image reader and the judge of whole runs both take their chains from it.
template <typename NextOf>
ChainEnd WalkChain(uint32_t first, int fatBits, uint32_t lastCluster, uint64_t limit, NextOf nextOf,
                   std::vector<uint32_t>* chain) {
  const uint32_t endFrom = ondisk::EndOfChainOf(fatBits);
  chain->clear();
  for (uint32_t c = first;;) {
    if (c < 2 || c > lastCluster) return ChainEnd::OutsideTheData;
    if (chain->size() >= limit) return ChainEnd::TooLong;
    chain->push_back(c);
    const uint32_t next = nextOf(c);
    if (next >= endFrom) return ChainEnd::EndMark;
    c = next;
  }
}

// The eight lines of the layout report for these values, in the words and order the sorter
// prints them.
std::string LayoutReportText(bool fat32, uint32_t bytesPerSector, uint32_t sectorsPerCluster,
                             uint32_t fatStart, uint32_t fatSize, uint32_t rootStart,
                             uint32_t rootSectors);
// The layout report that a volume of this geometry gives: the kind named by the type text, the
// root region of a FAT16 volume in whole sectors.
std::string ExpectedLayoutReport(const FatGeometry& geometry);

// ---------------------------------------------------------------------------------------------
// Directory entries
// ---------------------------------------------------------------------------------------------

// What an entry is, as the ordering sees it.
enum class EntryKind {
  Free,      // first byte 0x00
  LongName,  // attribute byte exactly 0x0F, whatever the first byte (0xE5 included: deleted
             // pieces directly in front of a live entry still travel with it)
  Deleted,   // first byte 0xE5
  Dot,       // first byte 0x2E: "." or "..", or a stray entry that looks like one
  Ordered,   // a live short entry that takes its place by name: a file, a directory, the label
  Kept,      // a live short entry that takes no part in the order: first byte 0x05 (a name
             // beginning with 0xE5), or a reserved attribute bit (0x40, 0x80) set
};
EntryKind KindOfEntry(const uint8_t* entry);
const char* EntryKindName(EntryKind kind);

// The checksum of an 11-byte short name that its long-name entries carry.
uint8_t ShortNameChecksum(const uint8_t* nameField);

// The first entry number of the valid long-name run that ends directly in front of the short
// entry at index (entries of bytes, a directory), looking back no further than floor: sequence
// numbers counting up from 1 away from the short entry, the farthest piece alone marked as the
// last, every checksum that of the short name, at most 20 pieces. Gives index when no such run
// stands there.
size_t LongNameRunStart(const uint8_t* bytes, size_t index, size_t floor);

// Orders two short entries by their 8 name bytes as unsigned values; a NUL ends a name, and a
// name that has ended sorts first. Negative, zero or positive.
int CompareShortNames(const uint8_t* a, const uint8_t* b);

// Known answers of that order, for every comparison of short names the tests make: two names
// (the bytes of an entry from its first on; blanks fill them to 11) and the sign of a against b.
struct NameOrderAnswer {
  std::string a, b;
  int sign;
};
extern const std::vector<NameOrderAnswer> kNameOrderAnswers;

// The number of bytes in front of the first free entry (the end marker); the whole image when
// there is none.
size_t BytesInUse(const std::vector<uint8_t>& image);
// True when the image begins with two entries whose first byte is 0x2E, in front of its end
// marker: the "." and ".." of a subdirectory, which stay first.
bool HasDotEntries(const std::vector<uint8_t>& image);

// The directory image as ordering it must leave it: the "." and ".." entries first; then, for
// each ordered entry in front of the end marker, in name order (equal names in image order),
// the long-name entries directly in front of it followed by the entry; then each kept entry with
// the long-name entries in front of it, in image order; then zeros to the image's length.
// Deleted and free entries, stray dot entries, long-name entries in front of no live entry and
// everything behind the end marker are left out. No byte inside an entry changes.
std::vector<uint8_t> ExpectedOrder(const std::vector<uint8_t>& image);

// The entry as printable text for failure messages: its name field and attribute byte.
std::string DescribeEntry(const uint8_t* entry);
