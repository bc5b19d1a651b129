// exFAT volumes as the tests make and read them, from the published exFAT format alone: a
// writer of small volumes byte by byte (for what no formatting tool or mount makes: deleted
// sets among live ones, vendor entries, broken checksums and chains), and a reader that walks a
// volume's directory tree and gives every entry set's bytes, to judge the sorter by. Nothing
// here includes or calls the sorter's exFAT code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace exfat_image {

constexpr size_t kEntryBytes = 32;

// Boot sector fields the tests set or change.
constexpr unsigned kVolumeLengthOffset = 72;       // 64-bit, sectors
constexpr unsigned kFatOffsetOffset = 80;          // 32-bit, sectors
constexpr unsigned kFatLengthOffset = 84;          // 32-bit, sectors
constexpr unsigned kClusterHeapOffsetOffset = 88;  // 32-bit, sectors
constexpr unsigned kClusterCountOffset = 92;       // 32-bit
constexpr unsigned kRootClusterOffset = 96;        // 32-bit
constexpr unsigned kVolumeFlagsOffset = 106;       // 16-bit
constexpr unsigned kBytesPerSectorShiftOffset = 108;
constexpr unsigned kSectorsPerClusterShiftOffset = 109;
constexpr unsigned kNumberOfFatsOffset = 110;
constexpr unsigned kPercentInUseOffset = 112;

uint32_t Get32(const uint8_t* p);
uint64_t Get64(const uint8_t* p);
void Put16(uint8_t* p, uint32_t v);
void Put32(uint8_t* p, uint32_t v);
void Put64(uint8_t* p, uint64_t v);

// A volume being written: its bytes and where its parts lie.
struct Image {
  std::vector<uint8_t> bytes;
  uint32_t sectorShift = 9;   // log2 of bytes per sector
  uint32_t clusterShift = 0;  // log2 of sectors per cluster
  uint32_t fatOffset = 0;     // sectors
  uint32_t fatLength = 0;     // sectors
  uint32_t heapOffset = 0;    // sectors
  uint32_t clusterCount = 0;
  uint32_t bitmapCluster = 0;
  uint32_t upcaseCluster = 0;
  uint32_t rootCluster = 0;
  std::vector<uint32_t> rootClusters;
  uint32_t nextFree = 2;  // the next cluster Allocate takes
};

uint32_t BytesPerCluster(const Image& image);
uint64_t ClusterOffset(const Image& image, uint32_t cluster);

// A new volume of clusterCount clusters: boot regions, FAT, allocation bitmap, a minimal up-case
// table (ASCII letters only), and a root directory of rootClusters clusters that holds the
// label, bitmap and up-case table entries. Sealed (see Seal).
Image NewImage(uint32_t sectorShift, uint32_t clusterShift, uint32_t clusterCount,
               uint32_t rootClusters = 1);
// Writes the boot checksum of the main boot region and copies it to the backup boot region, for
// a test that changed the boot sector's fields.
void Seal(Image& image);

// Takes count clusters, marks them in the bitmap and, when chained, links them in the FAT;
// gapped leaves a free cluster between each two (a fragmented chain; needs chained).
std::vector<uint32_t> Allocate(Image& image, uint32_t count, bool chained, bool gapped = false);
// Sets the FAT entry of cluster.
void SetFatEntry(Image& image, uint32_t cluster, uint32_t value);

// The 32 bytes of entries, one after the other.
using Entries = std::vector<uint8_t>;

// What a File entry set holds.
struct FileDescription {
  std::u16string name;
  bool directory = false;
  uint32_t firstCluster = 0;
  uint64_t dataLength = 0;
  bool noFatChain = true;
  Entries extra;  // secondary entries behind the name (vendor entries), whole entries
};
// The set of described, its checksum right.
Entries FileSet(const FileDescription& described);
// A vendor extension entry (0xE0) whose bytes are marked with mark.
Entries VendorExtension(uint8_t mark);
// A volume GUID entry (0xA0, a benign primary entry) with its checksum right.
Entries GuidEntry(uint8_t mark);
// The entries the root of NewImage begins with: label, bitmap, up-case table.
Entries RootSystemEntries(const Image& image);
// The same entries with the in-use bit cleared: what a deleted set leaves.
Entries Deleted(Entries entries);
// The set checksum of count entries at set (its own field left out).
uint16_t SetChecksum(const uint8_t* set, size_t count);
// Writes entries over the clusters of a directory, zeros behind them.
void WriteDirectory(Image& image, const std::vector<uint32_t>& clusters, const Entries& entries);
// Stores contents in new contiguous clusters (none for empty contents) and gives a file set's
// described for them, noFatChain set.
FileDescription PutFile(Image& image, const std::u16string& name, const std::string& contents);
// A new directory of count clusters with entries in it, chained in the FAT or contiguous, and
// the described of its set.
FileDescription PutDirectory(Image& image, const std::u16string& name, uint32_t count, bool chained,
                             const Entries& entries, bool gapped = false);

// ---------------------------------------------------------------------------------------------
// Reading a volume
// ---------------------------------------------------------------------------------------------

// One entry set in use, as it stands in a directory.
struct ReadSet {
  Entries bytes;
  uint8_t type = 0;
  bool file = false;
  bool directory = false;
  std::u16string name;
  uint32_t firstCluster = 0;
  uint64_t dataLength = 0;
  bool noFatChain = false;
  bool checksumRight = false;
};

struct ReadDirectory {
  std::u16string path;  // "" for the root, else "/name/name"
  std::vector<uint32_t> clusters;
  std::vector<ReadSet> sets;
  bool endMarkerZeroTail = true;  // everything behind the end of the directory is zero
};

// Reads the sets in use of a directory's bytes into directory->sets.
bool ReadEntrySets(const std::vector<uint8_t>& bytes, ReadDirectory* directory,
                   std::string* problem);
// Walks the directory tree of the exFAT volume in image. False with *problem when the volume or
// a directory cannot be read (chains, sets that run past the end).
bool ReadTree(const std::vector<uint8_t>& image, std::vector<ReadDirectory>* directories,
              std::string* problem);
// The contents of a file set's clusters, DataLength bytes.
std::string FileContents(const std::vector<uint8_t>& image, const ReadSet& set);

std::string Utf8(const std::u16string& text);

}  // namespace exfat_image
