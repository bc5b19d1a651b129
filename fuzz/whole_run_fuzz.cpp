// Fuzzing of whole runs: each input is a volume, which the target writes into a file in memory
// (a memfd) registered as drive E: of the test build of the POSIX layer; then the whole job runs
// on it as the Windows program would from E:\ (the run loop, the layout, the directory list
// through the Linux listing stand-in, path resolution, load and store). For every input:
//   - no crash and no sanitizer report;
//   - bounded work: no more device calls in one run than DeviceCallCap allows, a number that
//     grows with the directory entries of the volume times the most clusters a directory may
//     have, so that a run that goes round or repeats itself fails;
//   - what the run wrote keeps to what the tests' judge of whole runs allows on the volume as it
//     was (support/write_judge.h): no sector but the sorted directories' own and sector 0,
//     sector 0 at the end as at the start, no cluster of a file.
//
// An input is a sparse volume: its size in 512-byte sectors (32-bit, little-endian), then runs
// of sectors, each its first sector (32-bit), its number of sectors (16-bit, 1 to 256) and their
// bytes; the rest of the volume is zero. A run cut short by the end of the input takes the bytes
// there are. The seeds are volumes made by mkfs.fat and mtools, damaged in the ways the tests of
// damaged volumes name (tests/e2e/damaged_volume_test.cpp writes them).
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/faults.h"
#include "platform/posix/posix_layer.h"
#include "sorter.h"
#include "support/write_judge.h"

