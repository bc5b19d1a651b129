// The Linux program's write path: batches of directories written behind the journal, sector by
// changed sector, read back after their flush, without a write to sector 0 (see batch.h).
#include "linux/write/batch.h"

#include <algorithm>
#include <cstring>

#include "ondisk/journal_format.h"
#include "platform/platform.h"
#include "platform/posix/posix_layer.h"

namespace {

// Adjacent changed sectors of one directory of the batch, written in one call: count sectors from
// sector, the directory's kept sectors first to first + count - 1.
struct SectorRun {
  int64_t sector;
  uint32_t count;
  size_t directory;
  size_t first;
};

std::vector<SectorRun> RunsInOrder(const std::vector<BatchDirectory>& batch) {
  std::vector<SectorRun> runs;
  for (size_t d = 0; d < batch.size(); ++d) {
    const BatchDirectory& dir = batch[d];
    bool open = false;
    for (size_t i = 0; i < dir.sector.size(); ++i) {
      if (dir.changed[i] == 0) {
        open = false;
        continue;
      }
      if (open && dir.sector[i] == runs.back().sector + runs.back().count) {
        ++runs.back().count;
        continue;
      }
      runs.push_back({dir.sector[i], 1, d, i});
      open = true;
    }
  }
  std::sort(runs.begin(), runs.end(),
            [](const SectorRun& a, const SectorRun& b) { return a.sector < b.sector; });
  return runs;
}

void AllOutcomes(const std::vector<BatchDirectory>& batch, BatchOutcome outcome,
                 BatchResult* result) {
  result->outcomes.assign(batch.size(), outcome);
}

// Writes sectors sectors at the sector; false with the code and where when the device refuses.
bool WriteSectors(DeviceHandle device, uint32_t sectorSize, int64_t sector, uint32_t sectors,
                  const uint8_t* bytes) {
  return SeekDevice(device, sector * static_cast<int64_t>(sectorSize)) &&
         WriteDevice(device, bytes, sectors * sectorSize);
}

// Whether sectors sectors at the sector, read back from the medium itself, hold bytes.
bool ReadsBackAs(DeviceHandle device, uint32_t sectorSize, const SectorRun& run,
                 const uint8_t* bytes, std::vector<uint8_t>* scratch) {
  const size_t size = size_t{run.count} * sectorSize;
  scratch->resize(size);
  return SeekDevice(device, run.sector * static_cast<int64_t>(sectorSize)) &&
         ReadBackDevice(device, scratch->data(), static_cast<uint32_t>(size)) &&
         memcmp(scratch->data(), bytes, size) == 0;
}

// The original contents of the kept sectors of the batch's directories, as a put-back needs
// them: those the batch holds, or read again from the journal's batch in hand.
class Originals {
 public:
  Originals(const std::vector<BatchDirectory>& batch, uint32_t sectorSize)
      : batch_(batch), sectorSize_(sectorSize), read_(batch.size()), tried_(batch.size(), false) {}
  // The originals of directory d's kept sectors, or null when the journal cannot give them.
  const uint8_t* Of(size_t d) {
    const BatchDirectory& dir = batch_[d];
    if (!dir.original.empty()) return dir.original.data();
    if (!tried_[d]) {
      tried_[d] = true;
      read_[d].assign(dir.sector.size() * sectorSize_, 0);
      if (!dir.journaled ||
          ReadJournalBatchRecord(dir.journalIndex, read_[d].data(), read_[d].size()) != nullptr)
        read_[d].clear();
    }
    return read_[d].empty() ? nullptr : read_[d].data();
  }

