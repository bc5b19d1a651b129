// The Linux program's write path: batches of directories written behind the journal, without a
// write to sector 0 (see batch.h).
#include "linux/write/batch.h"

#include <algorithm>
#include <cstring>

#include "ondisk/journal_format.h"
#include "platform/platform.h"
#include "platform/posix/posix_layer.h"

namespace {

// One unit of a directory of the batch, by its place.
struct UnitPlace {
  int64_t sector;
  size_t directory;
  uint32_t unit;
};

std::vector<UnitPlace> UnitsInOrder(const std::vector<BatchDirectory>& batch) {
  std::vector<UnitPlace> units;
  for (size_t d = 0; d < batch.size(); ++d)
    for (uint32_t u = 0; u < batch[d].unitSector.size(); ++u)
      units.push_back({batch[d].unitSector[u], d, u});
  std::sort(units.begin(), units.end(),
            [](const UnitPlace& a, const UnitPlace& b) { return a.sector < b.sector; });
  return units;
}

// Whether the order leaves unit u of a directory byte for byte as it was: it is not written.
bool UnitUnchanged(const BatchDirectory& d, uint32_t u, uint32_t sectorSize) {
  const size_t unitBytes = size_t{d.unitSectors} * sectorSize;
  return memcmp(d.ordered.data() + u * unitBytes, d.loaded.data() + u * unitBytes, unitBytes) == 0;
}

void AllOutcomes(const std::vector<BatchDirectory>& batch, BatchOutcome outcome,
                 BatchResult* result) {
  result->outcomes.assign(batch.size(), outcome);
}

// Writes size bytes at the sector; false with the code and where when the device refuses.
bool WriteUnit(DeviceHandle device, uint32_t sectorSize, int64_t sector, uint32_t sectors,
               const uint8_t* bytes) {
  return SeekDevice(device, sector * static_cast<int64_t>(sectorSize)) &&
         WriteDevice(device, bytes, sectors * sectorSize);
}

// Whether the units of the batch up to and including units[last] that the batch changed read
// back as the run found them: after a put-back and its flush, what the medium holds (a write
// drops what the seam's cache held of its sectors).
bool PutBackReadsBack(DeviceHandle device, const std::vector<BatchDirectory>& batch,
                      const std::vector<UnitPlace>& units, size_t last, uint32_t sectorSize) {
  std::vector<uint8_t> now;
  for (size_t k = 0; k <= last; ++k) {
    const BatchDirectory& d = batch[units[k].directory];
    if (UnitUnchanged(d, units[k].unit, sectorSize)) continue;
    const size_t unitBytes = size_t{d.unitSectors} * sectorSize;
    now.resize(unitBytes);
    if (!SeekDevice(device, units[k].sector * static_cast<int64_t>(sectorSize)) ||
        !ReadDevice(device, now.data(), static_cast<uint32_t>(unitBytes)) ||
        memcmp(now.data(), d.loaded.data() + units[k].unit * unitBytes, unitBytes) != 0)
      return false;
  }
  return true;
}

// Sector 0 read from the volume and compared with what the run found; the whole sector is kept
// as the copy that later batches compare with.
bool SectorZeroUnchanged(DeviceHandle device, BatchVolume* volume, BatchResult* result) {
  std::vector<uint8_t> now(volume->sectorSize, 0);
  if (!SeekDevice(device, 0) || !ReadDevice(device, now.data(), volume->sectorSize)) {
    result->stop = BatchStop::SectorZeroUnreadable;
    result->code = LastErrorCode();
    return false;
  }
  const size_t compared = std::min(now.size(), volume->sectorZero.size());
  if (memcmp(now.data(), volume->sectorZero.data(), compared) != 0) {
    result->stop = BatchStop::SectorZeroChanged;
    return false;
  }
  volume->sectorZero = now;
  return true;
}

// The batch's records, appended and flushed once.
bool JournalTheBatch(const std::vector<BatchDirectory>& batch, uint32_t sectorSize,
                     BatchResult* result) {
  for (const BatchDirectory& d : batch) {
    const char* why =
        JournalBatchDirectory(d.unitSector.data(), static_cast<uint32_t>(d.unitSector.size()),
                              d.unitSectors, sectorSize, d.loaded.data(), d.ordered.data());
    if (why == nullptr) continue;
    result->stop = BatchStop::JournalFailed;
    result->text = why;
    return false;
  }
  const char* why = FlushJournalBatch();
  if (why == nullptr) return true;
  result->stop = BatchStop::JournalFailed;
  result->text = why;
  return false;
}

}  // namespace

