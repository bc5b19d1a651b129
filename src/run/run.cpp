// The program entry and the run loop: one whole run, from the program's own path to the
// reporter's last words.
#include "platform/platform.h"
#include "report.h"
#include "sorter.h"

DirectoryChoice directoryChoice = {nullptr};

namespace {

size_t WideLength(const char16_t* text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

// Fills volumePath and startDir from the program path. Gives null, or the message that tells
// why the path yields no start directory within the capacity of startDir.
const char* TakeProgramPath(const char16_t* programPath) {
  const char16_t prefix[] = u"\\\\.\\";
  int at = 0;
  for (; prefix[at] != 0; ++at) volumePath[at] = prefix[at];
  for (int i = 0; i < 2 && programPath[i] != 0; ++i) volumePath[at++] = programPath[i];
  volumePath[at] = 0;

  size_t length = WideLength(programPath);
  size_t lastBackslash = length;
  for (size_t i = 0; i < length; ++i)
    if (programPath[i] == u'\\') lastBackslash = i;
  startDir[0] = 0;
  if (lastBackslash == length) return "The program path names no directory.";
  if (lastBackslash >= static_cast<size_t>(kStartDirLimit))
    return "The program path is too long for the start directory.";
  for (size_t i = 0; i < lastBackslash; ++i) startDir[i] = programPath[i];
  startDir[lastBackslash] = 0;
  return nullptr;
}

// Sorts the listed directories in order. An interruption, another program found on the volume,
// a journal that cannot be written, a volume that cannot be flushed, or a report that cannot be
// written ends the loop before the next directory: the one in hand is always finished, and the
// batch in hand of the Linux program's writer is written at the end of the run.
void SortListedDirectories() {
  for (DirNode* node = dirListHead; node != nullptr; node = node->next) {
    if (InterruptionPending() || runOutcome.bootSectorChanged || runOutcome.journalFailed ||
        runOutcome.flushFailed || runOutcome.writesNotKept || ReportFailed())
      return;
    ReportDirectoryBegins(node);
    directoryCheck = DirectoryCheck{};
    bool result = false;
    int64_t sector = ResolveDirectory(node->path);
    if (sector >= 0 && directoryChoice.leavesOut != nullptr && directoryChoice.leavesOut(sector)) {
      ++runOutcome.directoriesNotChosen;
      directoryCheck.verdict = CheckVerdict::LeftOut;
      ReportDirectoryEnds(true);
      continue;
    }
    if (sector >= 0 && WriterTakesDirectory(sector))
      result = volumeLayout.isFat32 ? SortDirectoryFat32(sector) : SortDirectoryFat16(sector);
    // A directory that waits in the writer's batch is counted and told when its batch is
    // written.
    if (result && DirectoryWaits()) {
      ReportDirectoryHeld();
    } else {
      if (result)
        ++runOutcome.directoriesDone;
      else
        ++runOutcome.directoriesFailed;
      if (result && runMode == RunMode::Check &&
          directoryCheck.verdict == CheckVerdict::WouldBeReordered)
        ++runOutcome.directoriesToReorder;
      ReportDirectoryEnds(result);
    }
    WriteDueDirectories();
  }
}

}  // namespace

int RunSorter(int argc, const char16_t* const* argv) {
  const char16_t* programPath = (argc > 0 && argv[0] != nullptr) ? argv[0] : u"";
  savedBootSector = nullptr;
  clusterBuffer = nullptr;
  dirListHead = nullptr;
  dirListTail = nullptr;
  bootSaved = false;
  shortStartDir[0] = 0;
  runOutcome = {};

  const char* pathProblem = TakeProgramPath(programPath);
  ReportRunBegins();
  if (pathProblem != nullptr) {
    ReportNoStartDirectory(pathProblem);
  } else {
    MakeShortPath(shortStartDir);
    runOutcome.startDirectoryFound = shortStartDir[0] != 0;
    runOutcome.layoutLoaded = LoadVolumeLayout();
    if (runOutcome.layoutLoaded && runOutcome.startDirectoryFound) {
      savedBootSector = static_cast<uint8_t*>(AllocateZeroed(volumeLayout.bytesPerSector));
      clusterBuffer =
          static_cast<uint8_t*>(AllocateZeroed(static_cast<size_t>(volumeLayout.bytesPerCluster)));
      if (savedBootSector == nullptr || clusterBuffer == nullptr) {
        ReportTrouble({Trouble::NoMemory});
        runOutcome.storageMissing = true;
      } else if (!InterruptionPending()) {
        OpenDirectoryRecord();
        CollectDirectories(shortStartDir);
        SortListedDirectories();
      }
    }
  }

  if (savedBootSector != nullptr) {
    FinishWrites();
    Release(savedBootSector);
    savedBootSector = nullptr;
  }
  if (clusterBuffer != nullptr) {
    Release(clusterBuffer);
    clusterBuffer = nullptr;
  }
  ReleaseDirectoryRecord();
  runOutcome.interrupted = InterruptionPending();
  ReportRunEnds();
  return 0;
}
