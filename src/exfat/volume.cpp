// The main boot region, cluster chains, directory transfers and the up-case table of an exFAT
// volume, as the published exFAT format describes them (its sections 3.1, 3.4, 4.1, 6.2, 7.2).
#include "exfat/volume.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "ondisk/bytes.h"

namespace {

constexpr uint8_t kJumpBoot[3] = {0xEB, 0x76, 0x90};
// Eight characters padded with blanks, and the terminating zero, which the comparisons leave out
// by their length of 8.
constexpr char kFileSystemName[9] = "EXFAT   ";
constexpr uint16_t kBootSignature = 0xAA55;
constexpr uint8_t kMinBytesPerSectorShift = 9;
constexpr uint8_t kMaxBytesPerSectorShift = 12;
constexpr uint8_t kMaxClusterShift = 25;  // bytes per cluster at most 32 MiB
constexpr uint32_t kMinFatOffset = 24;    // sectors: behind the main and backup boot regions
constexpr uint64_t kMinVolumeBytes = 1024 * 1024;
// With this many clusters the highest cluster number is 0xFFFFFFF6, one below kBadCluster. The
// marks for a bad cluster and for the end of a chain therefore fail InHeap on any volume that
// passed the examination.
constexpr uint32_t kMostClusters = 0xFFFFFFF5;  // 2^32 - 11
// Both the index of the sector that holds the checksums and the number of sectors before it that
// are summed.
constexpr uint32_t kChecksumSector = 11;
constexpr uint8_t kRevisionMajor = 1;

constexpr uint32_t kFirstCluster = 2;  // cluster numbers of the heap begin at 2
constexpr uint32_t kFatEntryBytes = 4;
// The mark in the FAT entry of a chain's last cluster.
constexpr uint32_t kEndOfChain = 0xFFFFFFFF;
constexpr uint32_t kBadCluster = 0xFFFFFFF7;

// Directory entry fields used here.
constexpr uint8_t kEndOfDirectory = 0x00;
constexpr uint8_t kBitmapType = 0x81;
constexpr uint8_t kUpcaseTableType = 0x82;
constexpr unsigned kUpcaseChecksumOffset = 4;         // 32-bit
constexpr unsigned kFirstClusterOffset = 20;          // 32-bit, cluster number
constexpr unsigned kDataLengthOffset = 24;            // 64-bit, bytes
// 65536 units of 2 bytes and 4 more, 131076 bytes. The bound is tested before the table's buffer
// is allocated.
constexpr uint64_t kMostUpcaseBytes = 2 * 65536 + 4;  // every unit mapped, and slack
// In a stored table this unit, when another follows, begins a run of units that map to themselves;
// the one that follows is the run's length.
constexpr char16_t kUpcaseRunMark = 0xFFFF;

// The rotating sum that the boot checksum and the up-case table's checksum use.
uint32_t Rotate(uint32_t sum, uint8_t byte) {
  // Rotates right by one bit within 32 bits, then adds the byte modulo 2^32: a sum of 3 and a byte
  // of 2 give 0x80000000 + 1 + 2 = 0x80000003.
  return ((sum & 1) ? 0x80000000u : 0u) + (sum >> 1) + byte;
}

std::string Text(const char* what, uint64_t value) {
  return std::string(what) + " " + std::to_string(value);
}

bool InHeap(const ExfatVolume& volume, uint32_t cluster) {
  // The first test keeps the subtraction from wrapping for clusters 0 and 1. With 100 clusters, 2
  // to 101 are in the heap.
  return cluster >= kFirstCluster && cluster - kFirstCluster < volume.clusterCount;
}

// Reads FAT entries, one sector at a time, keeping the last sector read.
struct FatReader {
  const ExfatDevice* device;
  const ExfatVolume* volume;
  // This value means that no sector is held. The sector of a 32-bit cluster number is far below
  // it.
  uint64_t sector = UINT64_MAX;
  std::vector<uint8_t> bytes;
};

// Cluster 1000 has its entry at byte 4000 of the FAT: with sectors of 512 bytes that is byte 416
// of sector 7. Entries of 4 bytes do not cross sectors. The callers pass clusters of the heap,
// whose entries the examined FatLength covers.
bool FatEntry(FatReader& fat, uint32_t cluster, uint32_t* entry, std::string* problem) {
  const uint64_t offset = static_cast<uint64_t>(cluster) * kFatEntryBytes;
  const uint64_t sector = offset / fat.volume->bytesPerSector;
  if (sector != fat.sector) {
    fat.bytes.resize(fat.volume->bytesPerSector);
    const uint64_t at =
        (static_cast<uint64_t>(fat.volume->fatOffset) + sector) * fat.volume->bytesPerSector;
    if (!ExfatRead(*fat.device, at, fat.bytes.data(), fat.bytes.size(), problem)) {
      // A failed read may have overwritten part of the buffer, so the sector held before is
      // forgotten too and the next call reads anew.
      fat.sector = UINT64_MAX;
      return false;
    }
    fat.sector = sector;
  }
  *entry = Get32(fat.bytes.data() + offset % fat.volume->bytesPerSector);
  return true;
}

// Follows the FAT from first: exactly count clusters when count is given, else to the end of
// the chain, at most most clusters.
bool WalkChain(const ExfatDevice& device, const ExfatVolume& volume, uint32_t first, uint64_t count,
               bool toEnd, uint64_t most, std::vector<uint32_t>* clusters, std::string* problem) {
  // A counted walk of zero clusters does not enter the loop: it succeeds with an empty list,
  // whatever first is.
  clusters->clear();
  FatReader fat{&device, &volume, UINT64_MAX, {}};
  std::unordered_set<uint32_t> seen;
  uint32_t cluster = first;
  while (toEnd || clusters->size() < count) {
    // Tested for first and for each cluster that follows, before its FAT entry is read. A chain
    // that runs into an entry of 0 or 1 also ends here, on the next turn.
    if (!InHeap(volume, cluster)) {
      *problem = Text("its cluster chain leaves the cluster heap at cluster", cluster);
      return false;
    }
    // Without the record of clusters seen, a chain such as 5, 6, 5 would put the same cluster into
    // a directory twice, and a write would then overwrite one part with another.
    if (!seen.insert(cluster).second) {
      *problem = Text("its cluster chain loops at cluster", cluster);
      return false;
    }
    // Tested before the cluster is added, so that the list does not grow beyond most. Callers that
    // pass their count as most do not meet this, since the walk stops at count first.
    if (clusters->size() == most) {
      *problem = "its cluster chain is longer than a directory may be";
      return false;
    }
    clusters->push_back(cluster);
    // A counted walk stops without reading the last cluster's FAT entry, so a chain that goes on
    // past the count is accepted.
    if (!toEnd && clusters->size() == count) break;
    uint32_t next = 0;
    if (!FatEntry(fat, cluster, &next, problem)) return false;
    // The end mark is a success only for a walk to the end. In a counted walk it comes too early,
    // because the last cluster's entry is not read.
    if (next == kEndOfChain) {
      if (toEnd) break;
      *problem = "its cluster chain ends before its length (" + std::to_string(clusters->size()) +
                 " of " + std::to_string(count) + " clusters)";
      return false;
    }
    if (next == kBadCluster) {
      *problem = Text("its cluster chain runs into a bad cluster after cluster", cluster);
      return false;
    }
    cluster = next;
  }
  return true;
}

// Reads the clusters into *out, each run of consecutive clusters in one transfer, and keeps the
// first bytes bytes.
bool ReadClusters(const ExfatDevice& device, const ExfatVolume& volume,
                  const std::vector<uint32_t>& clusters, uint64_t bytes, std::vector<uint8_t>* out,
                  std::string* problem) {
  const size_t size = volume.bytesPerCluster;
  out->assign(clusters.size() * size, 0);
  for (size_t i = 0; i < clusters.size();) {
    // Clusters 5, 6, 7, 20 make a run of three and a run of one, two transfers in all. The buffer
    // follows the order of the list, so cluster i of the list begins at i * size.
    size_t run = 1;
    while (i + run < clusters.size() && clusters[i + run] == clusters[i] + run) ++run;
    if (!ExfatRead(device, ExfatClusterOffset(volume, clusters[i]), out->data() + i * size,
                   run * size, problem)) {
      return false;
    }
    i += run;
  }
  // Drops what lies behind the length wanted in the last cluster. The table's checksum depends on
  // this, as it covers the table's bytes alone.
  out->resize(static_cast<size_t>(bytes));
  return true;
}

}  // namespace