void OverlayBatch(const std::vector<BatchDirectory>& batch, uint32_t sectorSize, int64_t first,
                  uint32_t count, uint8_t* dest) {
  const int64_t end = first + count;
  for (const BatchDirectory& d : batch) {
    for (size_t u = 0; u < d.unitSector.size(); ++u) {
      const int64_t from = std::max(first, d.unitSector[u]);
      const int64_t to = std::min(end, d.unitSector[u] + d.unitSectors);
      if (from >= to) continue;
      const uint8_t* source =
          d.ordered.data() +
          (u * d.unitSectors + static_cast<size_t>(from - d.unitSector[u])) * sectorSize;
      memcpy(dest + static_cast<size_t>(from - first) * sectorSize, source,
             static_cast<size_t>(to - from) * sectorSize);
    }
  }
}

void WriteBatch(BatchVolume* volume, const std::vector<BatchDirectory>& batch,
                BatchResult* result) {
  *result = BatchResult{};
  AllOutcomes(batch, BatchOutcome::NotWritten, result);
  if (batch.empty()) return;
  const DeviceHandle device = OpenDevice(volume->devicePath);
  if (!SectorZeroUnchanged(device, volume, result) ||
      !JournalTheBatch(batch, volume->sectorSize, result)) {
    DropJournalBatch();
    CloseDevice(device);
    return;
  }
  const uint32_t sectorSize = volume->sectorSize;
  const std::vector<UnitPlace> units = UnitsInOrder(batch);
  for (size_t i = 0; i < units.size(); ++i) {
    const UnitPlace& u = units[i];
    const BatchDirectory& d = batch[u.directory];
    if (UnitUnchanged(d, u.unit, sectorSize)) continue;
    const size_t unitBytes = size_t{d.unitSectors} * sectorSize;
    if (WriteUnit(device, sectorSize, u.sector, d.unitSectors,
                  d.ordered.data() + u.unit * unitBytes))
      continue;
    result->stop = BatchStop::WriteFailed;
    result->code = LastErrorCode();
    result->hostWords = LastErrorWords();
    result->sector = u.sector;
    result->count = d.unitSectors;
    // Every unit written so far, and the failed one, gets its original contents back; the
    // put-back holds when it is written, flushed and read back whole.
    bool putBack = true;
    for (size_t k = 0; k <= i; ++k) {
      const BatchDirectory& back = batch[units[k].directory];
      if (UnitUnchanged(back, units[k].unit, sectorSize)) continue;
      const size_t backBytes = size_t{back.unitSectors} * sectorSize;
      putBack = WriteUnit(device, sectorSize, units[k].sector, back.unitSectors,
                          back.loaded.data() + units[k].unit * backBytes) &&
                putBack;
    }
    putBack = FlushDevice(device) && putBack;
    result->torn = !(putBack && PutBackReadsBack(device, batch, units, i, sectorSize));
    AllOutcomes(batch, BatchOutcome::PutBack, result);
    result->outcomes[u.directory] = BatchOutcome::WriteFailed;
    LeaveJournalBatchUnmarked();
    CloseDevice(device);
    return;
  }
  if (!FlushDevice(device)) {
    result->stop = BatchStop::FlushFailed;
    result->code = LastErrorCode();
    result->hostWords = LastErrorWords();
    result->torn = true;
    AllOutcomes(batch, BatchOutcome::Unflushed, result);
    LeaveJournalBatchUnmarked();
    CloseDevice(device);
    return;
  }
  CloseDevice(device);
  AllOutcomes(batch, BatchOutcome::Written, result);
  const char* why = MarkJournalBatch();
  if (why != nullptr) {
    result->markFailed = true;
    result->markProblem = why;
  }
}

bool JournalRecordHolds(uint32_t units, uint32_t unitSectors, uint32_t sectorSize,
                        std::string* problem) {
  if (JournalDirectoryRecordBytes(kJournalVersion, units, unitSectors, sectorSize) <=
      kJournalMaxRecordBytes)
    return true;
  *problem = "a directory of " + std::to_string(uint64_t{units} * unitSectors * sectorSize) +
             " bytes is more than a record holds";
  return false;
}
