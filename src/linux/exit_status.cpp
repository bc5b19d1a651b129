// The exit status of a sorting run or a check.
#include "linux/exit_status.h"

#include "platform/posix/posix_layer.h"

// The first test that holds decides, so their order ranks the outcomes: a torn run that SIGINT
// also interrupted gives 4, not 130.
int ExitStatus(const RunResult& result, bool check) {
  if (result.sectorZeroNotRestored || result.flushFailed || result.torn || result.journalFailed ||
      result.writesNotKept)
    return kExitDirectoryFailed;
  if (result.sectorZeroChanged) return kExitVolumeRefused;
  if (result.interrupted) return kExitInterrupted + InterruptingSignal();
  if (result.volumeRefused) return kExitVolumeRefused;
  if (result.startNotFound || result.storageMissing || result.leftOut > 0 || result.failed > 0 ||
      result.notReached > 0)
    return kExitDirectoryFailed;
  // A check with one failed directory and five to reorder has already returned 4 above, not 3.
  if (check && result.wouldReorder > 0) return kExitWouldReorder;
  return kExitDone;
}
