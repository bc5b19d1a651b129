// The main of the call-counting twin of the Linux program: it runs the Linux entry (the same
// entry and sorter, over the layer with the trace), then prints on standard error how many
// device calls of each kind the run made, how many of them reached the medium (reads that the
// layer's cache did not answer, writes, flushes) and the bytes written, the writes that touched
// sector 0, the places written (a place written twice counts once), the writes and flushes of the
// journal, and the size of the directories it listed, as one line of key=value pairs for
// bench/compare and bench/devices. The shipped program
// carries none of this.
#include <cstdio>
#include <set>

#include "platform/platform.h"
#include "platform/posix/faults.h"
#include "sorter.h"

namespace {

// The clusters of the directory that begins at sector (the FAT16 root region counted in whole
// clusters), read after the run with the sorter's own chain count.
uint32_t DirectoryClusters(int64_t sector) {
  const VolumeLayout& v = volumeLayout;
  if (!v.isFat32 && sector == v.rootStart)
    return (v.rootSectors + v.sectorsPerCluster - 1u) / v.sectorsPerCluster;
  return v.isFat32 ? CountChainFat32(sector) : CountChainFat16(sector);
}

void ReportCalls() {
  uint64_t calls[static_cast<size_t>(LayerCall::Count)] = {};
  for (const TracedCall& call : CallTrace()) ++calls[static_cast<size_t>(call.kind)];
  const auto medium = [](LayerCall kind) {
    return static_cast<unsigned long long>(MediumCount(kind));
  };
  const unsigned long long mediumRead = medium(LayerCall::Read),
                           mediumWrite = medium(LayerCall::Write),
                           mediumFlush = medium(LayerCall::Flush),
                           written = static_cast<unsigned long long>(MediumBytes(LayerCall::Write));

  // Writes that touched sector 0, and the places written.
  unsigned long long sectorZeroWrites = 0;
  std::set<int64_t> places;
  for (const TracedCall& call : CallTrace()) {
    if (call.kind != LayerCall::Write || call.failed) continue;
    if (call.offset < volumeLayout.bytesPerSector) ++sectorZeroWrites;
    places.insert(call.offset);
  }
  // The listed directories, measured after the counts were taken.
  uint64_t directories = 0, clusters = 0, largest = 0;
  if (volumeLayout.bytesPerCluster > 0) {
    clusterBuffer =
        static_cast<uint8_t*>(AllocateZeroed(static_cast<size_t>(volumeLayout.bytesPerCluster)));
    for (DirNode* node = dirListHead; node != nullptr && clusterBuffer != nullptr;
         node = node->next) {
      const int64_t sector = ResolveDirectory(node->path);
      if (sector < 0) continue;
      const uint64_t n = DirectoryClusters(sector);
      ++directories;
      clusters += n;
      const uint64_t bytes = n * static_cast<uint64_t>(volumeLayout.bytesPerCluster);
      if (bytes > largest) largest = bytes;
    }
    Release(clusterBuffer);
    clusterBuffer = nullptr;
  }
  auto count = [&](LayerCall kind) {
    return static_cast<unsigned long long>(calls[static_cast<size_t>(kind)]);
  };
  fflush(stdout);
  fprintf(stderr,
          "open=%llu seek=%llu read=%llu write=%llu flush=%llu close=%llu findfirst=%llu "
          "medium_read=%llu medium_write=%llu medium_flush=%llu written=%llu "
          "sector0_writes=%llu places_written=%llu journal=%llu "
          "directories=%llu clusters=%llu largest=%llu\n",
          count(LayerCall::Open), count(LayerCall::Seek), count(LayerCall::Read),
          count(LayerCall::Write), count(LayerCall::Flush), count(LayerCall::Close),
          count(LayerCall::FindFirst), mediumRead, mediumWrite, mediumFlush, written,
          sectorZeroWrites, static_cast<unsigned long long>(places.size()),
          static_cast<unsigned long long>(CallCount(LayerCall::Journal)),
          static_cast<unsigned long long>(directories), static_cast<unsigned long long>(clusters),
          static_cast<unsigned long long>(largest));
}

}  // namespace

// The Linux entry, compiled for this program under this name.
int LinuxEntry(int argc, char** argv);

int main(int argc, char** argv) {
  const int status = LinuxEntry(argc, argv);
  ReportCalls();
  return status;
}
