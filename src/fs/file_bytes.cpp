// Reading a file's bytes through the file-system interface, for the readers of its tags.
#include "fs/file_bytes.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "fs/fat/fat_fs.h"
#include "ondisk/boot_sector.h"
#include "platform/posix/volume_device.h"

namespace {

// FAT and exFAT both number their data clusters from 2, so cluster 2 lies at the start of the data
// area.
constexpr uint32_t kFirstCluster = 2;

std::string Clusters(uint64_t n) { return std::to_string(n) + (n == 1 ? " cluster" : " clusters"); }

// The offset on the volume of the file's cluster.
uint64_t ClusterAt(const FsFileBytes& file, uint32_t cluster) {
  const FsVolume& volume = *file.volume;
  // The cluster must be 2 or more, or the unsigned subtraction wraps; OpenFsFile checks this for
  // FAT chains. Cluster 5 with 32768-byte clusters lies 3 * 32768 = 98304 bytes into the data
  // area.
  if (volume.kind == FsKind::Fat)
    return volume.fat.dataOffset + uint64_t{cluster - kFirstCluster} * file.bytesPerCluster;
  return ExfatClusterOffset(volume.exfat, cluster);
}

}  // namespace

// On success clusters holds the file's clusters in file order, as many as its size needs, and the
// functions below index it on that basis. The volume is kept by pointer and must outlive *opened.
bool OpenFsFile(const FsVolume& volume, const FsFileAt& file, FsChainCache* cache,
                FsFileBytes* opened, std::string* problem) {
  *opened = FsFileBytes{};
  opened->volume = &volume;
  opened->size = file.size;
  opened->validLength = std::min(file.validLength, file.size);
  const bool fat = volume.kind == FsKind::Fat;
  opened->bytesPerCluster = fat ? volume.fat.bytesPerCluster : volume.exfat.bytesPerCluster;
  // An empty file succeeds with no clusters, whatever its first cluster says.
  if (file.size == 0) return true;
  // The highest cluster number, not the count: 1000 exFAT clusters are numbered 2 to 1001.
  const uint64_t lastCluster =
      fat ? volume.fat.lastCluster : uint64_t{volume.exfat.clusterCount} + kFirstCluster - 1;
  // Rounded up: 70000 bytes in clusters of 32768 need 3.
  const uint64_t needed = (file.size + opened->bytesPerCluster - 1) / opened->bytesPerCluster;
  // Also bounds the walk below, which a looping chain would otherwise stretch to whatever size the
  // entry states.
  if (needed > lastCluster) {
    *problem = "its size is larger than the volume";
    return false;
  }
  std::vector<uint32_t>& clusters = opened->clusters;
  if (fat) {
    uint32_t cluster = file.firstCluster;
    while (clusters.size() < needed) {
      // Tested before the cluster is noted, so a start of 0 or a link out of range never reaches
      // ClusterAt.
      if (cluster < kFirstCluster || cluster > lastCluster) {
        *problem =
            cluster >= FatEndOfChain(volume.fat.fatBits)
                ? "its cluster chain ends after " + std::to_string(clusters.size()) + " of its " +
                      Clusters(needed)
                : "its cluster chain leaves the volume at cluster " + std::to_string(cluster);
        return false;
      }
      clusters.push_back(cluster);
      // The link of the last needed cluster is not read, so a chain may run on past the file's
      // size without an error here.
      if (clusters.size() < needed && !FatLink(volume, cluster, cache, &cluster)) {
        *problem = "the FAT cannot be read";
        return false;
      }
    }
  } else {
    ExfatDirectoryPlace place;
    place.firstCluster = file.firstCluster;
    place.dataLength = file.size;
    place.noFatChain = file.noFatChain;
    if (!ExfatFileClusters(volume.device, volume.exfat, place, &clusters, problem)) return false;
    // The call can succeed with fewer clusters than the size needs, so the count is checked
    // separately.
    if (clusters.size() < needed) {
      *problem = file.noFatChain
                     ? "its clusters reach past the end of the volume"
                     : "its cluster chain ends after " + std::to_string(clusters.size()) +
                           " of its " + Clusters(needed);
      return false;
    }
  }
  // A repeated cluster would supply the same bytes at two places of the file. The chain 5, 6, 5
  // fails at its third cluster.
  std::unordered_set<uint32_t> met;
  for (const uint32_t cluster : clusters) {
    if (!met.insert(cluster).second) {
      *problem = "its cluster chain loops at cluster " + std::to_string(cluster);
      return false;
    }
  }
  return true;
}

