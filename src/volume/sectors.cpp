// Raw sector reads and writes, and the boot-sector guard around every write: sector 0 is
// blanked while a directory is written and put back from the copy the first write took.
#include "platform/platform.h"
#include "sorter.h"

namespace {

constexpr int kReopenAttempts = 100;
constexpr uint32_t kReopenWaitMilliseconds = 100;

int64_t ByteOffset(int32_t sector) {
  return static_cast<int64_t>(sector) * volumeLayout.bytesPerSector;
}

unsigned long long Hex(int64_t offset) { return static_cast<unsigned long long>(offset); }

int Code() { return static_cast<int>(LastErrorCode()); }

}  // namespace

bool ReadSectors(int32_t firstSector, uint32_t count, uint8_t* dest) {
  const int64_t offset = ByteOffset(firstSector);
  DeviceHandle device = OpenDevice(volumePath);
  if (!SeekDevice(device, offset)) {
    Print("Set pointer error %d. Sector %d(0x%016llX), Size %d\n", Code(), firstSector, Hex(offset),
          static_cast<int>(count));
    CloseDevice(device);
    return false;
  }
  if (!ReadDevice(device, dest, count * volumeLayout.bytesPerSector)) {
    Print("Read sectors error %d. Sector %d(0x%016llX), Size %d\n", Code(), firstSector,
          Hex(offset), static_cast<int>(count));
    CloseDevice(device);
    return false;
  }
  CloseDevice(device);
  return true;
}

bool WriteSector(const uint8_t* source, int32_t firstSector, uint32_t count) {
  const uint32_t sectorSize = volumeLayout.bytesPerSector;
  auto* zeroSector = static_cast<uint8_t*>(AllocateZeroed(sectorSize));
  if (zeroSector == nullptr) {
    // Nothing has been touched yet; without the zero sector the guard cannot be kept.
    Print("Memory allocation error\n");
    return false;
  }

  DeviceHandle device = OpenDevice(volumePath);
  if (!SeekDevice(device, 0)) {
    Print("WriteSector set pointer error %d. Boot sector.\n", Code());
    CloseDevice(device);
    Release(zeroSector);
    return false;
  }
  if (!bootSaved) {
    if (!ReadDevice(device, savedBootSector, sectorSize)) {
      Print("Read boot sector error: %d\n", Code());
      CloseDevice(device);
      Release(zeroSector);
      return false;
    }
  }
  bootSaved = true;

  // Blank sector 0 while the directory is written. The seek must have succeeded: after the
  // copy was read the position is that of sector 1, which the zeros would overwrite. The
  // results of the write and the flush are not tested.
  if (!SeekDevice(device, 0)) {
    Print("WriteSector set pointer error %d. Boot sector.\n", Code());
    CloseDevice(device);
    Release(zeroSector);
    return false;
  }
  WriteDevice(device, zeroSector, sectorSize);
  FlushDevice(device);
  CloseDevice(device);

  device = kInvalidDevice;
  uint32_t openError = 0;
  for (int attempt = 0; attempt < kReopenAttempts; ++attempt) {
    device = OpenDevice(volumePath);
    if (device != kInvalidDevice) break;
    openError = LastErrorCode();
    SleepMilliseconds(kReopenWaitMilliseconds);
  }
  if (device == kInvalidDevice) {
    Print("Drive open error: %d\n", static_cast<int>(openError));
    Release(zeroSector);
    return false;
  }

  const int64_t offset = ByteOffset(firstSector);
  if (!SeekDevice(device, offset)) {
    Print("WriteSector set pointer error %d. Sector %d(0x%016llX), Size %d\n", Code(), firstSector,
          Hex(offset), static_cast<int>(count));
    CloseDevice(device);
    Release(zeroSector);
    return false;
  }
  if (!WriteDevice(device, source, count * sectorSize)) {
    Print("Write sectors error %d. Sector %d, Size %d\n", Code(), firstSector,
          static_cast<int>(count));
    CloseDevice(device);
    Release(zeroSector);
    return false;
  }
  FlushDevice(device);

  if (!SeekDevice(device, 0)) {
    Print("WriteSector set pointer error %d. Boot sector.\n", Code());
    CloseDevice(device);
    Release(zeroSector);
    return false;
  }
  WriteDevice(device, savedBootSector, sectorSize);
  FlushDevice(device);
  Release(zeroSector);
  CloseDevice(device);
  return true;
}

void SaveBootSector() {
  if (!bootSaved) return;
  DeviceHandle device = OpenDevice(volumePath);
  if (!SeekDevice(device, 0)) {
    Print("Save boot sector set pointer error %d.\n", Code());
    CloseDevice(device);
    runOutcome.bootSectorNotRestored = true;
    return;
  }
  if (!WriteDevice(device, savedBootSector, volumeLayout.bytesPerSector)) {
    Print("Save boot sector write error %d.\n", Code());
    CloseDevice(device);
    runOutcome.bootSectorNotRestored = true;
    return;
  }
  FlushDevice(device);
  CloseDevice(device);
}
