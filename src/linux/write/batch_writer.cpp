// The batch writer of the run's directories (see StoreDirectory in sorter.h): the Linux
// program's. The directories that the run loop hands over wait in the batch in hand until it
// holds its bound of directory data (one directory when no journal is kept), and are then
// written together (src/linux/write/batch.h); each one's outcome is told when its batch is on the
// volume. What the run reads meanwhile of a directory in the batch is what the batch will write.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "linux/write/batch.h"
#include "linux/write/claimed.h"
#include "platform/platform.h"
#include "platform/posix/posix_layer.h"
#include "report.h"
#include "sorter.h"

namespace {

struct WaitingDirectory {
  uint32_t strayLongNames = 0;  // of its directoryCheck, for its line
};

struct BatchState {
  std::vector<BatchDirectory> batch;
  std::vector<WaitingDirectory> waiting;
  BatchVolume volume;
  bool volumeKnown = false;
  bool inHandWaits = false;
  // The sectors from the batch's first unit to the end of its last: a read outside them needs
  // no look at the batch.
  int64_t low = 0;
  int64_t high = 0;
  // The batch's units as their first sector and the sector after their last: the first
  // unitsSorted in ascending order, the few taken in since then behind them. With the longest
  // unit, a directory taken in is checked against the units near its own, not against every unit
  // of the batch.
  std::vector<std::pair<int64_t, int64_t>> units;
  size_t unitsSorted = 0;
  int64_t longestUnit = 0;
  uint64_t heldBytes = 0;  // of directory data in the batch, for its bound
};
BatchState state;

// A batch of this run was torn (batch.h): the run's journal is left as a power cut leaves it.
bool batchTorn = false;

// The directories that the run refuses, by their first cluster, with their words.
std::map<uint32_t, std::string> refusedDirectories;

// Whether the sectors first to first + count - 1 overlap a unit of the batch in hand: only the
// units that begin less than the longest unit's length before first can.
bool SharesWithTheBatch(int64_t first, uint32_t count) {
  const int64_t end = first + count;
  const auto sortedEnd = state.units.begin() + static_cast<ptrdiff_t>(state.unitsSorted);
  const std::pair<int64_t, int64_t> from{first - state.longestUnit + 1, INT64_MIN};
  for (auto at = std::lower_bound(state.units.begin(), sortedEnd, from);
       at != sortedEnd && at->first < end; ++at)
    if (first < at->second) return true;
  for (auto at = sortedEnd; at != state.units.end(); ++at)
    if (at->first < end && first < at->second) return true;
  return false;
}

// Takes a unit into the batch's units; the ones behind the sorted part are merged into it once
// there are a few dozen.
void KeepUnit(int64_t first, int64_t end) {
  constexpr size_t kUnsortedUnits = 64;
  state.units.emplace_back(first, end);
  if (state.units.size() - state.unitsSorted < kUnsortedUnits) return;
  const auto sortedEnd = state.units.begin() + static_cast<ptrdiff_t>(state.unitsSorted);
  std::sort(sortedEnd, state.units.end());
  std::inplace_merge(state.units.begin(), sortedEnd, state.units.end());
  state.unitsSorted = state.units.size();
}

uint64_t Bound() { return JournalOpen() ? BatchBoundBytes(kBatchBytes) : 0; }

// The run's copy of sector 0: what LoadVolumeLayout read at its start.
void KnowTheVolume() {
  if (state.volumeKnown) return;
  state.volumeKnown = true;
  state.volume.devicePath = volumePath;
  state.volume.sectorSize = volumeLayout.bytesPerSector;
  state.volume.sectorZero.assign(loadedBootSector, loadedBootSector + kLoadedBootBytes);
}

// The trouble that tells why a directory of a batch was not written.
Happening TroubleOf(BatchOutcome outcome, const BatchResult& r) {
  Happening h{Trouble::WriteFailed};
  h.code = r.code;
  h.sector = r.sector;
  h.count = r.count;
  switch (outcome) {
    case BatchOutcome::Written:
      break;
    case BatchOutcome::NotWritten:
      if (r.stop == BatchStop::SectorZeroChanged) h.trouble = Trouble::BootChanged;
      if (r.stop == BatchStop::SectorZeroUnreadable) h.trouble = Trouble::BootReadFailed;
      if (r.stop == BatchStop::JournalFailed) {
        h.trouble = Trouble::JournalFailed;
        h.text = r.text.c_str();
      }
      break;
    case BatchOutcome::WriteFailed:
      break;
    case BatchOutcome::PutBack:
      h.trouble = Trouble::BatchPutBack;
      h.first = r.torn ? 1 : 0;
      break;
    case BatchOutcome::Unflushed:
      h.trouble = Trouble::FlushFailed;
      break;
    case BatchOutcome::NotKept:
      h.trouble = Trouble::NotKept;
      h.first = r.torn ? 1 : 0;
      break;
  }
  return h;
}

// Writes the batch in hand and tells each of its directories' outcomes. False when the batch was
// not written whole.
bool WriteTheBatch() {
  if (state.batch.empty()) return true;
  KnowTheVolume();
  BatchResult result;
  WriteBatch(&state.volume, state.batch, &result);
  const DirectoryCheck inHand = directoryCheck;
  if (result.stop == BatchStop::SectorZeroChanged) runOutcome.bootSectorChanged = true;
  if (result.stop == BatchStop::JournalFailed) runOutcome.journalFailed = true;
  if (result.stop == BatchStop::FlushFailed) runOutcome.flushFailed = true;
  if (result.stop == BatchStop::NotKept) runOutcome.writesNotKept = true;
  // After a torn batch nothing more is written, as after a journal that cannot be written.
  if (result.torn) batchTorn = runOutcome.journalFailed = true;
  for (size_t i = 0; i < state.batch.size(); ++i) {
    ReportHeldDirectoryResumes();
    directoryCheck = DirectoryCheck{};
    directoryCheck.verdict = CheckVerdict::WouldBeReordered;
    directoryCheck.strayLongNames = state.waiting[i].strayLongNames;
    const bool written = result.outcomes[i] == BatchOutcome::Written;
    if (!written) ReportTrouble(TroubleOf(result.outcomes[i], result));
    if (written)
      ++runOutcome.directoriesDone;
    else
      ++runOutcome.directoriesFailed;
    ReportDirectoryEnds(written);
  }
  directoryCheck = inHand;
  const bool whole = result.stop == BatchStop::None;
  if (whole) ++runOutcome.batchesWritten;
  if (result.markFailed) {
    Happening h{Trouble::JournalMarkFailed};
    h.text = result.markProblem.c_str();
    ReportTrouble(h);
    runOutcome.journalFailed = true;
  }
  state.batch.clear();
  state.waiting.clear();
  state.low = state.high = 0;
  state.units.clear();
  state.unitsSorted = 0;
  state.longestUnit = 0;
  state.heldBytes = 0;
  return whole;
}

}  // namespace

