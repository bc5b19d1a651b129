// The Windows program's reporter: the console text of the run, line for line as the program has
// always printed it, on standard output; at the end, the closing prompt and the wait for a key.
// The in-process tests of the run loop link it too.
#include "platform/platform.h"
#include "report.h"
#include "sorter.h"

namespace {

// The cast gives the exact type that %lld expects, whatever type int64_t names.
long long Number(const Happening& h) { return static_cast<long long>(h.sector); }

// Turns a sector into its byte offset on the volume, multiplied in 64 bits: with 512-byte sectors,
// sector 8388608 lies at 0x100000000, already beyond 32 bits. It relies on volumeLayout having
// been filled in.
unsigned long long OffsetOf(int64_t sector) {
  return static_cast<unsigned long long>(static_cast<int64_t>(sector) *
                                         volumeLayout.bytesPerSector);
}

int Code(const Happening& h) { return static_cast<int>(h.code); }
int Count(const Happening& h) { return static_cast<int>(h.count); }

// Ends the line of a directory that a check went through: what a sort would do with it, and,
// on a line of its own, the first two long names that would still stand out of order.
void PrintCheck(bool result) {
  if (!result) {
    Print("error\n");
    return;
  }
  switch (directoryCheck.verdict) {
    case CheckVerdict::InOrder:
      Print("in order\n");
      break;
    case CheckVerdict::WouldBeReordered:
      Print("would be reordered\n");
      break;
    case CheckVerdict::LeftAlone:
      Print("left alone (names begin with a digit)\n");
      break;
    case CheckVerdict::LeftOut:  // the Windows program chooses no directories
      Print("left out\n");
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

}  // namespace

void ReportText(const char* text, size_t length) { ConsoleWrite(text, length); }

void ReportWideText(const char16_t* text) { ConsoleWriteWide(text); }

void ReportRunBegins() { Print("Orvel Audio file sorter v1.0\n"); }

// The reason is passed as an argument and not as the format, so a percent sign in it prints as it
// stands.
void ReportNoStartDirectory(const char* why) { Print("%s\n", why); }

// Prints from the shared volumeLayout, which must be filled in before this call. The casts match
// each field to its format, whatever its own width.
void ReportLayout() {
  const VolumeLayout& v = volumeLayout;
  Print("Drive open OK.\n");
  Print("File system: %s\n", v.isFat32 ? "FAT32" : "FAT16");
  Print("Sector size: %d\n", static_cast<int>(v.bytesPerSector));
  Print("Cluster size: %d\n", static_cast<int>(v.sectorsPerCluster));
  Print("FAT table start: %lld\n", static_cast<long long>(v.fatStart));
  Print("FAT table size: %lld\n", static_cast<long long>(v.fatSize));
  Print("Root dir start sector: %lld\n", static_cast<long long>(v.rootStart));
  Print("Root dir size: %d\n", static_cast<int>(v.rootSectors));
}

// Leaves the line open for ReportDirectoryEnds to finish with the result. Without the flush, the
// unfinished line could stay in the output buffer while the directory is being worked on.
void ReportDirectoryBegins(const DirNode* node) {
  Print("DIR: %s ... ", node->path);
  ConsoleFlush();
}

void ReportTrouble(const Happening& h) {
  switch (h.trouble) {
    case Trouble::NoMemory:
      Print("Memory allocation error\n");
      break;
    case Trouble::ReadSeekFailed:
      Print("Set pointer error %d. Sector %lld(0x%016llX), Size %d\n", Code(h), Number(h),
            OffsetOf(h.sector), Count(h));
      break;
    case Trouble::ReadFailed:
      Print("Read sectors error %d. Sector %lld(0x%016llX), Size %d\n", Code(h), Number(h),
            OffsetOf(h.sector), Count(h));
      break;
    case Trouble::UnitSeekFailed:
      Print("Set pointer error %d. Sector %lld, Size %d\n", Code(h), Number(h), Count(h));
      break;
    case Trouble::FatReadFailed:
      Print("Read sector error %d. Sector %lld(0x%16llX), Size 1\n", Code(h), Number(h),
            OffsetOf(h.sector));
      break;
    case Trouble::BootSeekFailed:
      Print("WriteSector set pointer error %d. Boot sector.\n", Code(h));
      break;
    case Trouble::BootReadFailed:
      Print("Read boot sector error: %d\n", Code(h));
      break;
    case Trouble::BootChanged:
      Print(
          "Sector 0 has changed since the start of the run: another program is using the "
          "volume. Nothing was written.\n");
      break;
    case Trouble::ReopenFailed:
      Print("Drive open error: %d\n", Code(h));
      break;
    case Trouble::WriteSeekFailed:
      Print("WriteSector set pointer error %d. Sector %lld(0x%016llX), Size %d\n", Code(h),
            Number(h), OffsetOf(h.sector), Count(h));
      break;
    case Trouble::WriteFailed:
      Print("Write sectors error %d. Sector %lld, Size %d\n", Code(h), Number(h), Count(h));
      break;
    case Trouble::RestoreSeekFailed:
      Print("Save boot sector set pointer error %d.\n", Code(h));
      break;
    case Trouble::RestoreWriteFailed:
      Print("Save boot sector write error %d.\n", Code(h));
      break;
    case Trouble::RestoreReadFailed:
      Print("Save boot sector read back error %d.\n", Code(h));
      break;
    case Trouble::RestoreMismatch:
      Print("Sector 0 does not read back as it was written; writing it again.\n");
      break;
    case Trouble::BootNotRestored:
      Print(
          "THE BOOT SECTOR COULD NOT BE RESTORED: the volume may look unformatted to every "
          "system.\n"
          "Do not format it, whatever the system offers. Your files are still there: the README,\n"
          "under \"If the boot sector is lost\", tells how to get the boot sector back.\n");
      break;
    case Trouble::ClusterOutside:
      Print("Damaged cluster chain: cluster %u lies outside the data region.\n", h.first);
      break;
    case Trouble::ClusterFollowedBy:
      Print("Damaged cluster chain: cluster %u is followed by %u.\n", h.first, h.second);
      break;
    case Trouble::ChainTooLong:
      Print("Damaged cluster chain: longer than %u clusters.\n", h.first);
      break;
    case Trouble::NoDotEntries:
      Print("Damaged directory: cluster %u does not begin with its \".\" and \"..\" entries.\n",
            h.first);
      break;
    case Trouble::ChainChanged:
      Print("The cluster chain of the directory changed while it was read.\n");
      break;
    case Trouble::JournalFailed:
      Print("Journal write error: %s\n", h.text);
      break;
    case Trouble::MetTwice:
      ConsoleWriteWide(u"Directory met twice, left out: ");
      ConsoleWriteWide(h.path);
      ConsoleWriteWide(u"\n");
      break;
    // The batch writer's troubles; the Windows program's writer, the guard, has none of them.
    case Trouble::BatchPutBack:
    case Trouble::FlushFailed:
    case Trouble::NotKept:
    case Trouble::JournalMarkFailed:
    case Trouble::SharedWithFailed:
    case Trouble::ClaimedElsewhere:
      break;
  }
}

void ReportPassedOver(const char16_t*) {}

// In check mode the word comes from directoryCheck, which must still describe this directory;
// otherwise the result alone decides. The flush shows the finished line before the next directory
// starts.
void ReportDirectoryEnds(bool result) {
  if (runMode == RunMode::Check)
    PrintCheck(result);
  else
    Print("%s\n", result ? "done" : "error");
  ConsoleFlush();
}

// The guard writes every directory at once: no directory waits for a batch.
void ReportDirectoryHeld() { ReportDirectoryEnds(true); }

// Nothing to print: ReportDirectoryHeld has already ended the directory's line as done.
void ReportHeldDirectoryResumes() {}

// The Windows program runs no check.
void ReportOrderToCome(const uint8_t*, const uint8_t*, uint32_t) {}

// Always false: this reporter keeps no record of output that could not be written, so a run never
// stops on its account.
bool ReportFailed() { return false; }

// The order of the tests matters. A boot sector that was not restored is named first, even if the
// sector was also found changed, and the volume is called whole only when neither flag is set.
void ReportRunEnds() {
  // An interruption skips the key wait and says what became of the volume instead.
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
  // Called after an interruption too, and last: in system.cpp it flushes the text above, then
  // marks the run as over, which releases a handler waiting on a closed console, and returns
  // without waiting for a key if an event was noted. Text printed after it could be lost when the
  // process ends.
  WaitForKey();
}
