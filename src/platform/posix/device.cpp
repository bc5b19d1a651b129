// Stands in for the Windows volume device over an image file or an unmounted block device: a
// device path \\.\X: opens the volume registered for drive X, and each handle is a position on
// that volume (volume_device.h), whose transfers are the device calls that the test build faults
// and traces. Like a device, it refuses transfers that would reach past the end of the volume
// and negative offsets. A volume registered for reading only is opened O_RDONLY, and every write
// on it fails with access denied. Flush is a real fsync, after which the kernel is told to drop
// its cached copy of what was written since the last flush. The size of the device is that of
// the volume: the partition's length when the volume is a partition of a whole disk.
//
// Error codes, as Windows numbers them (see ErrorFromErrno for the errno mapping):
//   2 file not found (no volume registered for the drive, or the file is missing)
//   3 path not found, 5 access denied (also a write on a volume registered for reading only),
//   6 invalid handle, 8 not enough memory,
//   27 sector not found (a transfer past the end of the volume), 29 write fault,
//   30 read fault, 31 general failure, 32 sharing violation, 87 invalid parameter,
//   131 negative seek.
#include <cerrno>
#include <cstdint>

#include "platform/platform.h"
#include "platform/posix/faults.h"
#include "platform/posix/posix_layer.h"
#include "platform/posix/volume_device.h"

namespace {

struct OpenVolume {
  VolumeDevice volume;
  int64_t position;  // bytes from the start of the volume
};

constexpr int kMaxOpen = 16;
OpenVolume openVolumes[kMaxOpen];
bool slotUsed[kMaxOpen];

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

// A call of kind on a handle that is not open: the fault armed for it, or the invalid handle.
bool FailUnopened(LayerCall kind, uint32_t size = 0) {
  if (Injected(kind, 0, size)) return false;
  return Fail(kind, kErrorInvalidHandle, 0, size);
}

// The registered volume that a device path of the form \\.\X: names, or null.
const RegisteredDrive* NamedVolume(const char16_t* devicePath) {
  const char16_t prefix[] = u"\\\\.\\";
  for (int i = 0; i < 4; ++i)
    if (devicePath[i] != prefix[i]) return nullptr;
  if (devicePath[4] == 0 || devicePath[5] != u':' || devicePath[6] != 0) return nullptr;
  return RegisteredVolume(devicePath[4]);
}

}  // namespace

DeviceHandle OpenDevice(const char16_t* devicePath) {
  if (Injected(LayerCall::Open, 0, 0)) return kInvalidDevice;
  const RegisteredDrive* drive = NamedVolume(devicePath);
  if (drive == nullptr) return FailOpen(kErrorFileNotFound);
  int slot = 0;
  while (slot < kMaxOpen && slotUsed[slot]) ++slot;
  if (slot == kMaxOpen) return FailOpen(kErrorNotEnoughMemory);
  // A volume registered by its descriptor is worked on through that descriptor, which the entry
  // keeps open for the whole run: no call opens or closes the volume again.
  OpenVolume& open = openVolumes[slot];
  if (!OpenVolumeDevice(*drive, false, VolumeWitness::DeviceCalls, &open.volume))
    return FailOpen(ErrorFromErrno(errno, kErrorGenFailure));
  open.position = 0;
  slotUsed[slot] = true;
  TraceCall(LayerCall::Open, 0, 0, false);
  return slot + 1;
}

bool SeekDevice(DeviceHandle device, int64_t offset) {
  if (Injected(LayerCall::Seek, offset, 0)) return false;
  OpenVolume* open = Lookup(device);
  if (open == nullptr) return Fail(LayerCall::Seek, kErrorInvalidHandle, offset);
  if (offset < 0) return Fail(LayerCall::Seek, kErrorNegativeSeek, offset);
  open->position = offset;
  TraceCall(LayerCall::Seek, offset, 0, false);
  return true;
}

bool ReadDevice(DeviceHandle device, void* buffer, uint32_t size) {
  OpenVolume* open = Lookup(device);
  if (open == nullptr) return FailUnopened(LayerCall::Read, size);
  uint32_t code = 0;
  if (!ReadVolumeBytes(open->volume, static_cast<uint64_t>(open->position), buffer, size, &code))
    return false;
  open->position += size;
  return true;
}

bool ReadBackDevice(DeviceHandle device, void* buffer, uint32_t size) {
  OpenVolume* open = Lookup(device);
  if (open == nullptr) return FailUnopened(LayerCall::Read, size);
  uint32_t code = 0;
  if (!ReadBackVolumeBytes(open->volume, static_cast<uint64_t>(open->position), buffer, size,
                           &code))
    return false;
  open->position += size;
  return true;
}

bool WriteDevice(DeviceHandle device, const void* buffer, uint32_t size) {
  OpenVolume* open = Lookup(device);
  if (open == nullptr) {
    NoteVolumeWritten();
    return FailUnopened(LayerCall::Write, size);
  }
  uint32_t code = 0;
  if (!WriteVolumeBytes(&open->volume, static_cast<uint64_t>(open->position), buffer, size, &code))
    return false;
  open->position += size;
  return true;
}

bool FlushDevice(DeviceHandle device) {
  OpenVolume* open = Lookup(device);
  if (open == nullptr) return FailUnopened(LayerCall::Flush);
  uint32_t code = 0;
  return FlushVolumeDevice(&open->volume, &code);
}

bool DeviceSize(DeviceHandle device, uint64_t* bytes) {
  if (Injected(LayerCall::Size, 0, 0)) return false;
  const OpenVolume* open = Lookup(device);
  if (open == nullptr) return Fail(LayerCall::Size, kErrorInvalidHandle);
  *bytes = open->volume.size;
  TraceCall(LayerCall::Size, static_cast<int64_t>(open->volume.size), 0, false);
  return true;
}

void CloseDevice(DeviceHandle device) {
  OpenVolume* open = Lookup(device);
  TraceCall(LayerCall::Close, 0, 0, open == nullptr);
  if (open == nullptr) return;
  CloseVolumeDevice(&open->volume);
  slotUsed[device - 1] = false;
}
