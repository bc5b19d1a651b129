// What the Linux program tells its reporter of a run before it starts the sorter, and what the
// reporter tells the program afterwards; and the lines of a run's report, which the reporter of
// the sorter (sorter_report.cpp, linked into the Linux program only, in place of the Windows
// program's console text) and the program's exFAT runs both print through.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "linux/exit_status.h"
#include "linux/problem.h"

enum class Verbosity : uint8_t {
  Quiet,    // -q: only warnings, errors and the summary
  Normal,   // a heading, one line per directory, the summary
  Verbose,  // -v: also the layout report and each directory's short path
};

// FAT: a directory that the listing does not take, its entries more than a directory holds.
struct OversizedDirectory {
  std::u16string path;  // its long path, behind a '/': "/Big/"
  uint64_t bytes = 0;   // of its cluster chain
};

struct RunReportSettings {
  Verbosity verbosity = Verbosity::Normal;
  bool showOrder = false;  // --show: a check shows the entries of each directory it would change
  std::string volume;  // the heading's name of the volume: "card.img" or "card.img, partition 1"
  // FAT: the directories over the listing's bound, by their first cluster; each gets a line of
  // its own where its listing fails.
  std::map<uint32_t, OversizedDirectory> oversized;
};
extern RunReportSettings runReportSettings;

// What became of the report: the first failed write to standard output (its errno), after
// which the run ended with the directory in hand; and the directories of the run's list that it
// did not come to, as its summary counts them.
struct RunReportResult {
  bool outputFailed = false;
  int outputError = 0;
  uint32_t notReached = 0;
};
extern RunReportResult runReportResult;

// Writes text to standard output and flushes it, the progress line taken away first; false,
// with runReportResult noted, when the write fails.
bool WriteReport(const std::string& text);
// Writes "orvel-sort: " and line to standard error, the progress line taken away first and
// standard output flushed.
void WriteReportProblem(const std::string& line);

// --- The lines of the report ------------------------------------------------------------------
// Each gives the text to write (complete lines), or nothing where the verbosity leaves it out.

// -v: the banner at the start of a run: the program and its version, as --version gives them.
std::string ReportBanner();
// A volume's layout, as the verbose report tells it.
struct LayoutWords {
  const char* fileSystem = "";  // "FAT12", "FAT16", "FAT32", "exFAT"
  uint32_t sectorSize = 0;      // bytes
  uint32_t sectorsPerCluster = 0;
  int64_t fatStart = 0;  // sectors
  int64_t fatSize = 0;   // sectors of one copy
  uint32_t fatCopies = 0;
  int64_t heapStart = -1;    // exFAT: the sector of the cluster heap; -1 for none
  uint32_t rootCluster = 0;  // the root's first cluster, or 0 for a FAT16 root region
  int64_t rootStart = 0;     // FAT16: the root region's first sector and its sectors
  int64_t rootSectors = 0;
};
// -v: the layout in one line, "FAT32, 512-byte sectors, 4 KiB clusters (8 sectors), FAT at
// sector 32 (1,016 sectors a copy, 2 copies), root at cluster 2".
std::string ReportLayoutLine(const LayoutWords& layout);
// A number with its thousands apart: "1,016".
std::string Grouped(uint64_t n);
// With -v, after the summary of a sorting run that wrote to the volume: the bytes it wrote and
// read back ("Written to the volume: 4096 bytes; read back from it: 4096 bytes."); else "".
std::string ReportTransfers(uint64_t written, uint64_t readBack);
// The heading: "card.img, partition 1: FAT32, 12 directories"; without the file system when it
// is null, without the count when there are none. Nothing under -q.
std::string ReportHeading(const char* fileSystem, uint32_t directories);
// The verdict of a directory that was not written because sector 0 is no longer what the run
// found at its start: another program is writing to the volume.
extern const char kSectorZeroChangedVerdict[];
// The verdict of a directory that the choice of folders leaves out: "left out".
extern const char kLeftOutVerdict[];
// The verdict of a directory below the start whose name begins with a dot (.Trashes), which a
// run passes over as the Windows program does, unless DIRECTORY lies in one.
extern const char kPassedOverVerdict[];
// The line of a run that a signal stopped between two directories, the volume whole.
extern const char kInterruptedRunLine[];
// One directory's line: its path, then its verdict in the column of verdicts (counted in
// terminal cells), under -v the short path when it says more than the long path does
// ("  [/MUSIC/MOONBA~1/]"). Under -q only when keptWhenQuiet (a directory left alone, skipped or
// in error).
std::string ReportDirectoryLine(const std::string& path, const std::string& verdict,
                                const std::string& shortPath, bool keptWhenQuiet);

// --show: the entries of a directory that a check would reorder, in the order a run would write
// them (names as shown, a folder's with a '/' behind it), and beside them, when every name is
// short enough for two columns, the order they stand in now; nothing without --show.
std::string ReportOrderToComeLines(const std::vector<std::string>& toCome,
                                   const std::vector<std::string>& now);

// What the directories of a run came to, for the summary.
struct ReportTally {
  uint32_t sorted = 0;  // in a check: would be sorted
  uint32_t inOrder = 0;
  uint32_t leftAlone = 0;
  uint32_t notChosen = 0;  // left out by the choice of folders (--only, --exclude, --match, ...)
  uint32_t skipped = 0;
  uint32_t failed = 0;
  uint32_t notReached = 0;  // listed, but the run stopped before them
  uint32_t leftOut = 0;     // left out of the list
  uint32_t passedOver = 0;  // below the start, named with a leading dot: not walked
};
// What the writes of a run came to: the batches that reached the volume whole, each flushed.
struct ReportWrites {
  uint32_t batches = 0;
  bool journaled = false;      // each batch went into the run's journal before it was written
  bool journalFailed = false;  // the journal could not take a batch, or its mark
  bool flushFailed = false;    // the volume could not be flushed after a batch's writes
};
// The summary's words of the writes: "written and flushed in 3 batches, each marked in the
// journal", "each written and flushed on its own" without a journal, "THE VOLUME COULD NOT BE
// FLUSHED (see above)"; nothing when nothing was written. Sector 0 is not written on Linux.
std::string ReportWritesClause(const ReportWrites& writes);
// The summary: "5 directories: 4 sorted, 1 already in order" in the words of a check or of a
// run, then "; " and what the run did to the volume (written, when not empty).
std::string ReportSummary(const ReportTally& tally, bool check, const std::string& written);
// The line and the summary of a start directory that holds nothing to sort.
std::string ReportEmptyStart(const std::string& path);

// The progress line on standard error, while it is a terminal: shown once the run has taken
// about a second, rewritten at most ten times a second, taken away by the next line written.
void ReportProgressBegins();
// done of listed directories, the one in hand at path.
void ReportProgress(uint32_t done, uint32_t listed, const std::string& path);
void ReportProgressEnds();

// After a mode: whether the report or listing could all be written to standard output. A check or
// a listing whose reader has gone away (EPIPE, a pipe into head) ends quietly: *problem without
// words, the status that the signal would give (141); one that fails otherwise gives one line and
// status 4. A mode that writes (writes) has gone on to its end all the same: *problem then says
// what was lost, with its status (kExitOutputLost in place of kExitDone, else status).
bool OutputWritten(Problem* problem, bool writes = false, int status = kExitDone);
