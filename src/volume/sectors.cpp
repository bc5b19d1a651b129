// Raw sector reads and writes, and the boot-sector guard around every write: sector 0 is
// blanked while a directory is written and put back from the copy the first write took. The
// copy must be the boot sector the run began with, and the last restore is read back.
#include <cstring>

#include "platform/platform.h"
#include "sorter.h"

namespace {

constexpr int kReopenAttempts = 100;
constexpr uint32_t kReopenWaitMilliseconds = 100;
// The final restore is written at most this many times, each time read back and compared.
constexpr int kRestoreAttempts = 4;

int64_t ByteOffset(int64_t sector) {
  return static_cast<int64_t>(sector) * volumeLayout.bytesPerSector;
}

unsigned long long Hex(int64_t offset) { return static_cast<unsigned long long>(offset); }

long long Number(int64_t sector) { return static_cast<long long>(sector); }

int Code() { return static_cast<int>(LastErrorCode()); }

}  // namespace

bool ReadSectors(int64_t firstSector, uint32_t count, uint8_t* dest) {
  const int64_t offset = ByteOffset(firstSector);
  DeviceHandle device = OpenDevice(volumePath);
  if (!SeekDevice(device, offset)) {
    Print("Set pointer error %d. Sector %lld(0x%016llX), Size %d\n", Code(), Number(firstSector),
          Hex(offset), static_cast<int>(count));
    CloseDevice(device);
    return false;
  }
  if (!ReadDevice(device, dest, count * volumeLayout.bytesPerSector)) {
    Print("Read sectors error %d. Sector %lld(0x%016llX), Size %d\n", Code(), Number(firstSector),
          Hex(offset), static_cast<int>(count));
    CloseDevice(device);
    return false;
  }
  CloseDevice(device);
  return true;
}

bool WriteSector(const uint8_t* source, int64_t firstSector, uint32_t count) {
  // Another program has changed sector 0 under the run: nothing more is written.
  if (runOutcome.bootSectorChanged) return false;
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
    // The copy is what every restore writes back: it must be the boot sector the layout came
    // from. Anything else (zeros that another run's guard wrote, a new format) would be
    // written over the volume for good.
    if (memcmp(savedBootSector, loadedBootSector, kLoadedBootBytes) != 0) {
      Print(
          "Sector 0 has changed since the start of the run: another program is using the "
          "volume. Nothing was written.\n");
      runOutcome.bootSectorChanged = true;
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
    Print("WriteSector set pointer error %d. Sector %lld(0x%016llX), Size %d\n", Code(),
          Number(firstSector), Hex(offset), static_cast<int>(count));
    CloseDevice(device);
    Release(zeroSector);
    return false;
  }
  if (!WriteDevice(device, source, count * sectorSize)) {
    Print("Write sectors error %d. Sector %lld, Size %d\n", Code(), Number(firstSector),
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

namespace {

// Writes the copy to sector 0 once; false, after its message, when the device refuses.
bool WriteBootCopy() {
  DeviceHandle device = OpenDevice(volumePath);
  if (!SeekDevice(device, 0)) {
    Print("Save boot sector set pointer error %d.\n", Code());
    CloseDevice(device);
    return false;
  }
  if (!WriteDevice(device, savedBootSector, volumeLayout.bytesPerSector)) {
    Print("Save boot sector write error %d.\n", Code());
    CloseDevice(device);
    return false;
  }
  FlushDevice(device);
  CloseDevice(device);
  return true;
}

// Reads sector 0 into buffer (one sector); false, after its message, when it cannot be read.
bool ReadBootSectorBack(uint8_t* buffer) {
  DeviceHandle device = OpenDevice(volumePath);
  if (!SeekDevice(device, 0)) {
    Print("Save boot sector set pointer error %d.\n", Code());
    CloseDevice(device);
    return false;
  }
  if (!ReadDevice(device, buffer, volumeLayout.bytesPerSector)) {
    Print("Save boot sector read back error %d.\n", Code());
    CloseDevice(device);
    return false;
  }
  CloseDevice(device);
  return true;
}

}  // namespace

void SaveBootSector() {
  if (!bootSaved) return;
  const uint32_t sectorSize = volumeLayout.bytesPerSector;
  // The cluster buffer is free at the end of the run and holds at least one sector.
  uint8_t* readBack = clusterBuffer;
  if (readBack == nullptr) readBack = static_cast<uint8_t*>(AllocateZeroed(sectorSize));
  // Without a place to read it back to, the copy is still written: unchecked, it counts as not
  // restored.
  if (readBack == nullptr) Print("Memory allocation error\n");
  bool restored = false;
  for (int attempt = 0; attempt < kRestoreAttempts && !restored; ++attempt) {
    // A write that fails may have changed nothing: on a write-protected volume no write of the
    // run went through, and sector 0 still holds the boot sector. Sector 0 is read back either
    // way, so that the alarm below is raised only for a sector 0 that really is not whole.
    const bool written = WriteBootCopy();
    if (readBack == nullptr) break;
    if (!ReadBootSectorBack(readBack)) continue;
    restored = memcmp(readBack, savedBootSector, sectorSize) == 0;
    if (!restored && written && attempt + 1 < kRestoreAttempts)
      Print("Sector 0 does not read back as it was written; writing it again.\n");
  }
  if (readBack != clusterBuffer) Release(readBack);
  if (restored) return;
  runOutcome.bootSectorNotRestored = true;
  Print(
      "THE BOOT SECTOR COULD NOT BE RESTORED: the volume may look unformatted to every system.\n"
      "Do not format it, whatever the system offers. Your files are still there: the README,\n"
      "under \"If the boot sector is lost\", tells how to get the boot sector back.\n");
}