bool LooksLikeExfatBootSector(const uint8_t* sector) {
  return memcmp(sector + kExfatJumpBootOffset, kJumpBoot, sizeof kJumpBoot) == 0 &&
         memcmp(sector + kExfatFileSystemNameOffset, kFileSystemName, 8) == 0;
}

// Sums the sectors before the checksum sector, 5632 bytes with sectors of 512. The flags and the
// percentage in use are skipped because they change while the volume is in use, without a new
// checksum being written. region must hold at least these 11 sectors.
uint32_t ExfatBootChecksum(const uint8_t* region, uint32_t bytesPerSector) {
  uint32_t sum = 0;
  const size_t bytes = static_cast<size_t>(bytesPerSector) * kChecksumSector;
  for (size_t i = 0; i < bytes; ++i) {
    if (i == kExfatVolumeFlagsOffset || i == kExfatVolumeFlagsOffset + 1 ||
        i == kExfatPercentInUseOffset) {
      continue;
    }
    sum = Rotate(sum, region[i]);
  }
  return sum;
}

// Faults come in two kinds: one that makes the fields unusable returns false and leaves *volume as
// it was, while one that still allows reading is noted in flaw and the result is true. The order
// of the tests counts, as later ones compute with fields that earlier ones have limited.
bool ExamineExfatBootRegion(const uint8_t* region, size_t bytes, uint64_t deviceBytes,
                            ExfatVolume* volume, std::string* problem) {
  // The boot sector is enough for the tests of its fields. The length of the whole region is
  // tested further down, once the sector size is known, so that a bad field is named rather than a
  // short buffer.
  if (bytes < kExfatBootSectorBytes) {
    *problem = "the boot sector is incomplete";
    return false;
  }
  const uint8_t* boot = region;
  if (memcmp(boot + kExfatFileSystemNameOffset, kFileSystemName, 8) != 0) {
    *problem = "the boot sector does not name the exFAT file system";
    return false;
  }
  if (memcmp(boot + kExfatJumpBootOffset, kJumpBoot, sizeof kJumpBoot) != 0) {
    *problem = "the boot sector's jump instruction is not the exFAT one";
    return false;
  }
  for (unsigned i = 0; i < kExfatMustBeZeroBytes; ++i) {
    if (boot[kExfatMustBeZeroOffset + i] != 0) {
      *problem = "the boot sector's MustBeZero field is not zero (a FAT boot sector?)";
      return false;
    }
  }
  ExfatVolume v;
  v.bytesPerSectorShift = boot[kExfatBytesPerSectorShiftOffset];
  v.sectorsPerClusterShift = boot[kExfatSectorsPerClusterShiftOffset];
  // The limits must hold before the shifts below, and before the subtraction in the next test.
  if (v.bytesPerSectorShift < kMinBytesPerSectorShift ||
      v.bytesPerSectorShift > kMaxBytesPerSectorShift) {
    *problem = Text("the boot sector's BytesPerSectorShift is", v.bytesPerSectorShift) +
               " (9 to 12 are valid)";
    return false;
  }
  // Sector and cluster shift together may be 25: sectors of 512 bytes (shift 9) allow a cluster
  // shift of 16, those of 4096 (shift 12) one of 13. So bytesPerCluster fits into 32 bits.
  if (v.sectorsPerClusterShift > kMaxClusterShift - v.bytesPerSectorShift) {
    *problem = Text("the boot sector's SectorsPerClusterShift is", v.sectorsPerClusterShift) +
               ", clusters over 32 MiB";
    return false;
  }
  v.bytesPerSector = 1u << v.bytesPerSectorShift;
  v.bytesPerCluster = v.bytesPerSector << v.sectorsPerClusterShift;
  const uint8_t fats = boot[kExfatNumberOfFatsOffset];
  if (fats == 2) {
    *problem = "the volume is a TexFAT volume (two FATs), which this program does not sort";
    return false;
  }
  if (fats != 1) {
    *problem = Text("the boot sector's NumberOfFats is", fats);
    return false;
  }
  // The revision is stored low byte first, so the second byte is the major one. The minor revision
  // is not tested.
  if (boot[kExfatRevisionOffset + 1] != kRevisionMajor) {
    *problem =
        Text("the file system's major revision is", boot[kExfatRevisionOffset + 1]) + ", not 1";
    return false;
  }
  v.volumeLength = Get64(boot + kExfatVolumeLengthOffset);
  v.fatOffset = Get32(boot + kExfatFatOffsetOffset);
  v.fatLength = Get32(boot + kExfatFatLengthOffset);
  v.clusterHeapOffset = Get32(boot + kExfatClusterHeapOffsetOffset);
  v.clusterCount = Get32(boot + kExfatClusterCountOffset);
  v.rootCluster = Get32(boot + kExfatRootClusterOffset);
  v.serialNumber = Get32(boot + kExfatSerialOffset);
  v.volumeFlags = Get16(boot + kExfatVolumeFlagsOffset);
  v.volumeDirty = (v.volumeFlags & kExfatVolumeDirty) != 0;
  v.mediaFailure = (v.volumeFlags & kExfatMediaFailure) != 0;

  // The sum is made in 64 bits, since two 32-bit fields could wrap. A FAT that ends exactly where
  // the heap begins is accepted.
  if (v.fatOffset < kMinFatOffset ||
      static_cast<uint64_t>(v.fatOffset) + v.fatLength > v.clusterHeapOffset) {
    *problem = Text("the boot sector's FatOffset is", v.fatOffset) +
               ", outside the space before the cluster heap";
    return false;
  }
  // The FAT has two entries before that of cluster 2, hence the 2. For 1000 clusters it needs 4008
  // bytes: 7 sectors of 512 (3584) are too few, 8 (4096) are enough.
  const uint64_t fatBytesNeeded = (static_cast<uint64_t>(v.clusterCount) + 2) * kFatEntryBytes;
  if (static_cast<uint64_t>(v.fatLength) * v.bytesPerSector < fatBytesNeeded) {
    *problem = Text("the boot sector's FatLength is", v.fatLength) +
               " sectors, too short for its clusters";
    return false;
  }
  // Where the cluster heap ends, in sectors: the FAT lies before it, so that a heap inside the
  // device puts every structure that a read follows inside it.
  const uint64_t heapEnd = static_cast<uint64_t>(v.clusterHeapOffset) +
                           (static_cast<uint64_t>(v.clusterCount) << v.sectorsPerClusterShift);
  // The shift of deviceBytes rounds down, so an incomplete sector at the device's end does not
  // count. A heap at sector 4096 with 1000 clusters of 8 sectors ends at sector 12096, and the
  // device must hold at least that many.
  if (v.clusterCount == 0 || v.clusterCount > kMostClusters ||
      heapEnd > deviceBytes >> v.bytesPerSectorShift) {
    *problem = Text("the boot sector's ClusterCount is", v.clusterCount) +
               ", more than the device holds behind the ClusterHeapOffset of " +
               std::to_string(v.clusterHeapOffset) + " sectors";
    return false;
  }
  // InHeap needs the cluster count, so this follows the test of it.
  if (!InHeap(v, v.rootCluster)) {
    *problem = Text("the boot sector's FirstClusterOfRootDirectory is", v.rootCluster) +
               ", outside the cluster heap";
    return false;
  }
  if (bytes < static_cast<size_t>(kExfatBootRegionSectors) * v.bytesPerSector) {
    *problem = "the boot region is incomplete";
    return false;
  }

  // The faults after which the volume can still be read: the first is noted.
  std::string flaw;
  // Later faults do not replace the first one, so the order of the calls below decides which is
  // reported.
  auto note = [&flaw](const std::string& text) {
    if (flaw.empty()) flaw = text;
  };
  if (Get16(boot + kExfatBootSignatureOffset) != kBootSignature)
    note("the boot sector's signature is not 0xAA55");
  // Less than 1 MiB (2048 sectors of 512 bytes), or so many sectors that their length in bytes
  // would not fit into 64 bits. The three tests of lengths form one chain, so only the first that
  // applies is noted.
  if (v.volumeLength < kMinVolumeBytes >> v.bytesPerSectorShift ||
      v.volumeLength > UINT64_MAX >> v.bytesPerSectorShift) {
    note(Text("the boot sector's VolumeLength is", v.volumeLength) + " sectors");
  } else if (v.volumeLength > deviceBytes >> v.bytesPerSectorShift) {
    note("the volume is longer than its device (" + std::to_string(v.volumeLength) +
         " sectors of " + std::to_string(v.bytesPerSector) + " bytes, the device holds " +
         std::to_string(deviceBytes) + " bytes)");
  } else if (heapEnd > v.volumeLength) {
    note(Text("the boot sector's ClusterCount is", v.clusterCount) +
         ", more than the volume holds");
  }
  const uint32_t sum = ExfatBootChecksum(region, v.bytesPerSector);
  const uint8_t* checksums = region + static_cast<size_t>(kChecksumSector) * v.bytesPerSector;
  // The checksum sector repeats the 32-bit sum over its whole length, 128 times in a sector of 512
  // bytes. Each copy must match, and one that differs settles it.
  for (uint32_t i = 0; i < v.bytesPerSector; i += 4) {
    if (Get32(checksums + i) != sum) {
      note("the boot region's checksum does not match its sectors");
      break;
    }
  }
  v.flaw = flaw;
  *volume = v;
  return true;
}

