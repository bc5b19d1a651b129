// The volume's bytes over pread, pwrite and fsync. Like a device, and unlike a file, a volume
// refuses transfers that would reach past its end (the image never grows). A volume may be a
// partition of a whole disk: every offset is then counted from the partition's start, and its
// end is the end of the volume.
//
// A volume that the entry registered by its descriptor (the Linux program's hold, which keeps
// every other writer out) is read through a cache of 512-byte blocks: a block that a read brought
// in is not asked of the medium again while it stays in the cache, and every write drops the
// blocks it covers, so that what is read afterwards is what the medium holds. The cache keeps the
// blocks last used, up to kCacheBytes; the listing stand-in's reads take blocks from it but keep
// none. The volume's first block is always read from the medium: it is the boot sector, whose
// copy the run compares with the medium to notice another writer.
//
// A read back (ReadBackVolumeBytes) checks what a flushed write left on the medium: it takes
// nothing from the cache and leaves nothing in it, and on a block device it reads with O_DIRECT,
// past the kernel's page cache, or, where the device does not take that, after the kernel was
// told to drop its cached pages of the bytes.
#include "platform/posix/volume_device.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <list>
#include <string>
#include <unordered_map>

#include "platform/platform.h"
#include "platform/posix/faults.h"

namespace {

// --- Finding the volume --------------------------------------------------------------------------

// The bytes of an open image file (its length) or block device (its size, BLKGETSIZE64); other
// files are measured by seeking to their end. False, with errno set, when they cannot be.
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

// Where the volume that access describes lies in a file or device of fileSize bytes: *base from
// the start, *length bytes, both within the file.
void PlaceVolume(const VolumeAccess& access, uint64_t fileSize, uint64_t* base, uint64_t* length) {
  *base = access.offset < fileSize ? access.offset : fileSize;
  *length = fileSize - *base;
  if (access.length != 0 && access.length < *length) *length = access.length;
}

// --- The read cache -----------------------------------------------------------------------------

constexpr uint32_t kBlockBytes = 512;
constexpr size_t kCacheBytes = size_t{4} << 20;
constexpr size_t kCacheBlocks = kCacheBytes / kBlockBytes;

struct CachedBlock {
  uint64_t index;  // the block's number from the start of the volume
  uint8_t bytes[kBlockBytes];
};

// The blocks of one drive as it is registered, the most recently used first, and where each
// stands in that list.
struct ReadCache {
  char16_t letter = 0;
  uint64_t registration = 0;  // DriveRegistrations() when the blocks were read
  std::list<CachedBlock> blocks;
  std::unordered_map<uint64_t, std::list<CachedBlock>::iterator> where;
};

ReadCache& Cache() {
  static ReadCache cache;
  return cache;
}

// The cache of the drive letter, emptied first when it held another drive's blocks or the
// registrations changed since.
ReadCache& CacheFor(char16_t letter) {
  ReadCache& cache = Cache();
  if (cache.letter != letter || cache.registration != DriveRegistrations()) {
    cache.blocks.clear();
    cache.where.clear();
    cache.letter = letter;
    cache.registration = DriveRegistrations();
  }
  return cache;
}

// Copies size bytes at byte offset at of the volume from the cache into bytes when every block
// of them is there; false, and nothing copied, when one is missing or the transfer is not whole
// blocks or touches the first block.
bool ReadFromCache(ReadCache& cache, uint64_t at, uint8_t* bytes, uint32_t size) {
  if (at % kBlockBytes != 0 || size % kBlockBytes != 0 || at < kBlockBytes || size == 0)
    return false;
  const uint64_t first = at / kBlockBytes;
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
void KeepInCache(ReadCache& cache, uint64_t at, const uint8_t* bytes, uint32_t size) {
  if (at % kBlockBytes != 0 || size % kBlockBytes != 0) return;
  const uint64_t first = at / kBlockBytes;
  for (uint64_t i = 0; i < size / kBlockBytes; ++i) {
    const uint64_t index = first + i;
    if (index == 0 || cache.where.find(index) != cache.where.end()) continue;
    if (cache.blocks.size() == kCacheBlocks) {
      // The block used least recently makes room: its node and its entry in the map are taken
      // over, so that a full cache allocates nothing.
      const auto last = std::prev(cache.blocks.end());
      auto entry = cache.where.extract(last->index);
      cache.blocks.splice(cache.blocks.begin(), cache.blocks, last);
      entry.key() = index;
      cache.where.insert(std::move(entry));
    } else {
      cache.blocks.emplace_front();
      cache.where.emplace(index, cache.blocks.begin());
    }
    cache.blocks.front().index = index;
    memcpy(cache.blocks.front().bytes, bytes + i * kBlockBytes, kBlockBytes);
  }
}

// Drops every block that size bytes at at touch.
void DropFromCache(ReadCache& cache, uint64_t at, uint64_t size) {
  if (size == 0) return;
  const uint64_t first = at / kBlockBytes;
  const uint64_t last = (at + size - 1) / kBlockBytes;
  for (uint64_t index = first; index <= last; ++index) {
    const auto it = cache.where.find(index);
    if (it == cache.where.end()) continue;
    cache.blocks.erase(it->second);
    cache.where.erase(it);
  }
}

// --- What the test build sees --------------------------------------------------------------------

// A failed transfer of kind: *code, and for device calls the last error and the trace.
bool Failed(const VolumeDevice& volume, LayerCall kind, uint32_t failure, uint64_t at,
            uint32_t size, uint32_t* code) {
  *code = failure;
  if (volume.witness != VolumeWitness::DeviceCalls) return false;
  SetLastErrorCode(failure);
  TraceCall(kind, static_cast<int64_t>(at), size, true);
  return false;
}

// A transfer of kind done.
bool Done(const VolumeDevice& volume, LayerCall kind, uint64_t at, uint32_t size) {
  if (volume.witness == VolumeWitness::DeviceCalls)
    TraceCall(kind, static_cast<int64_t>(at), size, false);
  return true;
}

// The bytes that writes and reads back moved, for VolumeBytesWritten and VolumeBytesReadBack.
uint64_t bytesWritten = 0;
uint64_t bytesReadBack = 0;

// The block device opened again with O_DIRECT for the read-backs (through /proc/self/fd), kept
// for the run's volume rather than opened for each read back: the descriptor it was opened from
// and the device, its logical block size, and a buffer aligned to it.
struct DirectReader {
  int source = -1;
  dev_t device = 0;
  int fd = -1;
  uint64_t block = 0;
  void* buffer = nullptr;
  size_t bufferBytes = 0;
};
DirectReader direct;

void CloseDirectReader() {
  if (direct.fd >= 0) close(direct.fd);
  free(direct.buffer);
  direct = DirectReader{};
}

// Reads size bytes at byte offset at of the block device with O_DIRECT, through a descriptor of
// its own and a buffer aligned to the device's logical blocks; false when the device or the
// bytes' place does not allow it.
bool ReadDirect(const VolumeDevice& volume, uint64_t at, uint8_t* bytes, uint32_t size) {
  struct stat st {};
  if (fstat(volume.fd, &st) != 0 || !S_ISBLK(st.st_mode)) return false;
  if (direct.source != volume.fd || direct.device != st.st_rdev) {
    CloseDirectReader();
    int blockBytes = 0;
    if (ioctl(volume.fd, BLKSSZGET, &blockBytes) != 0 || blockBytes <= 0) return false;
    const std::string path = "/proc/self/fd/" + std::to_string(volume.fd);
    direct.fd = open(path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    if (direct.fd < 0) return false;
    direct.source = volume.fd;
    direct.device = st.st_rdev;
    direct.block = static_cast<uint64_t>(blockBytes);
  }
  const uint64_t from = volume.base + at;
  if (from % direct.block != 0 || size % direct.block != 0) return false;
  const size_t alignment = std::max<size_t>(direct.block, 4096);
  const size_t wanted = (size + alignment - 1) / alignment * alignment;
  if (direct.bufferBytes < wanted) {
    free(direct.buffer);
    direct.buffer = aligned_alloc(alignment, wanted);
    direct.bufferBytes = direct.buffer != nullptr ? wanted : 0;
    if (direct.buffer == nullptr) return false;
  }
  auto* aligned = static_cast<uint8_t*>(direct.buffer);
  bool read = true;
  for (uint32_t done = 0; read && done < size;) {
    const ssize_t n =
        pread(direct.fd, aligned + done, size - done, static_cast<off_t>(from + done));
    if (n < 0 && errno == EINTR) continue;
    read = n > 0 && static_cast<uint64_t>(n) % direct.block == 0;
    if (read) done += static_cast<uint32_t>(n);
  }
  if (read) memcpy(bytes, aligned, size);
  return read;
}

// Whether size bytes at at lie within the volume.
bool Fits(const VolumeDevice& volume, uint64_t at, uint32_t size) {
  return at <= volume.size && size <= volume.size - at;
}

// Reads size bytes at byte at of the volume from the file itself, past short reads and
// interruptions; false with *failure, the seam's code (a read past the end: sector not found).
bool ReadWhole(const VolumeDevice& volume, uint64_t at, uint8_t* bytes, uint32_t size,
               uint32_t* failure) {
  uint32_t done = 0;
  while (done < size) {
    const ssize_t n =
        pread(volume.fd, bytes + done, size - done, static_cast<off_t>(volume.base + at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *failure = n == 0 ? kErrorSectorNotFound : ErrorFromErrno(errno, kErrorReadFault);
      return false;
    }
    done += static_cast<uint32_t>(n);
  }
  return true;
}

}  // namespace

bool OpenVolumeDevice(const RegisteredDrive& drive, bool readOnly, VolumeWitness witness,
                      VolumeDevice* volume) {
  const bool held = drive.fd >= 0;
  const bool refused = readOnly || drive.access.readOnly;
  const int fd =
      held ? drive.fd : open(drive.path.c_str(), (refused ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  if (fd < 0) return false;
  // A volume that lies inside the file ends where its registration says, or where the file ends.
  uint64_t end = 0;
  if (!MeasureFile(fd, &end)) {
    const int error = errno;
    if (!held) close(fd);
    errno = error;
    return false;
  }
  *volume = VolumeDevice{};
  volume->fd = fd;
  volume->ownFd = !held;
  volume->letter = drive.letter;
  volume->cached = held;
  volume->readOnly = refused;
  volume->witness = witness;
  struct stat st {};
  volume->blockDevice = fstat(fd, &st) == 0 && S_ISBLK(st.st_mode);
  PlaceVolume(drive.access, end, &volume->base, &volume->size);
  return true;
}

bool VolumeOverDescriptor(int fd, const VolumeAccess& access, VolumeDevice* volume) {
  *volume = VolumeDevice{};
  volume->fd = fd;
  volume->readOnly = true;
  uint64_t end = 0;
  if (!MeasureFile(fd, &end)) return false;
  PlaceVolume(access, end, &volume->base, &volume->size);
  return true;
}

void CloseVolumeDevice(VolumeDevice* volume) {
  if (volume->fd >= 0 && volume->fd == direct.source) CloseDirectReader();
  if (volume->ownFd && volume->fd >= 0) close(volume->fd);
  volume->fd = -1;
  volume->ownFd = false;
}

bool ReadVolumeBytes(const VolumeDevice& volume, uint64_t at, void* buffer, uint32_t size,
                     uint32_t* code) {
  if (volume.witness == VolumeWitness::Listing) TraceListingRead(at, size);
  if (volume.witness == VolumeWitness::DeviceCalls && FaultHit(LayerCall::Read, code))
    return Failed(volume, LayerCall::Read, *code, at, size, code);
  if (!Fits(volume, at, size))
    return Failed(volume, LayerCall::Read, kErrorSectorNotFound, at, size, code);
  auto* bytes = static_cast<uint8_t*>(buffer);
  if (volume.cached && ReadFromCache(CacheFor(volume.letter), at, bytes, size))
    return Done(volume, LayerCall::Read, at, size);
  CountMedium(LayerCall::Read, size);
  uint32_t failure = 0;
  if (!ReadWhole(volume, at, bytes, size, &failure))
    return Failed(volume, LayerCall::Read, failure, at, size, code);
  // The listing's reads take what the cache holds and leave it to the device calls, so that it
  // holds no more than what the sorter reads (and its batch does not hold).
  if (volume.cached && volume.witness != VolumeWitness::Listing)
    KeepInCache(CacheFor(volume.letter), at, bytes, size);
  return Done(volume, LayerCall::Read, at, size);
}

bool ReadBackVolumeBytes(const VolumeDevice& volume, uint64_t at, void* buffer, uint32_t size,
                         uint32_t* code) {
  if (volume.witness == VolumeWitness::DeviceCalls && FaultHit(LayerCall::Read, code))
    return Failed(volume, LayerCall::Read, *code, at, size, code);
  if (!Fits(volume, at, size))
    return Failed(volume, LayerCall::Read, kErrorSectorNotFound, at, size, code);
  auto* bytes = static_cast<uint8_t*>(buffer);
  CountMedium(LayerCall::Read, size);
  bytesReadBack += size;
  if (volume.blockDevice && ReadDirect(volume, at, bytes, size))
    return Done(volume, LayerCall::Read, at, size);
  if (volume.blockDevice)
    posix_fadvise(volume.fd, static_cast<off_t>(volume.base + at), static_cast<off_t>(size),
                  POSIX_FADV_DONTNEED);
  uint32_t failure = 0;
  if (!ReadWhole(volume, at, bytes, size, &failure))
    return Failed(volume, LayerCall::Read, failure, at, size, code);
  return Done(volume, LayerCall::Read, at, size);
}

bool WriteVolumeBytes(VolumeDevice* volume, uint64_t at, const void* buffer, uint32_t size,
                      uint32_t* code) {
  // Whatever the write changes, what the layer kept of the volume's contents is let go.
  NoteVolumeWritten();
  Injection injection = Injection::None;
  if (volume->witness == VolumeWitness::DeviceCalls) {
    injection = InjectionFor(LayerCall::Write, code);
    if (injection == Injection::Fail)
      return Failed(*volume, LayerCall::Write, *code, at, size, code);
  }
  if (volume->readOnly)
    return Failed(*volume, LayerCall::Write, kErrorAccessDenied, at, size, code);
  if (!Fits(*volume, at, size))
    return Failed(*volume, LayerCall::Write, kErrorSectorNotFound, at, size, code);
  // Whatever reaches the medium, or fails to, is read from the medium from now on.
  if (volume->cached) DropFromCache(CacheFor(volume->letter), at, size);
  bytesWritten += size;
  // The test build's lying device: the write reports success and nothing reaches the volume.
  if (injection == Injection::Drop) return Done(*volume, LayerCall::Write, at, size);
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  CountMedium(LayerCall::Write, size);
  uint32_t done = 0;
  while (done < size) {
    const ssize_t n =
        pwrite(volume->fd, bytes + done, size - done, static_cast<off_t>(volume->base + at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const uint32_t failure = n == 0 ? kErrorWriteFault : ErrorFromErrno(errno, kErrorWriteFault);
      return Failed(*volume, LayerCall::Write, failure, at, size, code);
    }
    done += static_cast<uint32_t>(n);
  }
  if (volume->unflushedFrom == volume->unflushedTo) {
    volume->unflushedFrom = at;
    volume->unflushedTo = at + size;
  } else {
    volume->unflushedFrom = std::min(volume->unflushedFrom, at);
    volume->unflushedTo = std::max(volume->unflushedTo, at + size);
  }
  return Done(*volume, LayerCall::Write, at, size);
}

bool FlushVolumeDevice(VolumeDevice* volume, uint32_t* code) {
  if (volume->witness == VolumeWitness::DeviceCalls && FaultHit(LayerCall::Flush, code))
    return Failed(*volume, LayerCall::Flush, *code, 0, 0, code);
  CountMedium(LayerCall::Flush, 0);
  if (fsync(volume->fd) != 0)
    return Failed(*volume, LayerCall::Flush, ErrorFromErrno(errno, kErrorWriteFault), 0, 0, code);
  // Written and clean now: without the cached pages, reading them back reads what the medium
  // holds (the last restore of sector 0 is checked that way). Nothing depends on its success.
  if (volume->unflushedTo > volume->unflushedFrom)
    posix_fadvise(volume->fd, static_cast<off_t>(volume->base + volume->unflushedFrom),
                  static_cast<off_t>(volume->unflushedTo - volume->unflushedFrom),
                  POSIX_FADV_DONTNEED);
  volume->unflushedFrom = volume->unflushedTo = 0;
  return Done(*volume, LayerCall::Flush, 0, 0);
}

bool ReadVolumeAt(const VolumeDevice& volume, uint64_t at, uint8_t* buffer, size_t size) {
  uint32_t code = 0;
  for (size_t done = 0; done < size;) {
    const auto piece = static_cast<uint32_t>(std::min<size_t>(size - done, UINT32_MAX));
    if (!ReadVolumeBytes(volume, at + done, buffer + done, piece, &code)) return false;
    done += piece;
  }
  return true;
}

void DropCachedBytes(const char16_t* devicePath, int64_t at, uint64_t size) {
  const ReadCache& cache = Cache();
  if (cache.letter == 0 || at < 0) return;
  const char16_t letter = UpperLetter(devicePath[4]);
  if (cache.letter != letter) return;
  DropFromCache(CacheFor(letter), static_cast<uint64_t>(at), size);
}

uint64_t VolumeBytesWritten() { return bytesWritten; }

uint64_t VolumeBytesReadBack() { return bytesReadBack; }
