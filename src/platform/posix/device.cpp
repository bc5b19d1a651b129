// Stands in for the Windows volume device over an image file or an unmounted block device: a
// device path \\.\X: opens the volume registered for drive X. Like a device, and unlike a file,
// it refuses transfers that would reach past the end of the volume (the image never grows) and
// negative offsets. A volume may be a partition of a whole disk: every offset is then counted
// from the partition's start, and its end is the end of the volume. A volume registered for
// reading only is opened O_RDONLY, and every write on it fails with access denied. Flush is a
// real fsync, after which the kernel is told to drop its cached copy of what was written since
// the last flush, so that a read of those sectors afterwards asks the medium. The size of the
// device is that of the volume: the partition's length when the volume is a partition of a whole
// disk.
//
// A volume that the entry registered by its descriptor (the Linux program's hold, which keeps
// every other writer out) is read through a cache of 512-byte blocks: a block that a read brought
// in is not asked of the medium again while it stays in the cache, and every write drops the
// blocks it covers, so that what is read afterwards is what the medium holds. The cache keeps the
// blocks last used, up to kCacheBytes. The volume's first block is always read from the medium:
// it is the boot sector, whose copy the run compares with the medium to notice another writer.
//
// Error codes, as Windows numbers them (see ErrorFromErrno for the errno mapping):
//   2 file not found (no volume registered for the drive, or the file is missing)
//   3 path not found, 5 access denied (also a write on a volume registered for reading only),
//   6 invalid handle, 8 not enough memory,
//   27 sector not found (a transfer past the end of the volume), 29 write fault,
//   30 read fault, 31 general failure, 32 sharing violation, 87 invalid parameter,
//   131 negative seek.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <list>
#include <map>
#include <unordered_map>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/faults.h"
#include "platform/posix/posix_layer.h"