// The strict form: a flaw that the examination only notes is a failure here. *volume is set only
// on success.
bool CheckExfatBootRegion(const uint8_t* region, size_t bytes, uint64_t deviceBytes,
                          ExfatVolume* volume, std::string* problem) {
  ExfatVolume examined;
  if (!ExamineExfatBootRegion(region, bytes, deviceBytes, &examined, problem)) return false;
  if (!examined.flaw.empty()) {
    *problem = examined.flaw;
    return false;
  }
  *volume = examined;
  return true;
}

namespace {

// Reads the boot region whose first sector lies at offset and examines it (strict: checks it);
// expectedShift, when not 0, is the sector size's shift that puts it there.
bool ReadBootRegionAt(const ExfatDevice& device, uint64_t offset, uint8_t expectedShift,
                      bool strict, ExfatVolume* volume, std::string* problem) {
  // Two reads are needed, because the length of the region depends on the sector size, which the
  // first sector states.
  std::vector<uint8_t> region(kExfatBootSectorBytes);
  if (!ExfatRead(device, offset, region.data(), region.size(), problem)) return false;
  const uint8_t shift = region[kExfatBytesPerSectorShiftOffset];
  // ReadExfatBackupBootRegion compares this text word for word to tell a wrong guess of the sector
  // size from a real fault, so the two must be changed together.
  if (expectedShift != 0 && shift != expectedShift) {
    *problem = "no backup boot sector";
    return false;
  }
  // The shift is used for a buffer's size only when it is within its limits and the sector looks
  // like exFAT. Otherwise the region stays one sector long and the examination below names the
  // fault.
  if (LooksLikeExfatBootSector(region.data()) && shift >= kMinBytesPerSectorShift &&
      shift <= kMaxBytesPerSectorShift) {
    region.resize(static_cast<size_t>(kExfatBootRegionSectors) << shift);
    if (!ExfatRead(device, offset, region.data(), region.size(), problem)) return false;
  }
  return strict
             ? CheckExfatBootRegion(region.data(), region.size(), device.size, volume, problem)
             : ExamineExfatBootRegion(region.data(), region.size(), device.size, volume, problem);
}

}  // namespace

