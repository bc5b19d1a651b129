// The settings of the Linux program's reporter, its writes to standard output and standard
// error, and the lines of a run's report.
#include "linux/report/run_report.h"

#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

#include "linux/report/name_text.h"

// Builds the lines of a run's report as strings and writes them, keeping a temporary progress line
// on standard error out of their way. The line builders write nothing themselves: they read
// runReportSettings and give text, or an empty string where the verbosity leaves it out, and the
// caller hands that text to WriteReport. Each writer clears the progress line first, so the two
// never mix on a terminal. The first failed write is kept in runReportResult, which stops later
// writes and which OutputWritten turns into a message and an exit status. The settings must
// therefore be filled in before the first line is built.
RunReportSettings runReportSettings;
RunReportResult runReportResult;

namespace {

constexpr size_t kVerdictColumn = 40;             // the verdicts of short paths stand in one column
constexpr int64_t kProgressAfterNs = 1000000000;  // a run shown after about a second
constexpr int64_t kProgressEveryNs = 100000000;   // and its line rewritten at most this often

struct Progress {
  // Decided once in ReportProgressBegins; while false, no progress is drawn and so no escape
  // sequence is sent.
  bool wanted = false;
  // True while a progress line stands on the terminal, so that ClearProgress erases only what was
  // drawn.
  bool shown = false;
  int64_t startNs = 0;
  int64_t lastNs = 0;
};
Progress progress;

bool Quiet() { return runReportSettings.verbosity == Verbosity::Quiet; }
bool Verbose() { return runReportSettings.verbosity == Verbosity::Verbose; }

// The monotonic clock, so that setting the system's time during a run neither hides the progress
// line nor makes it flicker.
int64_t NowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void ClearProgress() {
  if (!progress.shown) return;
  // The carriage return goes back to the first column and ESC [ K erases from there to the end of
  // the line; this takes away one row only, which is why ReportProgress cuts its line to fit.
  fputs("\r\x1b[K", stderr);
  fflush(stderr);
  progress.shown = false;
}

// Terminal columns of standard error, or 80.
size_t Columns() {
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

std::string Plural(uint32_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

bool WriteReport(const std::string& text) {
  ClearProgress();
  // After one failure nothing more is tried, so the error noted stays that of the first.
  if (runReportResult.outputFailed) return false;
  // Cleared so that a failure that sets no errno is noted as EIO and not as some older error.
  errno = 0;
  const bool written = fwrite(text.data(), 1, text.size(), stdout) == text.size();
  // Flushed at each call, so that a failure shows at the text that met it and not at some later
  // one.
  if (written && fflush(stdout) == 0) return true;
  runReportResult.outputFailed = true;
  runReportResult.outputError = errno != 0 ? errno : EIO;
  return false;
}

void WriteReportProblem(const std::string& line) {
  ClearProgress();
  // What standard output still buffers goes first, so that the problem stands after the lines
  // before it when both streams reach the same terminal.
  fflush(stdout);
  fprintf(stderr, "orvel-sort: %s\n", line.c_str());
}

const char kSectorZeroChangedVerdict[] =
    "sector 0 has changed since the run began: another program is using the volume; nothing was "
    "written";

const char kLeftOutVerdict[] = "left out";
const char kPassedOverVerdict[] = "passed over (a name that begins with a dot)";

const char kInterruptedRunLine[] =
    "the run was interrupted: the directories sorted so far stay sorted, the others are as they "
    "were, and the volume is whole";

#ifndef ORVEL_VERSION
// Must be a string literal: ReportBanner joins it to its neighbours at compile time.
#define ORVEL_VERSION "1.0"
#endif

std::string ReportBanner() { return Verbose() ? "orvel-sort " ORVEL_VERSION "\n" : ""; }

std::string Grouped(uint64_t n) {
  std::string digits = std::to_string(n);
  // Commas go in from the right, so the positions still to come do not shift: 1234567 becomes
  // 1234,567 at 4, then 1,234,567 at 1.
  for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

std::string ReportTransfers(uint64_t written, uint64_t readBack) {
  if (!Verbose() || written == 0) return "";
  return "Written to the volume: " + std::to_string(written) +
         " bytes; read back from it: " + std::to_string(readBack) + " bytes.\n";
}

std::string ReportLayoutLine(const LayoutWords& l) {
  if (!Verbose()) return "";
  // Widened before the product, which could overflow 32 bits.
  const uint64_t clusterBytes = uint64_t{l.sectorSize} * l.sectorsPerCluster;
  std::string line = std::string(l.fileSystem) + ", " + Grouped(l.sectorSize) + "-byte sectors, ";
  // Whole KiB where they come out even: 512 x 8 = 4096 gives "4 KiB clusters", 512 x 1 gives
  // "512-byte clusters".
  line += clusterBytes % 1024 == 0 ? Grouped(clusterBytes / 1024) + " KiB clusters"
                                   : Grouped(clusterBytes) + "-byte clusters";
  line += " (" + Plural(l.sectorsPerCluster, "sector", "sectors") + "), FAT at sector " +
          Grouped(static_cast<uint64_t>(l.fatStart)) + " (" +
          Grouped(static_cast<uint64_t>(l.fatSize)) + (l.fatSize == 1 ? " sector" : " sectors");
  if (l.fatCopies > 1) line += " a copy, " + std::to_string(l.fatCopies) + " copies";
  line += ")";
  if (l.heapStart >= 0)
    line += ", cluster heap at sector " + Grouped(static_cast<uint64_t>(l.heapStart));
  if (l.rootCluster != 0)
    line += ", root at cluster " + Grouped(l.rootCluster);
  else
    line += ", root at sector " + Grouped(static_cast<uint64_t>(l.rootStart)) + " (" +
            Plural(static_cast<uint32_t>(l.rootSectors), "sector", "sectors") + ")";
  return line + "\n";
}

std::string ReportHeading(const char* fileSystem, uint32_t directories) {
  if (Quiet()) return "";
  std::string line = runReportSettings.volume;
  if (fileSystem != nullptr) line += std::string(": ") + fileSystem;
  if (directories > 0) line += ", " + Plural(directories, "directory", "directories");
  return line + "\n";
}

std::string ReportDirectoryLine(const std::string& path, const std::string& verdict,
                                const std::string& shortPath, bool keptWhenQuiet) {
  if (Quiet() && !keptWhenQuiet) return "";
  std::string line = path;
  const size_t width = TerminalCells(path);
  // At least two spaces always part path and verdict: a path of 10 cells gets 30, one of 38 or
  // more gets 2, and a longer path pushes its verdict to the right.
  line.append(width + 2 < kVerdictColumn ? kVerdictColumn - width : 2, ' ');
  line += verdict;
  if (Verbose() && !shortPath.empty()) {
    // The short path says more only where a name differs from its long name by more than the
    // letter case.
    bool differs = shortPath.size() != path.size();
    // Runs only when the sizes are equal, which also keeps the index inside shortPath.
    for (size_t i = 0; !differs && i < path.size(); ++i)
      differs = tolower(static_cast<unsigned char>(path[i])) !=
                tolower(static_cast<unsigned char>(shortPath[i]));
    if (differs) line += "  [" + shortPath + "]";
  }
  return line + "\n";
}

std::string ReportOrderToComeLines(const std::vector<std::string>& toCome,
                                   const std::vector<std::string>& now) {
  if (!runReportSettings.showOrder) return "";
  constexpr size_t kIndent = 4;
  constexpr size_t kColumn = 40;  // the second column stands where the verdicts do
  size_t widest = 0;
  for (const std::string& name : toCome) widest = std::max(widest, TerminalCells(name));
  // Two columns need names of at most 34 cells: 4 + 34 + 2 = 40. One wider name gives up the
  // second column for the whole directory.
  const bool beside = kIndent + widest + 2 <= kColumn;
  auto row = [&](const std::string& left, const std::string& right) {
    std::string line(kIndent, ' ');
    line += left;
    // The subtraction is unsigned and would wrap for a left text over 36 cells; right is filled
    // only when beside holds, which rules that out.
    if (!right.empty()) line.append(kColumn - kIndent - TerminalCells(left), ' ').append(right);
    return line + "\n";
  };
  std::string text =
      beside ? row("the order to come:", "as it stands now:") : row("the order to come:", "");
  // Beside each other, the rows run to the end of the longer list; otherwise now is not shown and
  // does not count.
  for (size_t i = 0; i < toCome.size() || (beside && i < now.size()); ++i) {
    const std::string left = i < toCome.size() ? toCome[i] : "";
    text += row(left, beside && i < now.size() ? now[i] : "");
  }
  return text;
}

std::string ReportWritesClause(const ReportWrites& w) {
  // Tested first, since a failed flush overrides whatever the batches and the journal would say.
  if (w.flushFailed) return "THE VOLUME COULD NOT BE FLUSHED (see above)";
  if (w.batches == 0) return "";
  if (!w.journaled) return "each written and flushed on its own";
  std::string clause = "written and flushed in " + Plural(w.batches, "batch", "batches");
  if (!w.journalFailed) clause += ", each marked in the journal";
  return clause;
}

std::string ReportSummary(const ReportTally& c, bool check, const std::string& written) {
  std::vector<std::string> parts;
  if (c.sorted > 0)
    parts.push_back(std::to_string(c.sorted) + (check ? " would be sorted" : " sorted"));
  if (c.inOrder > 0) parts.push_back(std::to_string(c.inOrder) + " already in order");
  if (c.leftAlone > 0)
    parts.push_back(std::to_string(c.leftAlone) + (check ? " would be left alone" : " left alone"));
  if (c.notChosen > 0) parts.push_back(std::to_string(c.notChosen) + " left out");
  if (c.skipped > 0) parts.push_back(std::to_string(c.skipped) + " skipped");
  if (c.failed > 0) parts.push_back(Plural(c.failed, "error", "errors"));
  // Must come straight after the skipped and failed parts, so that back() is one of them: "1
  // skipped, 2 errors (see above)".
  if (c.skipped + c.failed > 0) parts.back() += " (see above)";
  if (c.notReached > 0) parts.push_back(std::to_string(c.notReached) + " not reached");
  if (c.passedOver > 0) parts.push_back(std::to_string(c.passedOver) + " passed over");
  // leftOut is not in the total; it gets a clause of its own after the parts.
  const uint32_t total = c.sorted + c.inOrder + c.leftAlone + c.notChosen + c.skipped + c.failed +
                         c.notReached + c.passedOver;
  std::string line = Plural(total, "directory", "directories");
  for (size_t i = 0; i < parts.size(); ++i) line += (i == 0 ? ": " : ", ") + parts[i];
  if (c.leftOut > 0)
    line += "; " + Plural(c.leftOut, "directory", "directories") + " left out (see above)";
  if (!written.empty()) line += "; " + written;
  return line + "\n";
}

std::string ReportEmptyStart(const std::string& path) {
  return ReportDirectoryLine(path, "empty", "", true) + "1 directory: empty\n";
}

void ReportProgressBegins() {
  progress = Progress{};
  progress.wanted = isatty(STDERR_FILENO) == 1;
  progress.startNs = NowNs();
}

void ReportProgress(uint32_t done, uint32_t listed, const std::string& path) {
  if (!progress.wanted) return;
  const int64_t now = NowNs();
  // A run shorter than a second draws nothing; the time is noted only when a line is drawn, so
  // calls that come too soon do not put off the next one.
  if (now - progress.startNs < kProgressAfterNs || now - progress.lastNs < kProgressEveryNs) return;
  progress.lastNs = now;
  const std::string line = std::to_string(done) + "/" + std::to_string(listed) + " " + path;
  // One line that never wraps, so that the carriage return takes it back whole.
  const size_t columns = Columns();
  std::string cut;
  size_t width = 0;
  // Goes by whole UTF-8 characters, a lead byte with its continuation bytes (10xxxxxx), so that
  // the cut never splits one.
  for (size_t at = 0; at < line.size();) {
    size_t end = at + 1;
    while (end < line.size() && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) ++end;
    const std::string character = line.substr(at, end - at);
    width += TerminalCells(character);
    // Leaves the last column free, as a full row could wrap: at 80 columns the line takes at most
    // 79 cells.
    if (width >= columns) break;
    cut += character;
    at = end;
  }
  fprintf(stderr, "\r%s\x1b[K", cut.c_str());
  fflush(stderr);
  progress.shown = true;
}

void ReportProgressEnds() { ClearProgress(); }

bool OutputWritten(Problem* problem, bool writes, int status) {
  // The last flush catches an error in text still buffered, and ferror one from an earlier write
  // that did not go through WriteReport.
  if (!runReportResult.outputFailed && fflush(stdout) == 0 && ferror(stdout) == 0) return true;
  const int error = runReportResult.outputFailed ? runReportResult.outputError
                    : errno != 0                 ? errno
                                                 : EIO;
  const std::string words = std::string("standard output cannot be written: ") + strerror(error);
  // A mode that writes to the volume reports the loss even on EPIPE, and an earlier failure's
  // status outranks kExitOutputLost.
  if (writes) {
    *problem = {words + "; the run went on to its end, and what it could not print is lost",
                status == kExitDone ? kExitOutputLost : status, false};
  } else if (error == EPIPE) {
    *problem = {"", kExitInterrupted + SIGPIPE, false};
  } else {
    *problem = {words, kExitDirectoryFailed, false};
  }
  return false;
}
