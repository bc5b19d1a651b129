// The guard writer of the run's directories (see StoreDirectory in sorter.h): the Windows
// program's, and the in-process tests'. Each directory goes into the journal, when one is kept,
// before its first write, then is written at once, unit by unit, each under the boot-sector
// guard; at the end of the run sector 0 is restored once more.
#include "platform/platform.h"
#include "report.h"
#include "sorter.h"

bool StoreDirectory(const uint8_t* loaded, const uint8_t* ordered, const int64_t* unitSector,
                    uint32_t units, uint32_t unitSectors) {
  // The original contents go to the journal, when one is kept, before the first write, with the
  // ordered ones that the journal tells apart from any later change of the directory.
  const char* journalProblem = JournalDirectory(unitSector, units, unitSectors,
                                                volumeLayout.bytesPerSector, loaded, ordered);
  if (journalProblem != nullptr) {
    Happening h{Trouble::JournalFailed};
    h.text = journalProblem;
    ReportTrouble(h);
    runOutcome.journalFailed = true;
    return false;
  }
  // When a write fails, the loaded contents are written back to every unit already written and
  // to the failed one.
  const uint32_t unitBytes = unitSectors * volumeLayout.bytesPerSector;
  for (uint32_t i = 0; i < units; ++i) {
    if (WriteSector(ordered + i * unitBytes, unitSector[i], unitSectors)) continue;
    for (uint32_t k = 0; k <= i; ++k)
      WriteSector(loaded + k * unitBytes, unitSector[k], unitSectors);
    return false;
  }
  return true;
}

bool WriterTakesDirectory(int64_t) { return true; }

bool DirectoryWaits() { return false; }

void WriteDueDirectories() {}

void OverlayPendingWrites(int64_t, uint32_t, uint8_t*) {}

void FinishWrites() { SaveBootSector(); }