bool ReadExfatBootRegion(const ExfatDevice& device, ExfatVolume* volume, std::string* problem) {
  return ReadBootRegionAt(device, 0, 0, true, volume, problem);
}

// Succeeds for a volume with a flaw as well, which the caller finds in volume->flaw.
bool ReadAndExamineExfatBootRegion(const ExfatDevice& device, ExfatVolume* volume,
                                   std::string* problem) {
  return ReadBootRegionAt(device, 0, 0, false, volume, problem);
}

bool ReadExfatBackupBootRegion(const ExfatDevice& device, ExfatVolume* volume,
                               std::string* problem) {
  // The backup lies 12 sectors in, in sectors of its own size: try each size.
  std::string last = "no backup boot region";
  // Tries byte 6144 for sectors of 512 bytes up to byte 49152 for sectors of 4096. Passing the
  // shift on makes sure that the sector found states the size that puts it there.
  for (uint8_t shift = kMinBytesPerSectorShift; shift <= kMaxBytesPerSectorShift; ++shift) {
    std::string why;
    if (ReadBootRegionAt(device, static_cast<uint64_t>(kExfatBootRegionSectors) << shift, shift,
                         true, volume, &why)) {
      return true;
    }
    // A place without a matching sector size says little, so it does not hide the reason from a
    // place that failed otherwise. Of several such reasons the last is kept.
    if (why != "no backup boot sector") last = why;
  }
  *problem = "the backup boot region: " + last;
  return false;
}

