// An exFAT volume as the sorter reads it: the main boot region checked and its geometry, the
// clusters of a directory (from the FAT, or contiguous), a directory loaded and written back to
// the clusters it came from, and the volume's up-case table. The allocation bitmap, the up-case
// table, the FAT and the boot region are only ever read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "exfat/device.h"

// Fields of the main boot sector (offsets in bytes; sector and cluster numbers little-endian).
constexpr unsigned kExfatJumpBootOffset = 0;        // 3 bytes, EB 76 90
constexpr unsigned kExfatFileSystemNameOffset = 3;  // 8 bytes, "EXFAT   "
constexpr unsigned kExfatMustBeZeroOffset = 11;     // 53 bytes of zero
constexpr unsigned kExfatMustBeZeroBytes = 53;
constexpr unsigned kExfatVolumeLengthOffset = 72;       // 64-bit, sectors
constexpr unsigned kExfatFatOffsetOffset = 80;          // 32-bit, sectors from the volume's start
constexpr unsigned kExfatFatLengthOffset = 84;          // 32-bit, sectors
constexpr unsigned kExfatClusterHeapOffsetOffset = 88;  // 32-bit, sectors
constexpr unsigned kExfatClusterCountOffset = 92;       // 32-bit, clusters
constexpr unsigned kExfatRootClusterOffset = 96;        // 32-bit, cluster number
constexpr unsigned kExfatSerialOffset = 100;            // 32-bit
constexpr unsigned kExfatRevisionOffset = 104;          // 16-bit, major in the high byte
constexpr unsigned kExfatVolumeFlagsOffset = 106;       // 16-bit
constexpr unsigned kExfatBytesPerSectorShiftOffset = 108;     // 8-bit, log2 of bytes
constexpr unsigned kExfatSectorsPerClusterShiftOffset = 109;  // 8-bit, log2 of sectors
constexpr unsigned kExfatNumberOfFatsOffset = 110;            // 8-bit
constexpr unsigned kExfatPercentInUseOffset = 112;            // 8-bit
constexpr unsigned kExfatBootSignatureOffset = 510;           // 16-bit, 0xAA55
constexpr unsigned kExfatBootSectorBytes = 512;               // what the first look takes
constexpr unsigned kExfatBootRegionSectors = 12;  // boot sector, 8 extended, OEM, reserved,
                                                  // and the checksum sector (number 11)
constexpr uint16_t kExfatVolumeDirty = 0x0002;    // VolumeFlags bits
constexpr uint16_t kExfatMediaFailure = 0x0004;

constexpr uint32_t kExfatEntryBytes = 32;
// The largest directory the file system allows, in bytes.
constexpr uint64_t kExfatMostDirectoryBytes = 256ull * 1024 * 1024;

// The geometry and state of a volume, from its main boot sector.
struct ExfatVolume {
  uint32_t bytesPerSector = 0;
  uint32_t bytesPerCluster = 0;
  uint8_t bytesPerSectorShift = 0;
  uint8_t sectorsPerClusterShift = 0;
  uint64_t volumeLength = 0;       // sectors
  uint32_t fatOffset = 0;          // sectors
  uint32_t fatLength = 0;          // sectors
  uint32_t clusterHeapOffset = 0;  // sectors
  uint32_t clusterCount = 0;
  uint32_t rootCluster = 0;
  uint32_t serialNumber = 0;
  uint16_t volumeFlags = 0;
  bool volumeDirty = false;   // the volume was not cleanly unmounted
  bool mediaFailure = false;  // the medium has reported failures
  // The first fault of the boot region after which the volume can still be read (see
  // ExamineExfatBootRegion); empty when it has none.
  std::string flaw;
};

// Whether the sector (512 bytes at least) names itself exFAT: the jump and the file system name.
// For the choice of a partition; ReadExfatBootRegion checks the rest.
bool LooksLikeExfatBootSector(const uint8_t* sector);

// The boot checksum of sectors 0 to 10 of region (bytesPerSector each), VolumeFlags and
// PercentInUse of sector 0 left out, as sector 11 repeats it.
uint32_t ExfatBootChecksum(const uint8_t* region, uint32_t bytesPerSector);

// Examines the main boot region (the 12 sectors in region, bytes long; the boot sector gives
// their size) for a device of deviceBytes bytes, as far as the volume's directories can be read
// by it, and gives its geometry in *volume. False with one problem text when it is no exFAT boot
// region, a TexFAT volume (two FATs), or a field that reading needs is unusable: a shift out of
// range, the FAT out of its place before the cluster heap, the heap past the end of the device,
// the root's cluster outside the heap. The faults after which every read still lies inside the
// device (the boot checksum, the signature, a VolumeLength past the device or short of the heap)
// are no refusal here: volume->flaw names the first of them. Nor are the dirty and
// media-failure flags: the Linux program's check before writing judges them (fs/fs.h, JudgeFs).
bool ExamineExfatBootRegion(const uint8_t* region, size_t bytes, uint64_t deviceBytes,
                            ExfatVolume* volume, std::string* problem);
// Checks the main boot region as ExamineExfatBootRegion does, its faults refused too: false with
// the first of them as the problem text.
bool CheckExfatBootRegion(const uint8_t* region, size_t bytes, uint64_t deviceBytes,
                          ExfatVolume* volume, std::string* problem);
