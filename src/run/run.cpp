// The program entry and the run loop: one whole run, from the program's own path to the
// closing prompt.
#include "platform/platform.h"
#include "sorter.h"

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
  if (lastBackslash == length) return "The program path names no directory.\n";
  if (lastBackslash >= static_cast<size_t>(kStartDirLimit))
    return "The program path is too long for the start directory.\n";
  for (size_t i = 0; i < lastBackslash; ++i) startDir[i] = programPath[i];
  startDir[lastBackslash] = 0;
  return nullptr;
}

// Ends the line of a directory that a check went through: what a sort would do with it, and,
// on a line of its own, the first two long names that would still stand out of order.
void ReportCheck(bool result) {
  if (!result) {
    Print("error\n");
    return;
  }
  switch (directoryCheck.verdict) {
    case CheckVerdict::InOrder:
      Print("in order\n");
      break;
    case CheckVerdict::WouldBeReordered:
      ++runOutcome.directoriesToReorder;
      Print("would be reordered\n");
      break;
    case CheckVerdict::LeftAlone:
      Print("left alone (names begin with a digit)\n");
      break;
  }
  if (directoryCheck.longNamesOutOfOrder) {
    ConsoleWriteWide(u"    long names out of order after the sort: \"");
    ConsoleWriteWide(directoryCheck.earlierName);
    ConsoleWriteWide(u"\" before \"");
    ConsoleWriteWide(directoryCheck.laterName);
    ConsoleWriteWide(u"\"\n");
  }
}

// Sorts the listed directories in order. An interruption, another program found on the volume,
// or a journal that cannot be written ends the loop before the next directory: the one in hand
// is always finished.
void SortListedDirectories() {
  for (DirNode* node = dirListHead; node != nullptr; node = node->next) {
    if (InterruptionPending() || runOutcome.bootSectorChanged || runOutcome.journalFailed) return;
    Print("DIR: %s ... ", node->path);
    ConsoleFlush();
    directoryCheck = DirectoryCheck{};
    bool result = false;
    int64_t sector = ResolveDirectory(node->path);
    if (sector >= 0)
      result = volumeLayout.isFat32 ? SortDirectoryFat32(sector) : SortDirectoryFat16(sector);
    if (result)
      ++runOutcome.directoriesDone;
    else
      ++runOutcome.directoriesFailed;
    if (runMode == RunMode::Check)
      ReportCheck(result);
    else
      Print("%s\n", result ? "done" : "error");
    ConsoleFlush();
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
  Print("Orvel Audio file sorter v1.0\n");
  if (pathProblem != nullptr) {
    Print("%s", pathProblem);
  } else {
    MakeShortPath(shortStartDir);
    runOutcome.startDirectoryFound = shortStartDir[0] != 0;
    runOutcome.layoutLoaded = LoadVolumeLayout();
    if (runOutcome.layoutLoaded && runOutcome.startDirectoryFound) {
      savedBootSector = static_cast<uint8_t*>(AllocateZeroed(volumeLayout.bytesPerSector));
      clusterBuffer =
          static_cast<uint8_t*>(AllocateZeroed(static_cast<size_t>(volumeLayout.bytesPerCluster)));
      if (savedBootSector == nullptr || clusterBuffer == nullptr) {
        Print("Memory allocation error\n");
        runOutcome.storageMissing = true;
      } else if (!InterruptionPending()) {
        OpenDirectoryRecord();
        CollectDirectories(shortStartDir);
        SortListedDirectories();
      }
    }
  }

  if (savedBootSector != nullptr) {
    SaveBootSector();
    Release(savedBootSector);
    savedBootSector = nullptr;
  }
  if (clusterBuffer != nullptr) {
    Release(clusterBuffer);
    clusterBuffer = nullptr;
  }
  ReleaseDirectoryRecord();
  // An interruption skips the key wait and says what became of the volume instead.
  runOutcome.interrupted = InterruptionPending();
  if (!runOutcome.interrupted)
    Print("\nPress any key to continue\n");
  else if (runOutcome.bootSectorNotRestored)
    Print("\nThe run was interrupted, and the boot sector could not be restored (see above).\n");
  else if (runOutcome.bootSectorChanged)
    Print("\nThe run was interrupted; it wrote nothing to the volume.\n");
  else
    Print(
        "\nThe run was interrupted: the directories sorted so far stay sorted, the others are "
        "as they were, and the volume is whole.\n");
  WaitForKey();
  return 0;
}
