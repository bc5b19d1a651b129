// The settings of the Linux program's reporter, its writes to standard output and standard
// error, and the lines of a run's report.
#include "linux/report/run_report.h"

#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

RunReportSettings runReportSettings;
RunReportResult runReportResult;

namespace {

constexpr size_t kVerdictColumn = 40;             // the verdicts of short paths stand in one column
constexpr int64_t kProgressAfterNs = 1000000000;  // a run shown after about a second
constexpr int64_t kProgressEveryNs = 100000000;   // and its line rewritten at most this often

struct Progress {
  bool wanted = false;
  bool shown = false;
  int64_t startNs = 0;
  int64_t lastNs = 0;
};
Progress progress;

bool Quiet() { return runReportSettings.verbosity == Verbosity::Quiet; }
bool Verbose() { return runReportSettings.verbosity == Verbosity::Verbose; }

int64_t NowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void ClearProgress() {
  if (!progress.shown) return;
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

// The character count of UTF-8 text, for the column of verdicts.
size_t Characters(const std::string& text) {
  size_t n = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

bool WriteReport(const std::string& text) {
  ClearProgress();
  if (runReportResult.outputFailed) return false;
  errno = 0;
  const bool written = fwrite(text.data(), 1, text.size(), stdout) == text.size();
  if (written && fflush(stdout) == 0) return true;
  runReportResult.outputFailed = true;
  runReportResult.outputError = errno != 0 ? errno : EIO;
  return false;
}

void WriteReportProblem(const std::string& line) {
  ClearProgress();
  fflush(stdout);
  fprintf(stderr, "orvel-sort: %s\n", line.c_str());
}

const char kSectorZeroChangedVerdict[] =
    "sector 0 has changed since the run began: another program is using the volume; nothing was "
    "written";

const char kPassedOverVerdict[] = "passed over (a name that begins with a dot)";

const char kInterruptedRunLine[] =
    "the run was interrupted: the directories sorted so far stay sorted, the others are as they "
    "were, and the volume is whole";

std::string ReportBanner() { return Verbose() ? "Orvel Audio file sorter v1.0\n" : ""; }

std::string ReportLayoutHead(const char* fileSystem, uint32_t sectorSize,
                             uint32_t sectorsPerCluster, int64_t fatStart, int64_t fatSize) {
  if (!Verbose()) return "";
  std::string text = "Drive open OK.\n";
  text += std::string("File system: ") + fileSystem + "\n";
  text += "Sector size: " + std::to_string(sectorSize) + "\n";
  text += "Cluster size: " + std::to_string(sectorsPerCluster) + "\n";
  text += "FAT table start: " + std::to_string(fatStart) + "\n";
  text += "FAT table size: " + std::to_string(fatSize) + "\n";
  return text;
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
  const size_t width = Characters(path);
  line.append(width + 2 < kVerdictColumn ? kVerdictColumn - width : 2, ' ');
  line += verdict;
  if (Verbose() && !shortPath.empty()) line += "  [" + shortPath + "]";
  return line + "\n";
}

std::string ReportWritesClause(const ReportWrites& w) {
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
  if (c.skipped > 0) parts.push_back(std::to_string(c.skipped) + " skipped");
  if (c.failed > 0) parts.push_back(Plural(c.failed, "error", "errors"));
  if (c.skipped + c.failed > 0) parts.back() += " (see above)";
  if (c.notReached > 0) parts.push_back(std::to_string(c.notReached) + " not reached");
  if (c.passedOver > 0) parts.push_back(std::to_string(c.passedOver) + " passed over");
  const uint32_t total =
      c.sorted + c.inOrder + c.leftAlone + c.skipped + c.failed + c.notReached + c.passedOver;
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
  if (now - progress.startNs < kProgressAfterNs || now - progress.lastNs < kProgressEveryNs) return;
  progress.lastNs = now;
  const std::string line = std::to_string(done) + "/" + std::to_string(listed) + " " + path;
  // One line that never wraps, so that the carriage return takes it back whole.
  const size_t columns = Columns();
  std::string cut;
  size_t width = 0;
  for (char c : line) {
    const bool starts = (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    if (starts && ++width >= columns) break;
    cut += c;
  }
  fprintf(stderr, "\r%s\x1b[K", cut.c_str());
  fflush(stderr);
  progress.shown = true;
}

void ReportProgressEnds() { ClearProgress(); }

bool OutputWritten(Problem* problem, bool writes, int status) {
  if (!runReportResult.outputFailed && fflush(stdout) == 0 && ferror(stdout) == 0) return true;
  const int error = runReportResult.outputFailed ? runReportResult.outputError
                    : errno != 0                 ? errno
                                                 : EIO;
  const std::string words = std::string("standard output cannot be written: ") + strerror(error);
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
