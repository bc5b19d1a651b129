// Raw sector reads and writes, and the boot-sector guard around every write: sector 0 is
// blanked while a directory is written and put back from the copy the first write took. The
// copy must be the boot sector the run began with, and the last restore is read back.
#include <cstring>

#include "platform/platform.h"
#include "report.h"
#include "sorter.h"

namespace {

constexpr int kReopenAttempts = 100;
constexpr uint32_t kReopenWaitMilliseconds = 100;
// The final restore is written at most this many times, each time read back and compared.
constexpr int kRestoreAttempts = 4;

int64_t ByteOffset(int64_t sector) {
  return static_cast<int64_t>(sector) * volumeLayout.bytesPerSector;
}

// Hands what went wrong to the reporter, with the code of the call that failed just now.
void Tell(Trouble trouble, int64_t sector = 0, uint32_t count = 0) {
  Happening h{trouble};
  h.code = LastErrorCode();
  h.sector = sector;
  h.count = count;
  ReportTrouble(h);
}

}  // namespace

bool ReadSectors(int64_t firstSector, uint32_t count, uint8_t* dest) {
  const int64_t offset = ByteOffset(firstSector);
  DeviceHandle device = OpenDevice(volumePath);
  if (!SeekDevice(device, offset)) {
    Tell(Trouble::ReadSeekFailed, firstSector, count);
    CloseDevice(device);
    return false;
  }
  if (!ReadDevice(device, dest, count * volumeLayout.bytesPerSector)) {
    Tell(Trouble::ReadFailed, firstSector, count);
    CloseDevice(device);
    return false;
  }
  CloseDevice(device);
  OverlayPendingWrites(firstSector, count, dest);
  return true;
}

bool WriteSector(const uint8_t* source, int64_t firstSector, uint32_t count) {
  // Another program has changed sector 0 under the run: nothing more is written.
  if (runOutcome.bootSectorChanged) return false;
  const uint32_t sectorSize = volumeLayout.bytesPerSector;
  auto* zeroSector = static_cast<uint8_t*>(AllocateZeroed(sectorSize));
  if (zeroSector == nullptr) {
    // Nothing has been touched yet; without the zero sector the guard cannot be kept.
    ReportTrouble({Trouble::NoMemory});
    return false;
  }

  DeviceHandle device = OpenDevice(volumePath);
  if (!SeekDevice(device, 0)) {
    Tell(Trouble::BootSeekFailed);
    CloseDevice(device);
    Release(zeroSector);
    return false;
  }
  if (!bootSaved) {
    if (!ReadDevice(device, savedBootSector, sectorSize)) {
      Tell(Trouble::BootReadFailed);
      CloseDevice(device);
      Release(zeroSector);
      return false;
    }
    // The copy is what every restore writes back: it must be the boot sector the layout came
    // from. Anything else (zeros that another run's guard wrote, a new format) would be
    // written over the volume for good.
    if (memcmp(savedBootSector, loadedBootSector, kLoadedBootBytes) != 0) {
      ReportTrouble({Trouble::BootChanged});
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
    Tell(Trouble::BootSeekFailed);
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
    Happening h{Trouble::ReopenFailed};
    h.code = openError;
    ReportTrouble(h);
    Release(zeroSector);
    return false;
  }

  const int64_t offset = ByteOffset(firstSector);
  if (!SeekDevice(device, offset)) {
    Tell(Trouble::WriteSeekFailed, firstSector, count);
    CloseDevice(device);
    Release(zeroSector);
    return false;
  }
  if (!WriteDevice(device, source, count * sectorSize)) {
    Tell(Trouble::WriteFailed, firstSector, count);
    CloseDevice(device);
    Release(zeroSector);
    return false;
  }
  FlushDevice(device);

  if (!SeekDevice(device, 0)) {
    Tell(Trouble::BootSeekFailed);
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
    Tell(Trouble::RestoreSeekFailed);
    CloseDevice(device);
    return false;
  }
  if (!WriteDevice(device, savedBootSector, volumeLayout.bytesPerSector)) {
    Tell(Trouble::RestoreWriteFailed);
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
    Tell(Trouble::RestoreSeekFailed);
    CloseDevice(device);
    return false;
  }
  if (!ReadDevice(device, buffer, volumeLayout.bytesPerSector)) {
    Tell(Trouble::RestoreReadFailed);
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
  if (readBack == nullptr) ReportTrouble({Trouble::NoMemory});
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
      ReportTrouble({Trouble::RestoreMismatch});
  }
  if (readBack != clusterBuffer) Release(readBack);
  if (restored) return;
  runOutcome.bootSectorNotRestored = true;
  ReportTrouble({Trouble::BootNotRestored});
}