namespace {

struct OpenVolume {
  char16_t letter;  // the drive it was opened as
  bool held;        // registered by its descriptor: works on that one, through the cache
  int fd;
  bool readOnly;
  int64_t base;      // bytes: where the volume begins in the file or device
  int64_t size;      // bytes of the volume
  int64_t position;  // bytes from the start of the volume
  // Bytes written since the last flush, from the start of the volume: [unflushedFrom,
  // unflushedTo), empty when the two are equal.
  int64_t unflushedFrom;
  int64_t unflushedTo;
};

constexpr int kMaxOpen = 16;
OpenVolume openVolumes[kMaxOpen];
bool slotUsed[kMaxOpen];

// --- The read cache -----------------------------------------------------------------------------

constexpr uint32_t kBlockBytes = 512;
constexpr size_t kCacheBytes = size_t{4} << 20;
constexpr size_t kCacheBlocks = kCacheBytes / kBlockBytes;

struct CachedBlock {
  uint64_t index;  // the block's number from the start of the volume
  uint8_t bytes[kBlockBytes];
};

// The blocks of one drive, the most recently used first, and where each stands in that list.
struct ReadCache {
  char16_t letter = 0;
  std::list<CachedBlock> blocks;
  std::unordered_map<uint64_t, std::list<CachedBlock>::iterator> where;
};

ReadCache& Cache() {
  static ReadCache cache;
  return cache;
}

void ForgetCache() {
  ReadCache& cache = Cache();
  cache.letter = 0;
  cache.blocks.clear();
  cache.where.clear();
}

// The cache of the drive letter, emptied first when it held another drive's blocks.
ReadCache& CacheFor(char16_t letter) {
  ReadCache& cache = Cache();
  if (cache.letter != letter) {
    ForgetCache();
    cache.letter = letter;
  }
  return cache;
}

// Copies size bytes at byte offset at of the volume from the cache into bytes when every block
// of them is there; false, and nothing copied, when one is missing or the transfer is not whole
// blocks or touches the first block.
bool ReadFromCache(ReadCache& cache, int64_t at, uint8_t* bytes, uint32_t size) {
  if (at % kBlockBytes != 0 || size % kBlockBytes != 0 || at < kBlockBytes || size == 0)
    return false;
  const uint64_t first = static_cast<uint64_t>(at) / kBlockBytes;
  const uint64_t count = size / kBlockBytes;
  for (uint64_t i = 0; i < count; ++i)
    if (cache.where.find(first + i) == cache.where.end()) return false;
  for (uint64_t i = 0; i < count; ++i) {
    const auto it = cache.where[first + i];
    memcpy(bytes + i * kBlockBytes, it->bytes, kBlockBytes);
    cache.blocks.splice(cache.blocks.begin(), cache.blocks, it);
  }
  return true;
}

// Keeps the whole blocks of what the medium gave for size bytes at at, but the first block.
void KeepInCache(ReadCache& cache, int64_t at, const uint8_t* bytes, uint32_t size) {
  if (at % kBlockBytes != 0 || size % kBlockBytes != 0) return;
  const uint64_t first = static_cast<uint64_t>(at) / kBlockBytes;
  for (uint64_t i = 0; i < size / kBlockBytes; ++i) {
    const uint64_t index = first + i;
    if (index == 0 || cache.where.find(index) != cache.where.end()) continue;
    if (cache.blocks.size() == kCacheBlocks) {
      cache.where.erase(cache.blocks.back().index);
      cache.blocks.pop_back();
    }
    cache.blocks.emplace_front();
    cache.blocks.front().index = index;
    memcpy(cache.blocks.front().bytes, bytes + i * kBlockBytes, kBlockBytes);
    cache.where[index] = cache.blocks.begin();
  }
}

// Drops every block that size bytes at at touch.
void DropFromCache(ReadCache& cache, int64_t at, uint32_t size) {
  if (size == 0 || at < 0) return;
  const uint64_t first = static_cast<uint64_t>(at) / kBlockBytes;
  const uint64_t last = (static_cast<uint64_t>(at) + size - 1) / kBlockBytes;
  for (uint64_t index = first; index <= last; ++index) {
    const auto it = cache.where.find(index);
    if (it == cache.where.end()) continue;
    cache.blocks.erase(it->second);
    cache.where.erase(it);
  }
}

std::map<char16_t, RegisteredDrive>& Registry() {
  static std::map<char16_t, RegisteredDrive> registry;
  return registry;
}

char16_t UpperLetter(char16_t c) { return (c >= u'a' && c <= u'z') ? c - u'a' + u'A' : c; }

OpenVolume* Lookup(DeviceHandle device) {
  if (device < 1 || device > kMaxOpen || !slotUsed[device - 1]) return nullptr;
  return &openVolumes[device - 1];
}

// Fails a call of kind with code: sets the last error and records the failed call.
bool Fail(LayerCall kind, uint32_t code, int64_t offset = 0, uint32_t size = 0) {
  SetLastErrorCode(code);
  TraceCall(kind, offset, size, true);
  return false;
}

DeviceHandle FailOpen(uint32_t code) {
  Fail(LayerCall::Open, code);
  return kInvalidDevice;
}

// Fails the call with code when the test build armed a fault for it.
bool Injected(LayerCall kind, int64_t offset, uint32_t size) {
  uint32_t code = 0;
  if (!FaultHit(kind, &code)) return false;
  Fail(kind, code, offset, size);
  return true;
}

// The registered volume that a device path of the form \\.\X: names, or null.
const RegisteredDrive* NamedVolume(const char16_t* devicePath) {
  const char16_t prefix[] = u"\\\\.\\";
  for (int i = 0; i < 4; ++i)
    if (devicePath[i] != prefix[i]) return nullptr;
  if (devicePath[4] == 0 || devicePath[5] != u':' || devicePath[6] != 0) return nullptr;
  return RegisteredVolume(devicePath[4]);
}

// Opens the file or device behind a registered volume and measures the part of it that is the
// volume. A volume registered by its descriptor is worked on through that descriptor, which the
// entry keeps open for the whole run: no call opens or closes the volume again. False with the
// code of the failure; a descriptor of the device's own is then closed.
bool OpenVolumeFile(const RegisteredDrive& drive, OpenVolume* volume, uint32_t* code) {
  const VolumeAccess& access = drive.access;
  const bool held = drive.fd >= 0;
  const int fd = held ? drive.fd : OpenRegisteredFile(drive, access.readOnly);
  if (fd < 0) {
    *code = ErrorFromErrno(errno, kErrorGenFailure);
    return false;
  }
  // A volume that lies inside the file ends where its registration says, or where the file ends.
  uint64_t end = 0;
  if (!MeasureFile(fd, &end)) {
    *code = ErrorFromErrno(errno, kErrorGenFailure);
    if (!held) close(fd);
    return false;
  }
  uint64_t base = 0, size = 0;
  PlaceVolume(access, end, &base, &size);
  *volume = {0, held, fd, access.readOnly, static_cast<int64_t>(base), static_cast<int64_t>(size),
             0, 0,    0};
  return true;
}

}  // namespace