// The root has no entry set that states its length, so only its first cluster is set. The root
// flag makes ExfatDirectoryClusters follow the FAT to the end of the chain.
ExfatDirectoryPlace ExfatRootPlace(const ExfatVolume& volume) {
  ExfatDirectoryPlace place;
  place.root = true;
  place.firstCluster = volume.rootCluster;
  return place;
}

// cluster must be at least 2, as the heap begins with that one. With the heap at sector 4096 of
// 512 bytes and clusters of 32768 bytes, cluster 5 lies at 2097152 + 3 * 32768 = 2195456.
uint64_t ExfatClusterOffset(const ExfatVolume& volume, uint32_t cluster) {
  return (static_cast<uint64_t>(volume.clusterHeapOffset) << volume.bytesPerSectorShift) +
         (static_cast<uint64_t>(cluster - kFirstCluster) * volume.bytesPerCluster);
}

// Finds the clusters in one of three ways: the root by its chain to the end, a directory with a
// FAT chain by exactly as many clusters as its length states, and one without a chain by counting
// up from its first cluster.
bool ExfatDirectoryClusters(const ExfatDevice& device, const ExfatVolume& volume,
                            const ExfatDirectoryPlace& place, std::vector<uint32_t>* clusters,
                            std::string* problem) {
  const uint64_t most = kExfatMostDirectoryBytes / volume.bytesPerCluster + 1;
  if (place.root) {
    return WalkChain(device, volume, place.firstCluster, 0, true, most, clusters, problem);
  }
  clusters->clear();
  if (place.dataLength > kExfatMostDirectoryBytes) {
    *problem = Text("its DataLength is", place.dataLength) + ", more than a directory may hold";
    return false;
  }
  // Directories are loaded and written in whole clusters, so a length that ends within one is
  // refused rather than rounded.
  if (place.dataLength % volume.bytesPerCluster != 0) {
    *problem = Text("its DataLength is", place.dataLength) + ", no whole number of clusters";
    return false;
  }
  const uint64_t count = place.dataLength / volume.bytesPerCluster;
  // An empty directory succeeds without a look at firstCluster. Loading it gives no clusters and
  // no bytes.
  if (count == 0) return true;
  if (!place.noFatChain) {
    return WalkChain(device, volume, place.firstCluster, count, false, most, clusters, problem);
  }
  // The first test keeps the subtraction from wrapping. With 100 clusters and a first cluster of
  // 90, 12 are left (90 to 101), so a count of 13 fails.
  if (!InHeap(volume, place.firstCluster) ||
      count > volume.clusterCount - (place.firstCluster - kFirstCluster)) {
    *problem = "its clusters (" + std::to_string(count) + " from cluster " +
               std::to_string(place.firstCluster) + ") leave the cluster heap";
    return false;
  }
  for (uint64_t i = 0; i < count; ++i) {
    clusters->push_back(static_cast<uint32_t>(place.firstCluster + i));
  }
  return true;
}