// Reads the main boot region from the device and checks it as CheckExfatBootRegion does.
bool ReadExfatBootRegion(const ExfatDevice& device, ExfatVolume* volume, std::string* problem);
// Reads the main boot region from the device and examines it as ExamineExfatBootRegion does.
bool ReadAndExamineExfatBootRegion(const ExfatDevice& device, ExfatVolume* volume,
                                   std::string* problem);

// Reads and checks the backup boot region (the 12 sectors behind the main one), for the repair
// of a main boot region that fails its checks. The sector size is the backup's own.
bool ReadExfatBackupBootRegion(const ExfatDevice& device, ExfatVolume* volume,
                               std::string* problem);

// Where a directory lies: the root by the FAT from its first cluster, any other directory by its
// stream extension.
struct ExfatDirectoryPlace {
  bool root = false;
  uint32_t firstCluster = 0;
  uint64_t dataLength = 0;       // bytes; not used for the root
  bool noFatChain = false;       // the clusters are contiguous and the FAT holds nothing for them
  uint64_t validDataLength = 0;  // a file's bytes that hold data; those behind read as zeros
};

// The place of the volume's root directory.
ExfatDirectoryPlace ExfatRootPlace(const ExfatVolume& volume);

// A directory as loaded: its clusters in order and their bytes.
struct ExfatDirectory {
  ExfatDirectoryPlace place;
  std::vector<uint32_t> clusters;
  std::vector<uint8_t> bytes;
};

// The byte offset of a cluster from the volume's start.
uint64_t ExfatClusterOffset(const ExfatVolume& volume, uint32_t cluster);

// The clusters of the directory at place. False with a problem text when the chain loops, links
// outside the cluster heap, ends before DataLength, or is longer than a directory may be.
bool ExfatDirectoryClusters(const ExfatDevice& device, const ExfatVolume& volume,
                            const ExfatDirectoryPlace& place, std::vector<uint32_t>* clusters,
                            std::string* problem);
// The clusters that a file's stream extension (place) allocates, as far as they lie in the
// cluster heap: DataLength's clusters, contiguous from its first cluster (NoFatChain) or along
// the FAT, where a chain that ends early, loops or leaves the heap ends what is given. False
// with a problem text when a FAT sector cannot be read.
bool ExfatFileClusters(const ExfatDevice& device, const ExfatVolume& volume,
                       const ExfatDirectoryPlace& place, std::vector<uint32_t>* clusters,
                       std::string* problem);
// Reads the directory at place.
bool LoadExfatDirectory(const ExfatDevice& device, const ExfatVolume& volume,
                        const ExfatDirectoryPlace& place, ExfatDirectory* directory,
                        std::string* problem);
// Writes bytes (as long as directory.bytes) over the loaded directory: each cluster whose bytes
// differ goes back to the cluster it was read from, in order. When a write fails, the clusters
// already written are put back as they were loaded, and false comes with the problem text (and
// whether that put-back failed too).
bool WriteExfatDirectory(const ExfatDevice& device, const ExfatVolume& volume,
                         const ExfatDirectory& directory, const std::vector<uint8_t>& bytes,
                         std::string* problem);

// The clusters of the allocation bitmap and the up-case table that the root's entries name:
// those of their FAT chains and, as their DataLength gives, those contiguous from their first
// cluster (within the heap), so that no directory is ever written over them.
std::vector<uint32_t> ExfatSystemClusters(const ExfatDevice& device, const ExfatVolume& volume,
                                          const ExfatDirectory& root);

// Reads the allocation bitmap that the root's first bitmap entry names, along its FAT chain or,
// where the FAT holds none, contiguous from its first cluster. False with a problem text when
// the root names none or it cannot be read.
bool ReadExfatBitmap(const ExfatDevice& device, const ExfatVolume& volume,
                     const ExfatDirectory& root, std::vector<uint8_t>* bitmap,
                     std::string* problem);
// Whether the bitmap marks cluster allocated (false for a cluster that it does not reach).
bool ExfatClusterAllocated(const std::vector<uint8_t>& bitmap, uint32_t cluster);

// The volume's up-case table, expanded: the up-case of code unit c is map[c] for c below
// map.size(), else c itself.
struct ExfatUpcase {
  std::vector<char16_t> map;
};

// Expands an up-case table as stored (bytes long; runs of identity mappings may be compressed
// as 0xFFFF and their length). False with a problem text when it is malformed.
bool ExpandExfatUpcase(const uint8_t* table, size_t bytes, ExfatUpcase* upcase,
                       std::string* problem);
// Finds the up-case table entry among the root directory's bytes, reads the table through the
// FAT, checks its TableChecksum and expands it.
bool ReadExfatUpcase(const ExfatDevice& device, const ExfatVolume& volume,
                     const ExfatDirectory& root, ExfatUpcase* upcase, std::string* problem);
char16_t ExfatUpcaseUnit(const ExfatUpcase& upcase, char16_t unit);
// Whether two names are the same name to the volume: equal when up-cased through its table.
bool ExfatNamesMatch(const ExfatUpcase& upcase, const char16_t* a, size_t aLength,
                     const char16_t* b, size_t bLength);
