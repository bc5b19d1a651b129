// Stands in for the Windows volume device over an image file or an unmounted block device: a
// device path \\.\X: opens the volume registered for drive X. Like a device, and unlike a file,
// it refuses transfers that would reach past the end of the volume (the image never grows) and
// negative offsets. Flush is a real fsync.
//
// Error codes, as Windows numbers them (see ErrorFromErrno for the errno mapping):
//   2 file not found (no volume registered for the drive, or the file is missing)
//   3 path not found, 5 access denied, 6 invalid handle, 8 not enough memory,
//   27 sector not found (a transfer past the end of the volume), 29 write fault,
//   30 read fault, 31 general failure, 32 sharing violation, 87 invalid parameter,
//   131 negative seek.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "platform/platform.h"
#include "platform/posix/faults.h"
#include "platform/posix/posix_layer.h"

namespace {

struct OpenVolume {
  int fd;
  int64_t size;      // bytes
  int64_t position;  // bytes from the start
};

constexpr int kMaxOpen = 16;
OpenVolume openVolumes[kMaxOpen];
bool slotUsed[kMaxOpen];

std::map<char16_t, std::string>& Registry() {
  static std::map<char16_t, std::string> registry;
  return registry;
}

char16_t UpperLetter(char16_t c) { return (c >= u'a' && c <= u'z') ? c - u'a' + u'A' : c; }

OpenVolume* Lookup(DeviceHandle device) {
  if (device < 1 || device > kMaxOpen || !slotUsed[device - 1]) return nullptr;
  return &openVolumes[device - 1];
}

// Fails the call with code when the test build armed a fault for it.
bool Injected(LayerCall kind, int64_t offset, uint32_t size) {
  uint32_t code = 0;
  if (!FaultHit(kind, &code)) return false;
  SetLastErrorCode(code);
  TraceCall(kind, offset, size, true);
  return true;
}

}  // namespace

void RegisterVolume(char16_t letter, const std::string& path) {
  Registry()[UpperLetter(letter)] = path;
}

const std::string* RegisteredVolume(char16_t letter) {
  auto it = Registry().find(UpperLetter(letter));
  return it == Registry().end() ? nullptr : &it->second;
}

void ForgetVolumes() { Registry().clear(); }

DeviceHandle OpenDevice(const char16_t* devicePath) {
  if (Injected(LayerCall::Open, 0, 0)) return kInvalidDevice;
  // Only the form \\.\X: names a volume device.
  const char16_t prefix[] = u"\\\\.\\";
  const std::string* path = nullptr;
  bool wellFormed = true;
  for (int i = 0; i < 4; ++i) wellFormed = wellFormed && devicePath[i] == prefix[i];
  if (wellFormed && devicePath[4] != 0 && devicePath[5] == u':' && devicePath[6] == 0)
    path = RegisteredVolume(devicePath[4]);
  if (path == nullptr) {
    SetLastErrorCode(kErrorFileNotFound);
    TraceCall(LayerCall::Open, 0, 0, true);
    return kInvalidDevice;
  }
  int slot = 0;
  while (slot < kMaxOpen && slotUsed[slot]) ++slot;
  if (slot == kMaxOpen) {
    SetLastErrorCode(kErrorNotEnoughMemory);
    TraceCall(LayerCall::Open, 0, 0, true);
    return kInvalidDevice;
  }
  int fd = open(path->c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    SetLastErrorCode(ErrorFromErrno(errno, kErrorGenFailure));
    TraceCall(LayerCall::Open, 0, 0, true);
    return kInvalidDevice;
  }
  // A block device reports its size through lseek, an image file through its length.
  off_t end = lseek(fd, 0, SEEK_END);
  if (end < 0) {
    SetLastErrorCode(ErrorFromErrno(errno, kErrorGenFailure));
    close(fd);
    TraceCall(LayerCall::Open, 0, 0, true);
    return kInvalidDevice;
  }
  slotUsed[slot] = true;
  openVolumes[slot] = {fd, static_cast<int64_t>(end), 0};
  TraceCall(LayerCall::Open, 0, 0, false);
  return slot + 1;
}