// More lenient than ExfatDirectoryClusters: a first cluster outside the heap gives an empty list,
// and a chain that ends or leaves the heap early gives the clusters up to there, both with
// success. Only a FAT sector that cannot be read is a failure.
bool ExfatFileClusters(const ExfatDevice& device, const ExfatVolume& volume,
                       const ExfatDirectoryPlace& place, std::vector<uint32_t>* clusters,
                       std::string* problem) {
  clusters->clear();
  if (!InHeap(volume, place.firstCluster)) return true;
  // Rounded up, as a file may end within a cluster: 40000 bytes in clusters of 32768 take 2. The
  // count is limited to the clusters the volume has.
  const uint64_t count =
      std::min<uint64_t>((place.dataLength + volume.bytesPerCluster - 1) / volume.bytesPerCluster,
                         volume.clusterCount);
  if (place.noFatChain) {
    const uint64_t left = volume.clusterCount - (place.firstCluster - kFirstCluster);
    // Stops at the end of the heap, where the directory's version would fail.
    for (uint64_t i = 0; i < std::min(count, left); ++i)
      clusters->push_back(static_cast<uint32_t>(place.firstCluster + i));
    return true;
  }
  // A chain that loops repeats clusters within its count, which bounds the walk.
  FatReader fat{&device, &volume, UINT64_MAX, {}};
  uint32_t cluster = place.firstCluster;
  // InHeap also ends the walk at the end mark and the bad cluster mark, since neither is the
  // number of a heap cluster.
  while (clusters->size() < count && InHeap(volume, cluster)) {
    clusters->push_back(cluster);
    // FatEntry takes the cluster by value, so the same variable can receive the next one.
    if (!FatEntry(fat, cluster, &cluster, problem)) return false;
  }
  return true;
}

// clusters and bytes stay in step: the bytes of clusters[i] begin at i * bytesPerCluster.
// WriteExfatDirectory relies on this, and on bytes being what the volume holds.
bool LoadExfatDirectory(const ExfatDevice& device, const ExfatVolume& volume,
                        const ExfatDirectoryPlace& place, ExfatDirectory* directory,
                        std::string* problem) {
  directory->place = place;
  if (!ExfatDirectoryClusters(device, volume, place, &directory->clusters, problem)) return false;
  return ReadClusters(device, volume, directory->clusters,
                      directory->clusters.size() * static_cast<uint64_t>(volume.bytesPerCluster),
                      &directory->bytes, problem);
}