namespace {

constexpr uint64_t kSectorBytes = 512;
constexpr uint64_t kMaxVolumeBytes = 40 << 20;  // the seeds hold up to 34 MiB
// A run's work grows with the directories it meets and the clusters a directory may have (a
// directory chain is cut at 2 MiB, or at the clusters of the volume): each listed directory is
// found, counted, loaded and written back once, and each of those steps costs a few device
// calls per cluster (open, seek, read or write, flush, close, and the guard's writes of sector
// 0). The cap allows 64 calls per cluster for every directory entry the volume holds, and a
// hundred more for the layout: work beyond it is a run that goes round.
constexpr size_t kCallsPerDirectoryCluster = 64;
constexpr size_t kCallsOfTheLayout = 100;

int volumeFd = -1;
uint64_t runs;
size_t mostDeviceCalls;

void Fail(const std::string& what) {
  fprintf(stderr, "whole run: %s\n", what.c_str());
  abort();
}

uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// A run of sectors of an input: where its bytes go on the volume, and how many there are.
struct Extent {
  uint64_t offset;
  uint64_t length;
};

// The volume that an input describes, into volume, and the runs of sectors that the input gives
// it. The buffer is kept from input to input: only the runs of the last input are cleared.
void TakeVolume(const uint8_t* data, size_t size, std::vector<uint8_t>* volume,
                std::vector<Extent>* extents) {
  for (const Extent& e : *extents) memset(volume->data() + e.offset, 0, e.length);
  extents->clear();
  uint64_t bytes = size < 4 ? 0 : Get32(data) * kSectorBytes;
  if (bytes > kMaxVolumeBytes) bytes = kMaxVolumeBytes;
  volume->resize(bytes);  // what is added is zero
  for (size_t at = 4; at + 6 <= size;) {
    const uint64_t offset = Get32(data + at) * kSectorBytes;
    const uint64_t count = static_cast<uint64_t>(data[at + 4]) | uint64_t{data[at + 5]} << 8;
    at += 6;
    uint64_t length = count * kSectorBytes;
    if (length > size - at) length = size - at;
    if (offset < bytes) {
      const uint64_t fits = length < bytes - offset ? length : bytes - offset;
      memcpy(volume->data() + offset, data + at, fits);
      extents->push_back({offset, fits});
    }
    at += length;
  }
}

// Makes the file in memory hold the volume: zeros, then the runs of sectors of the input (later
// ones over earlier ones, as VolumeOf laid them).
void WriteVolume(const std::vector<uint8_t>& volume, const std::vector<Extent>& extents) {
  if (ftruncate(volumeFd, 0) != 0 || ftruncate(volumeFd, static_cast<off_t>(volume.size())) != 0)
    Fail("cannot size the volume");
  for (const Extent& e : extents) {
    const ssize_t written =
        pwrite(volumeFd, volume.data() + e.offset, e.length, static_cast<off_t>(e.offset));
    if (written != static_cast<ssize_t>(e.length)) Fail("cannot write the volume");
  }
}

// The bytes of the volume now at offset, size of them (fewer at its end).
WrittenRegion ReadRegion(uint64_t offset, uint64_t size, uint64_t volumeBytes) {
  WrittenRegion region;
  region.offset = offset;
  if (offset >= volumeBytes) return region;
  region.bytes.resize(size < volumeBytes - offset ? size : volumeBytes - offset);
  for (size_t done = 0; done < region.bytes.size();) {
    const ssize_t n = pread(volumeFd, region.bytes.data() + done, region.bytes.size() - done,
                            static_cast<off_t>(offset + done));
    if (n <= 0) Fail("cannot read the volume back");
    done += static_cast<size_t>(n);
  }
  return region;
}

void ReleaseDirList() {
  for (DirNode* node = dirListHead; node != nullptr;) {
    DirNode* next = node->next;
    Release(node->path);
    Release(node);
    node = next;
  }
  dirListHead = nullptr;
  dirListTail = nullptr;
}

size_t DeviceCallCap(const WriteAllowance& allowed) {
  if (!allowed.volumeUsable) return kCallsOfTheLayout;
  const size_t clusters = allowed.mostDirectoryClusters + 1;
  return kCallsOfTheLayout + kCallsPerDirectoryCluster * clusters * (allowed.directoryEntries + 2);
}

bool IsDeviceCall(LayerCall kind) {
  return kind == LayerCall::Open || kind == LayerCall::Seek || kind == LayerCall::Read ||
         kind == LayerCall::Write || kind == LayerCall::Flush || kind == LayerCall::Close ||
         kind == LayerCall::Size;
}

void ReportTotals() {
  fprintf(stderr, "whole run: %llu runs, the most device calls in one run: %zu\n",
          static_cast<unsigned long long>(runs), mostDeviceCalls);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The sorter's console text goes nowhere; the closing key wait finds no terminal.
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0 || dup2(null, STDOUT_FILENO) < 0) Fail("cannot silence standard output");
  close(null);
  const int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty >= 0) {
    ioctl(tty, TIOCNOTTY);
    close(tty);
  }
  volumeFd = memfd_create("orvel-volume", MFD_CLOEXEC);
  if (volumeFd < 0) Fail("cannot make the volume in memory");
  RegisterVolume(u'E', "/proc/self/fd/" + std::to_string(volumeFd));
  atexit(ReportTotals);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::vector<uint8_t> before;
  static std::vector<Extent> extents;
  TakeVolume(data, size, &before, &extents);
  WriteVolume(before, extents);
  const WriteAllowance allowed = AllowedWrites(before);

  ResetFaults();
  runMode = RunMode::Sort;
  const char16_t* argv[] = {u"E:\\orvel-sort.exe", nullptr};
  RunSorter(1, argv);
  ReleaseDirList();
  ++runs;

  std::vector<MadeWrite> writes;
  size_t deviceCalls = 0;
  for (const TracedCall& call : CallTrace()) {
    deviceCalls += IsDeviceCall(call.kind);
    if (call.kind == LayerCall::Write && !call.failed) writes.push_back({call.offset, call.size});
  }
  if (deviceCalls > mostDeviceCalls) mostDeviceCalls = deviceCalls;
  const size_t cap = DeviceCallCap(allowed);
  if (deviceCalls > cap)
    Fail("a run made " + std::to_string(deviceCalls) + " device calls, more than " +
         std::to_string(cap));
  // Only the writes change the volume (the layer traces every one): sector 0 and what they
  // wrote is read back.
  std::vector<WrittenRegion> regions = {ReadRegion(0, 4096, before.size())};
  for (const MadeWrite& write : writes)
    if (write.offset >= 0)
      regions.push_back(ReadRegion(uint64_t(write.offset), write.size, before.size()));
  const std::string problem = JudgeWrites(allowed, before, regions, writes);
  if (!problem.empty()) Fail(problem);
  return 0;
}