bool StoreDirectory(const uint8_t* loaded, const uint8_t* ordered, const int64_t* unitSector,
                    uint32_t units, uint32_t unitSectors) {
  state.inHandWaits = false;
  // A directory that shares sectors with one in the batch (a cross-link of a damaged volume) was
  // read as the batch will leave them: the batch is written first, so that no sector is written
  // twice in a batch, and the directory is written only when the batch was.
  bool shared = false;
  for (uint32_t i = 0; i < units && !shared; ++i)
    shared = SharesWithTheBatch(unitSector[i], unitSectors);
  if (shared && !WriteTheBatch()) {
    ReportTrouble({Trouble::SharedWithFailed});
    return false;
  }
  BatchDirectory d;
  TakeDirectory(loaded, ordered, unitSector, units, unitSectors, volumeLayout.bytesPerSector, &d);
  if (state.batch.empty() || unitSector[0] < state.low) state.low = unitSector[0];
  for (uint32_t i = 0; i < units; ++i) {
    if (unitSector[i] < state.low) state.low = unitSector[i];
    if (unitSector[i] + unitSectors > state.high) state.high = unitSector[i] + unitSectors;
    // The batch holds what it will write of the unit: the read cache lets go of its copy now
    // rather than at the write, and reads of the unit meet the batch's sectors over the volume's.
    DropCachedBytes(volumePath, unitSector[i] * volumeLayout.bytesPerSector,
                    uint64_t{unitSectors} * volumeLayout.bytesPerSector);
    KeepUnit(unitSector[i], unitSector[i] + unitSectors);
  }
  state.longestUnit = std::max(state.longestUnit, int64_t{unitSectors});
  state.heldBytes += HeldBytes(d);
  state.batch.push_back(std::move(d));
  state.waiting.push_back({directoryCheck.strayLongNames});
  state.inHandWaits = true;
  return true;
}

void RefuseDirectories(std::map<uint32_t, std::string> refused) {
  refusedDirectories = std::move(refused);
}

bool WriterTakesDirectory(int64_t firstSector) {
  const VolumeLayout& v = volumeLayout;
  if (refusedDirectories.empty() || (!v.isFat32 && firstSector == v.rootStart)) return true;
  const auto refused = refusedDirectories.find(SectorToCluster(firstSector));
  if (refused == refusedDirectories.end()) return true;
  Happening h{Trouble::ClaimedElsewhere};
  h.text = refused->second.c_str();
  ReportTrouble(h);
  return false;
}

bool DirectoryWaits() { return state.inHandWaits; }

bool FatRunBatchTorn() { return batchTorn; }

void WriteDueDirectories() {
  state.inHandWaits = false;
  if (!state.batch.empty() && state.heldBytes >= Bound()) WriteTheBatch();
}

void OverlayPendingWrites(int64_t firstSector, uint32_t count, uint8_t* dest) {
  // Only the batch's units hold sectors it will write: a read beside them takes nothing of it.
  if (state.batch.empty() || firstSector >= state.high || firstSector + count <= state.low ||
      !SharesWithTheBatch(firstSector, count))
    return;
  OverlayBatch(state.batch, volumeLayout.bytesPerSector, firstSector, count, dest);
}

void FinishWrites() {
  state.inHandWaits = false;
  WriteTheBatch();
  state = BatchState{};
}