bool SeekDevice(DeviceHandle device, int64_t offset) {
  if (Injected(LayerCall::Seek, offset, 0)) return false;
  OpenVolume* volume = Lookup(device);
  uint32_t code = 0;
  if (volume == nullptr)
    code = kErrorInvalidHandle;
  else if (offset < 0)
    code = kErrorNegativeSeek;
  if (code != 0) {
    SetLastErrorCode(code);
    TraceCall(LayerCall::Seek, offset, 0, true);
    return false;
  }
  volume->position = offset;
  TraceCall(LayerCall::Seek, offset, 0, false);
  return true;
}

namespace {

// Checks a transfer of size bytes at the current position against the end of the volume.
bool TransferFits(OpenVolume* volume, uint32_t size) {
  return volume->position <= volume->size &&
         static_cast<int64_t>(size) <= volume->size - volume->position;
}

}  // namespace

bool ReadDevice(DeviceHandle device, void* buffer, uint32_t size) {
  OpenVolume* volume = Lookup(device);
  int64_t at = volume ? volume->position : 0;
  if (Injected(LayerCall::Read, at, size)) return false;
  if (volume == nullptr || !TransferFits(volume, size)) {
    SetLastErrorCode(volume == nullptr ? kErrorInvalidHandle : kErrorSectorNotFound);
    TraceCall(LayerCall::Read, at, size, true);
    return false;
  }
  auto* bytes = static_cast<uint8_t*>(buffer);
  uint32_t done = 0;
  while (done < size) {
    ssize_t n = pread(volume->fd, bytes + done, size - done, at + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      SetLastErrorCode(n == 0 ? kErrorSectorNotFound : ErrorFromErrno(errno, kErrorReadFault));
      TraceCall(LayerCall::Read, at, size, true);
      return false;
    }
    done += static_cast<uint32_t>(n);
  }
  volume->position += size;
  TraceCall(LayerCall::Read, at, size, false);
  return true;
}

bool WriteDevice(DeviceHandle device, const void* buffer, uint32_t size) {
  OpenVolume* volume = Lookup(device);
  int64_t at = volume ? volume->position : 0;
  if (Injected(LayerCall::Write, at, size)) return false;
  if (volume == nullptr || !TransferFits(volume, size)) {
    SetLastErrorCode(volume == nullptr ? kErrorInvalidHandle : kErrorSectorNotFound);
    TraceCall(LayerCall::Write, at, size, true);
    return false;
  }
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  uint32_t done = 0;
  while (done < size) {
    ssize_t n = pwrite(volume->fd, bytes + done, size - done, at + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      SetLastErrorCode(n == 0 ? kErrorWriteFault : ErrorFromErrno(errno, kErrorWriteFault));
      TraceCall(LayerCall::Write, at, size, true);
      return false;
    }
    done += static_cast<uint32_t>(n);
  }
  volume->position += size;
  TraceCall(LayerCall::Write, at, size, false);
  return true;
}

bool FlushDevice(DeviceHandle device) {
  if (Injected(LayerCall::Flush, 0, 0)) return false;
  OpenVolume* volume = Lookup(device);
  if (volume == nullptr) {
    SetLastErrorCode(kErrorInvalidHandle);
    TraceCall(LayerCall::Flush, 0, 0, true);
    return false;
  }
  if (fsync(volume->fd) != 0) {
    SetLastErrorCode(ErrorFromErrno(errno, kErrorWriteFault));
    TraceCall(LayerCall::Flush, 0, 0, true);
    return false;
  }
  TraceCall(LayerCall::Flush, 0, 0, false);
  return true;
}

void CloseDevice(DeviceHandle device) {
  OpenVolume* volume = Lookup(device);
  TraceCall(LayerCall::Close, 0, 0, volume == nullptr);
  if (volume == nullptr) return;
  close(volume->fd);
  slotUsed[device - 1] = false;
}