// Gives the volume offset of the file's head if its first bytes lie in one unbroken run. With
// 32768-byte clusters, 40000 bytes need two: 9, 10 succeeds and 9, 12 fails. The bound is the
// clusters held, not the file's size.
bool FsFileHeadAt(const FsFileBytes& file, uint32_t bytes, uint64_t* at) {
  if (file.clusters.empty()) return false;
  const uint64_t needed = (uint64_t{bytes} + file.bytesPerCluster - 1) / file.bytesPerCluster;
  if (needed > file.clusters.size()) return false;
  for (uint64_t k = 1; k < needed; ++k)
    if (file.clusters[k] != file.clusters[k - 1] + 1) return false;
  *at = ClusterAt(file, file.clusters[0]);
  return true;
}

bool ReadFsVolumeBytes(const FsFileBytes& file, uint64_t at, uint8_t* buffer, uint32_t bytes) {
  const FsVolume& volume = *file.volume;
  uint32_t code = 0;
  if (volume.kind == FsKind::Fat) {
    // The reader's own handle on the volume, with the cache passed by.
    VolumeDevice direct = volume.fat.device;
    // Set on a copy, so the volume's own device keeps its cache setting.
    direct.cached = false;
    return ReadVolumeBytes(direct, at, buffer, bytes, &code);
  }
  if (file.direct != nullptr) {
    VolumeDevice direct = *file.direct;
    direct.cached = false;
    return ReadVolumeBytes(direct, at, buffer, bytes, &code);
  }
  std::string why;
  return ExfatRead(volume.device, at, buffer, bytes, &why);
}

bool ReadFsFile(FsFileBytes* file, uint64_t at, uint8_t* buffer, uint32_t bytes) {
  // Compared by subtraction, since at + bytes could overflow; a read may end exactly at the file's
  // size.
  if (at > file->size || bytes > file->size - at) return false;
  const uint64_t clusterBytes = file->bytesPerCluster;
  while (bytes > 0) {
    // Bytes past the valid length are zeros by definition and are not fetched, nor counted in
    // reads. As at only grows, the whole remainder is zero.
    if (at >= file->validLength) {
      memset(buffer, 0, bytes);
      return true;
    }
    // The run of consecutive clusters that at lies in, up to the valid length.
    size_t index = at / clusterBytes;
    // Grows the run while the next cluster adjoins on the volume and is still wanted. With
    // 4096-byte clusters, 10000 bytes from 5000 start 904 into cluster index 1, and 10904 bytes
    // from there reach index 3.
    size_t last = index;
    while (last + 1 < file->clusters.size() &&
           file->clusters[last + 1] == file->clusters[last] + 1 &&
           (last + 1 - index) * clusterBytes < bytes + at % clusterBytes)
      ++last;
    // Cutting at the valid length leaves the zeros to the next pass: in that example a valid
    // length of 12000 gives a read of 7000 bytes, then 3000 zeros.
    const uint64_t runEnd = std::min<uint64_t>((last + 1) * clusterBytes, file->validLength);
    const auto take = static_cast<uint32_t>(std::min<uint64_t>(bytes, runEnd - at));
    const uint64_t into = at - index * clusterBytes;
    // If a later run fails, the buffer already holds the earlier ones, so its contents count only
    // on true.
    if (!ReadFsVolumeBytes(*file, ClusterAt(*file, file->clusters[index]) + into, buffer, take))
      return false;
    ++file->reads;
    file->bytesRead += take;
    buffer += take;
    bytes -= take;
    at += take;
  }
  return true;
}
