// A volume's boot sector or boot region in words.
#include "linux/report/volume_words.h"

#include <cstdint>
#include <cstdio>

#include "platform/posix/posix_layer.h"

// Turns parsed volume fields into one line of text: the size is worked out in 64 bits, shown in
// whole MiB or, below 1 MiB, in KiB, and formatted into a bounded local buffer.
std::string DescribeExfatVolume(const ExfatVolume& volume) {
  char text[200];
  // Both sizes are stored as powers of two: 2097152 sectors with a shift of 9 give 1073741824
  // bytes, shown as 1024 MiB.
  const uint64_t bytes = volume.volumeLength << volume.bytesPerSectorShift;
  const uint64_t mib = bytes >> 20;
  const uint32_t perCluster = 1u << volume.sectorsPerClusterShift;
  snprintf(text, sizeof text,
           "exFAT, %u-byte sectors, %u sector%s per cluster, %llu sectors (%llu %s), serial "
           "%04X-%04X",
           volume.bytesPerSector, perCluster, perCluster == 1 ? "" : "s",
           static_cast<unsigned long long>(volume.volumeLength),
           static_cast<unsigned long long>(mib != 0 ? mib : bytes >> 10), mib != 0 ? "MiB" : "KiB",
           volume.serialNumber >> 16, volume.serialNumber & 0xFFFF);
  // The return copies the local array into a std::string, so nothing points into it afterwards.
  return text;
}

std::string DescribeBootSector(const BootSector& boot) {
  char text[256];
  // Widened before multiplying: 8388608 sectors of 512 bytes make 4294967296, one more than 32
  // bits hold.
  const uint64_t bytes = uint64_t{boot.totalSectors} * boot.bytesPerSector;
  const uint64_t mib = bytes >> 20;
  const std::string label = OemToUtf8(boot.label.data(), boot.label.size());
  snprintf(text, sizeof text,
           "%s, %u-byte sectors, %u sector%s per cluster, %u sectors (%llu %s), serial "
           "%04X-%04X, label \"%s\"",
           FatKindName(boot), boot.bytesPerSector, boot.sectorsPerCluster,
           boot.sectorsPerCluster == 1 ? "" : "s", boot.totalSectors,
           static_cast<unsigned long long>(mib != 0 ? mib : bytes >> 10), mib != 0 ? "MiB" : "KiB",
           boot.serial >> 16, boot.serial & 0xFFFF, label.c_str());
  return text;
}