// Writes only the clusters that differ from directory.bytes. directory itself is not updated, so
// after a success it no longer shows what the volume holds and must be loaded again before another
// write.
bool WriteExfatDirectory(const ExfatDevice& device, const ExfatVolume& volume,
                         const ExfatDirectory& directory, const std::vector<uint8_t>& bytes,
                         std::string* problem) {
  // Both lengths must agree, because the loop compares and writes a whole cluster from each buffer
  // for every cluster listed.
  if (bytes.size() != directory.bytes.size() ||
      bytes.size() != directory.clusters.size() * static_cast<size_t>(volume.bytesPerCluster)) {
    *problem = "the new directory is not as long as the one loaded";
    return false;
  }
  const size_t size = volume.bytesPerCluster;
  // Indexes into directory.clusters of the clusters written so far, which is what putting them
  // back needs.
  std::vector<size_t> written;
  for (size_t i = 0; i < directory.clusters.size(); ++i) {
    const size_t at = i * size;
    if (memcmp(bytes.data() + at, directory.bytes.data() + at, size) == 0) continue;
    if (ExfatWrite(device, ExfatClusterOffset(volume, directory.clusters[i]), bytes.data() + at,
                   size, problem)) {
      written.push_back(i);
      continue;
    }
    // Half a directory would lose the sets that moved between its clusters: put back what was
    // written, so that the directory stands as it was found.
    for (const size_t back : written) {
      // The second failure gets its own text, so that *problem keeps the reason of the first.
      std::string again;
      if (!ExfatWrite(device, ExfatClusterOffset(volume, directory.clusters[back]),
                      directory.bytes.data() + back * size, size, &again)) {
        *problem += "; putting back cluster " + std::to_string(directory.clusters[back]) +
                    " failed too (" + again + "): the directory is damaged";
        return false;
      }
    }
    if (!written.empty()) *problem += "; the clusters already written were put back";
    return false;
  }
  return true;
}

// Lists the clusters of the allocation bitmap and the up-case table by both readings: counted up
// from the first cluster, and along the FAT chain. Where both agree each cluster appears twice, so
// the result is to be used as a set, not for its length.
std::vector<uint32_t> ExfatSystemClusters(const ExfatDevice& device, const ExfatVolume& volume,
                                          const ExfatDirectory& root) {
  std::vector<uint32_t> clusters;
  for (size_t at = 0; at + kExfatEntryBytes <= root.bytes.size(); at += kExfatEntryBytes) {
    const uint8_t* entry = root.bytes.data() + at;
    if (entry[0] == kEndOfDirectory) break;
    if (entry[0] != kBitmapType && entry[0] != kUpcaseTableType) continue;
    const uint32_t first = Get32(entry + kFirstClusterOffset);
    if (!InHeap(volume, first)) continue;
    // Limited to what is left of the heap behind first, so that the numbers counted up stay within
    // it.
    const uint64_t count = std::min<uint64_t>(
        (Get64(entry + kDataLengthOffset) + volume.bytesPerCluster - 1) / volume.bytesPerCluster,
        volume.clusterCount - (first - kFirstCluster));
    for (uint64_t i = 0; i < count; ++i) clusters.push_back(static_cast<uint32_t>(first + i));
    std::vector<uint32_t> chain;
    std::string ignored;
    // A chain that cannot be followed adds nothing and is no failure: the clusters counted up are
    // already in the list.
    if (WalkChain(device, volume, first, count, false, count, &chain, &ignored)) {
      clusters.insert(clusters.end(), chain.begin(), chain.end());
    }
  }
  return clusters;
}

// Uses the first bitmap entry in the root and does not go on to another when that one fails.
bool ReadExfatBitmap(const ExfatDevice& device, const ExfatVolume& volume,
                     const ExfatDirectory& root, std::vector<uint8_t>* bitmap,
                     std::string* problem) {
  bitmap->clear();
  for (size_t at = 0; at + kExfatEntryBytes <= root.bytes.size(); at += kExfatEntryBytes) {
    const uint8_t* entry = root.bytes.data() + at;
    if (entry[0] == kEndOfDirectory) break;
    if (entry[0] != kBitmapType) continue;
    const uint32_t first = Get32(entry + kFirstClusterOffset);
    const uint64_t length = Get64(entry + kDataLengthOffset);
    // One bit for each cluster, rounded up to bytes: 1000 clusters allow 125 bytes, 1001 allow
    // 126. This also limits the memory that the read takes.
    if (!InHeap(volume, first) || length > (uint64_t{volume.clusterCount} + 7) / 8) {
      *problem = "the allocation bitmap's entry names no place in the cluster heap";
      return false;
    }
    const uint64_t count = (length + volume.bytesPerCluster - 1) / volume.bytesPerCluster;
    std::vector<uint32_t> clusters;
    std::string ignored;
    if (!WalkChain(device, volume, first, count, false, count, &clusters, &ignored)) {
      // When the FAT gives no usable chain, the bitmap is taken to lie in consecutive clusters.
      // The part of the chain found before the failure must be cleared first.
      clusters.clear();
      for (uint64_t i = 0; i < count && InHeap(volume, static_cast<uint32_t>(first + i)); ++i)
        clusters.push_back(static_cast<uint32_t>(first + i));
    }
    return ReadClusters(device, volume, clusters, length, bitmap, problem);
  }
  *problem = "the root names no allocation bitmap";
  return false;
}