 private:
  const std::vector<BatchDirectory>& batch_;
  uint32_t sectorSize_;
  std::vector<std::vector<uint8_t>> read_;
  std::vector<bool> tried_;
};

// Puts runs[0] to runs[last] back from their originals, flushes the volume and reads them back:
// whether the volume holds what the run found there again.
bool PutBackRuns(DeviceHandle device, const std::vector<BatchDirectory>& batch,
                 const std::vector<SectorRun>& runs, size_t last, uint32_t sectorSize) {
  Originals originals(batch, sectorSize);
  bool putBack = true;
  for (size_t k = 0; k <= last; ++k) {
    const uint8_t* original = originals.Of(runs[k].directory);
    putBack = original != nullptr &&
              WriteSectors(device, sectorSize, runs[k].sector, runs[k].count,
                           original + runs[k].first * sectorSize) &&
              putBack;
  }
  putBack = FlushDevice(device) && putBack;
  std::vector<uint8_t> scratch;
  for (size_t k = 0; k <= last && putBack; ++k)
    putBack = ReadsBackAs(device, sectorSize, runs[k],
                          originals.Of(runs[k].directory) + runs[k].first * sectorSize, &scratch);
  return putBack;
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

// The batch's records, appended as its directories were taken in, flushed once.
bool JournalTheBatch(const std::vector<BatchDirectory>& batch, BatchResult* result) {
  for (const BatchDirectory& d : batch) {
    if (d.journalProblem.empty()) continue;
    result->stop = BatchStop::JournalFailed;
    result->text = d.journalProblem;
    return false;
  }
  const char* why = FlushJournalBatch();
  if (why == nullptr) return true;
  result->stop = BatchStop::JournalFailed;
  result->text = why;
  return false;
}

}  // namespace

void TakeDirectory(const uint8_t* loaded, const uint8_t* ordered, const int64_t* unitSector,
                   uint32_t units, uint32_t unitSectors, uint32_t sectorSize, BatchDirectory* d) {
  *d = BatchDirectory{};
  for (uint32_t u = 0; u < units; ++u)
    for (uint32_t k = 0; k < unitSectors; ++k) {
      const size_t at = (size_t{u} * unitSectors + k) * sectorSize;
      const bool changed = memcmp(loaded + at, ordered + at, sectorSize) != 0;
      // The first sector names the directory in the journal: a subdirectory's begins with its
      // dot entries, the FAT16 root's is the root region's first.
      if (!changed && (u != 0 || k != 0)) continue;
      d->sector.push_back(unitSector[u] + k);
      d->changed.push_back(changed ? 1 : 0);
      d->written.insert(d->written.end(), ordered + at, ordered + at + sectorSize);
      d->original.insert(d->original.end(), loaded + at, loaded + at + sectorSize);
    }
  if (!JournalOpen()) return;
  d->journalIndex = JournalBatchRecordCount();
  const char* why = JournalBatchDirectory(d->sector.data(), static_cast<uint32_t>(d->sector.size()),
                                          1, sectorSize, d->original.data(), d->written.data());
  if (why != nullptr) {
    d->journalProblem = why;
    return;
  }
  d->journaled = true;
  d->original.clear();
  d->original.shrink_to_fit();
}

uint64_t HeldBytes(const BatchDirectory& d) {
  return d.written.size() + d.original.size() + d.sector.size() * (sizeof(int64_t) + 1);
}

void OverlayBatch(const std::vector<BatchDirectory>& batch, uint32_t sectorSize, int64_t first,
                  uint32_t count, uint8_t* dest) {
  const int64_t end = first + count;
  for (const BatchDirectory& d : batch)
    for (size_t i = 0; i < d.sector.size(); ++i)
      if (d.sector[i] >= first && d.sector[i] < end)
        memcpy(dest + static_cast<size_t>(d.sector[i] - first) * sectorSize,
               d.written.data() + i * sectorSize, sectorSize);
}

void WriteBatch(BatchVolume* volume, const std::vector<BatchDirectory>& batch,
                BatchResult* result) {
  *result = BatchResult{};
  AllOutcomes(batch, BatchOutcome::NotWritten, result);
  if (batch.empty()) return;
  const DeviceHandle device = OpenDevice(volume->devicePath);
  if (!SectorZeroUnchanged(device, volume, result) || !JournalTheBatch(batch, result)) {
    DropJournalBatch();
    CloseDevice(device);
    return;
  }
  const uint32_t sectorSize = volume->sectorSize;
  const std::vector<SectorRun> runs = RunsInOrder(batch);
  for (size_t i = 0; i < runs.size(); ++i) {
    const SectorRun& run = runs[i];
    const BatchDirectory& d = batch[run.directory];
    if (WriteSectors(device, sectorSize, run.sector, run.count,
                     d.written.data() + run.first * sectorSize))
      continue;
    result->stop = BatchStop::WriteFailed;
    result->code = LastErrorCode();
    result->hostWords = LastErrorWords();
    result->sector = run.sector;
    result->count = run.count;
    // Every run written so far, and the failed one, gets its original contents back; the
    // put-back holds when it is written, flushed and read back whole.
    result->torn = !PutBackRuns(device, batch, runs, i, sectorSize);
    AllOutcomes(batch, BatchOutcome::PutBack, result);
    result->outcomes[run.directory] = BatchOutcome::WriteFailed;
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
  // What the medium holds now, past every cache: a card that reports writes as done and keeps
  // the old contents (a failing or counterfeit one) is found here, before the batch is marked.
  std::vector<uint8_t> scratch;
  for (const SectorRun& run : runs) {
    if (ReadsBackAs(device, sectorSize, run,
                    batch[run.directory].written.data() + run.first * sectorSize, &scratch))
      continue;
    result->stop = BatchStop::NotKept;
    result->sector = run.sector;
    result->count = run.count;
    result->torn = !PutBackRuns(device, batch, runs, runs.size() - 1, sectorSize);
    AllOutcomes(batch, BatchOutcome::NotKept, result);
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
  // A record keeps a unit of one sector for each sector of the directory at most.
  const uint64_t sectors = uint64_t{units} * unitSectors;
  if (sectors <= UINT32_MAX &&
      JournalDirectoryRecordBytes(kJournalVersion, static_cast<uint32_t>(sectors), 1, sectorSize) <=
          kJournalMaxRecordBytes)
    return true;
  *problem = "a directory of " + std::to_string(sectors * sectorSize) +
             " bytes is more than a record holds";
  return false;
}