bool MeasureFile(int fd, uint64_t* bytes) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  if (S_ISREG(st.st_mode)) {
    *bytes = static_cast<uint64_t>(st.st_size);
    return true;
  }
  if (S_ISBLK(st.st_mode)) return ioctl(fd, BLKGETSIZE64, bytes) == 0;
  const off_t end = lseek(fd, 0, SEEK_END);
  if (end < 0) return false;
  *bytes = static_cast<uint64_t>(end);
  return true;
}

int OpenRegisteredFile(const RegisteredDrive& drive, bool readOnly) {
  if (drive.fd >= 0) return fcntl(drive.fd, F_DUPFD_CLOEXEC, 0);
  return open(drive.path.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
}

void PlaceVolume(const VolumeAccess& access, uint64_t fileSize, uint64_t* base, uint64_t* length) {
  *base = access.offset < fileSize ? access.offset : fileSize;
  *length = fileSize - *base;
  if (access.length != 0 && access.length < *length) *length = access.length;
}

void RegisterVolume(char16_t letter, int fd, const VolumeAccess& access, const std::string& name) {
  ForgetListingHints();
  ForgetCache();
  Registry()[UpperLetter(letter)] = {name, access, fd};
}

void RegisterVolume(char16_t letter, const std::string& path, const VolumeAccess& access) {
  ForgetListingHints();
  ForgetCache();
  Registry()[UpperLetter(letter)] = {path, access, -1};
}

const RegisteredDrive* RegisteredVolume(char16_t letter) {
  auto it = Registry().find(UpperLetter(letter));
  return it == Registry().end() ? nullptr : &it->second;
}

void ForgetVolumes() {
  ForgetListingHints();
  ForgetCache();
  Registry().clear();
}

DeviceHandle OpenDevice(const char16_t* devicePath) {
  if (Injected(LayerCall::Open, 0, 0)) return kInvalidDevice;
  const RegisteredDrive* drive = NamedVolume(devicePath);
  if (drive == nullptr) return FailOpen(kErrorFileNotFound);
  int slot = 0;
  while (slot < kMaxOpen && slotUsed[slot]) ++slot;
  if (slot == kMaxOpen) return FailOpen(kErrorNotEnoughMemory);
  uint32_t code = 0;
  if (!OpenVolumeFile(*drive, &openVolumes[slot], &code)) return FailOpen(code);
  openVolumes[slot].letter = UpperLetter(devicePath[4]);
  slotUsed[slot] = true;
  TraceCall(LayerCall::Open, 0, 0, false);
  return slot + 1;
}

bool SeekDevice(DeviceHandle device, int64_t offset) {
  if (Injected(LayerCall::Seek, offset, 0)) return false;
  OpenVolume* volume = Lookup(device);
  if (volume == nullptr) return Fail(LayerCall::Seek, kErrorInvalidHandle, offset);
  if (offset < 0) return Fail(LayerCall::Seek, kErrorNegativeSeek, offset);
  volume->position = offset;
  TraceCall(LayerCall::Seek, offset, 0, false);
  return true;
}

namespace {

// Checks a transfer of size bytes at the current position against the end of the volume.
bool TransferFits(const OpenVolume* volume, uint32_t size) {
  return volume->position <= volume->size &&
         static_cast<int64_t>(size) <= volume->size - volume->position;
}

}  // namespace

void DropCachedBytes(const char16_t* devicePath, int64_t at, uint64_t size) {
  ReadCache& cache = Cache();
  if (cache.letter == 0 || cache.letter != UpperLetter(devicePath[4])) return;
  for (uint64_t done = 0; done < size; done += UINT32_MAX)
    DropFromCache(cache, at + static_cast<int64_t>(done),
                  static_cast<uint32_t>(std::min<uint64_t>(size - done, UINT32_MAX)));
}

bool ReadDevice(DeviceHandle device, void* buffer, uint32_t size) {
  OpenVolume* volume = Lookup(device);
  const int64_t at = volume ? volume->position : 0;
  if (Injected(LayerCall::Read, at, size)) return false;
  if (volume == nullptr) return Fail(LayerCall::Read, kErrorInvalidHandle, at, size);
  if (!TransferFits(volume, size)) return Fail(LayerCall::Read, kErrorSectorNotFound, at, size);
  auto* bytes = static_cast<uint8_t*>(buffer);
  if (volume->held && ReadFromCache(CacheFor(volume->letter), at, bytes, size)) {
    volume->position += size;
    TraceCall(LayerCall::Read, at, size, false);
    return true;
  }
  CountMedium(LayerCall::Read, size);
  uint32_t done = 0;
  while (done < size) {
    ssize_t n = pread(volume->fd, bytes + done, size - done, volume->base + at + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const uint32_t code = n == 0 ? kErrorSectorNotFound : ErrorFromErrno(errno, kErrorReadFault);
      return Fail(LayerCall::Read, code, at, size);
    }
    done += static_cast<uint32_t>(n);
  }
  if (volume->held) KeepInCache(CacheFor(volume->letter), at, bytes, size);
  volume->position += size;
  TraceCall(LayerCall::Read, at, size, false);
  return true;
}

bool WriteDevice(DeviceHandle device, const void* buffer, uint32_t size) {
  // Whatever the write changes, the listing reads it afresh.
  ForgetListingHints();
  OpenVolume* volume = Lookup(device);
  const int64_t at = volume ? volume->position : 0;
  uint32_t injectedCode = 0;
  const Injection injection = InjectionFor(LayerCall::Write, &injectedCode);
  if (injection == Injection::Fail) return Fail(LayerCall::Write, injectedCode, at, size);
  if (volume == nullptr) return Fail(LayerCall::Write, kErrorInvalidHandle, at, size);
  if (volume->readOnly) return Fail(LayerCall::Write, kErrorAccessDenied, at, size);
  if (!TransferFits(volume, size)) return Fail(LayerCall::Write, kErrorSectorNotFound, at, size);
  // Whatever reaches the medium, or fails to, is read from the medium from now on.
  if (volume->held) DropFromCache(CacheFor(volume->letter), at, size);
  if (injection == Injection::Drop) {
    // The test build's lying device: the write reports success and nothing reaches the volume.
    volume->position += size;
    TraceCall(LayerCall::Write, at, size, false);
    return true;
  }
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  CountMedium(LayerCall::Write, size);
  uint32_t done = 0;
  while (done < size) {
    ssize_t n = pwrite(volume->fd, bytes + done, size - done, volume->base + at + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const uint32_t code = n == 0 ? kErrorWriteFault : ErrorFromErrno(errno, kErrorWriteFault);
      return Fail(LayerCall::Write, code, at, size);
    }
    done += static_cast<uint32_t>(n);
  }
  volume->position += size;
  if (volume->unflushedFrom == volume->unflushedTo) {
    volume->unflushedFrom = at;
    volume->unflushedTo = at + size;
  } else {
    if (at < volume->unflushedFrom) volume->unflushedFrom = at;
    if (at + size > volume->unflushedTo) volume->unflushedTo = at + size;
  }
  TraceCall(LayerCall::Write, at, size, false);
  return true;
}

bool FlushDevice(DeviceHandle device) {
  if (Injected(LayerCall::Flush, 0, 0)) return false;
  OpenVolume* volume = Lookup(device);
  if (volume == nullptr) return Fail(LayerCall::Flush, kErrorInvalidHandle);
  CountMedium(LayerCall::Flush, 0);
  if (fsync(volume->fd) != 0)
    return Fail(LayerCall::Flush, ErrorFromErrno(errno, kErrorWriteFault));
  // Written and clean now: without the cached pages, reading them back reads what the medium
  // holds (the last restore of sector 0 is checked that way). Nothing depends on its success.
  if (volume->unflushedTo > volume->unflushedFrom)
    posix_fadvise(volume->fd, volume->base + volume->unflushedFrom,
                  volume->unflushedTo - volume->unflushedFrom, POSIX_FADV_DONTNEED);
  volume->unflushedFrom = volume->unflushedTo = 0;
  TraceCall(LayerCall::Flush, 0, 0, false);
  return true;
}

bool DeviceSize(DeviceHandle device, uint64_t* bytes) {
  if (Injected(LayerCall::Size, 0, 0)) return false;
  const OpenVolume* volume = Lookup(device);
  if (volume == nullptr) return Fail(LayerCall::Size, kErrorInvalidHandle);
  *bytes = static_cast<uint64_t>(volume->size);
  TraceCall(LayerCall::Size, volume->size, 0, false);
  return true;
}

void CloseDevice(DeviceHandle device) {
  OpenVolume* volume = Lookup(device);
  TraceCall(LayerCall::Close, 0, 0, volume == nullptr);
  if (volume == nullptr) return;
  if (!volume->held) close(volume->fd);
  slotUsed[device - 1] = false;
}