// Bit 0 of byte 0 belongs to cluster 2. For cluster 13, n is 11: byte 1, bit 3. Clusters behind
// the bitmap's end count as not allocated.
bool ExfatClusterAllocated(const std::vector<uint8_t>& bitmap, uint32_t cluster) {
  if (cluster < kFirstCluster) return false;
  const uint32_t n = cluster - kFirstCluster;
  return n / 8 < bitmap.size() && (bitmap[n / 8] >> (n % 8) & 1) != 0;
}

// The map grows by one unit at a time, so its size is at each point the code unit that the next
// value belongs to. A failure can leave it partly filled.
bool ExpandExfatUpcase(const uint8_t* table, size_t bytes, ExfatUpcase* upcase,
                       std::string* problem) {
  upcase->map.clear();
  if (bytes % 2 != 0) {
    *problem = "the up-case table's length is odd";
    return false;
  }
  const size_t units = bytes / 2;
  constexpr size_t kUnits = 65536;
  for (size_t i = 0; i < units; ++i) {
    const char16_t unit = static_cast<char16_t>(Get16(table + 2 * i));
    // A run mark as the table's last unit has no length behind it and is stored as an ordinary
    // value.
    if (unit == kUpcaseRunMark && i + 1 < units) {
      const size_t run = Get16(table + 2 * (i + 1));
      // Tested before the run is added, so that the map stays within 65536 units. The units
      // 0xFFFF, 0x0061 at the start map 0 to 0x60 to themselves, 97 units.
      if (upcase->map.size() + run > kUnits) {
        *problem = "the up-case table maps more than 65536 code units";
        return false;
      }
      for (size_t j = 0; j < run; ++j) {
        upcase->map.push_back(static_cast<char16_t>(upcase->map.size()));
      }
      // Steps over the run's length, which would otherwise be taken for a mapping.
      ++i;
      continue;
    }
    if (upcase->map.size() == kUnits) {
      *problem = "the up-case table maps more than 65536 code units";
      return false;
    }
    upcase->map.push_back(unit);
  }
  return true;
}

bool ReadExfatUpcase(const ExfatDevice& device, const ExfatVolume& volume,
                     const ExfatDirectory& root, ExfatUpcase* upcase, std::string* problem) {
  // Points into root.bytes, which stays unchanged during the call.
  const uint8_t* entry = nullptr;
  for (size_t at = 0; at + kExfatEntryBytes <= root.bytes.size(); at += kExfatEntryBytes) {
    const uint8_t type = root.bytes[at];
    if (type == kEndOfDirectory) break;
    if (type == kUpcaseTableType) {
      entry = root.bytes.data() + at;
      break;
    }
  }
  if (!entry) {
    *problem = "the root directory holds no up-case table";
    return false;
  }
  const uint64_t length = Get64(entry + kDataLengthOffset);
  if (length == 0 || length > kMostUpcaseBytes) {
    *problem = Text("the up-case table's DataLength is", length);
    return false;
  }
  std::vector<uint32_t> clusters;
  const uint64_t count = (length + volume.bytesPerCluster - 1) / volume.bytesPerCluster;
  std::string why;
  // Unlike the bitmap, the table has no second way when its chain fails: the caller gets the
  // reason, with the table named in front.
  if (!WalkChain(device, volume, Get32(entry + kFirstClusterOffset), count, false, count, &clusters,
                 &why)) {
    *problem = "the up-case table cannot be read: " + why;
    return false;
  }
  std::vector<uint8_t> table;
  if (!ReadClusters(device, volume, clusters, length, &table, problem)) return false;
  uint32_t sum = 0;
  for (const uint8_t byte : table) sum = Rotate(sum, byte);
  // Compared before the table is expanded, so that names are not matched by a damaged one.
  if (sum != Get32(entry + kUpcaseChecksumOffset)) {
    *problem = "the up-case table's checksum does not match its contents";
    return false;
  }
  return ExpandExfatUpcase(table.data(), table.size(), upcase, problem);
}

char16_t ExfatUpcaseUnit(const ExfatUpcase& upcase, char16_t unit) {
  // A table may end before 65536 units; those behind its end map to themselves.
  return unit < upcase.map.size() ? upcase.map[unit] : unit;
}

bool ExfatNamesMatch(const ExfatUpcase& upcase, const char16_t* a, size_t aLength,
                     const char16_t* b, size_t bLength) {
  // Up-casing replaces one unit by one unit, so names of different lengths cannot match.
  if (aLength != bLength) return false;
  for (size_t i = 0; i < aLength; ++i) {
    if (ExfatUpcaseUnit(upcase, a[i]) != ExfatUpcaseUnit(upcase, b[i])) return false;
  }
  return true;
}
