// The sorting run and the check, on FAT through the sorter and on exFAT through its entry sets,
// with what comes before them on FAT (the check before writing, the start directory) and what
// comes after both (the journal's end, the exit status, the report written out).
#include <signal.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <unordered_set>

#include "fs/claims.h"
#include "fs/fs.h"
#include "linux/modes/exfat_modes.h"
#include "linux/modes/judge.h"
#include "linux/modes/modes.h"
#include "linux/report/run_report.h"
#include "linux/write/batch.h"
#include "linux/write/claimed.h"
#include "sorter.h"

namespace {

// The longest DIRECTORY, as the backslash-separated path the sorter takes: the start directory
// of the program path ("E:" and the path) has at most 259 characters.
constexpr size_t kMaxDirectoryPath = static_cast<size_t>(kStartDirLimit) - 3;

// What the FAT run came to, from the sorter's outcome and its report's count of the directories
// not reached: once the run has ended (runOutcome is final).
RunResult ResultOfTheSorter() {
  const RunOutcome& o = runOutcome;
  RunResult result;
  result.volumeRefused = !o.layoutLoaded;
  result.startNotFound = !o.startDirectoryFound;
  result.storageMissing = o.storageMissing;
  result.done = o.directoriesDone;
  result.failed = o.directoriesFailed;
  result.leftOut = o.directoriesLeftOut;
  result.notReached = runReportResult.notReached;
  result.wouldReorder = o.directoriesToReorder;
  result.flushFailed = o.flushFailed;
  result.sectorZeroChanged = o.bootSectorChanged;
  result.sectorZeroNotRestored = o.bootSectorNotRestored;
  result.interrupted = o.interrupted;
  result.torn = FatRunBatchTorn();
  result.journalFailed = o.journalFailed;
  return result;
}

// Runs fn with SIGPIPE ignored: a reader that goes away (a pipe into head) makes a write of the
// report fail instead of ending the program between the writes of a batch; a check then ends
// after the directory in hand, a sorting run goes on to its end.
template <typename Fn>
void WithBrokenPipesFailing(Fn fn) {
  struct sigaction pipeBefore {};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, &pipeBefore);
  fn();
  sigaction(SIGPIPE, &pipeBefore, nullptr);
}

// The run's report: the mode, the verbosity and the volume's name in its heading.
void SetUpTheReport(const CommandLine& line, const RunVolume& held) {
  runMode = line.mode == Mode::Check ? RunMode::Check : RunMode::Sort;
  runReportSettings.verbosity = line.verbosity;
  runReportSettings.volume = held.name + held.partitionName;
}

// The units of a directory's chain up to the first that comes again (a loop), as many as the
// listing meets before it finds the chain damaged.
size_t DistinctUnits(const std::vector<uint32_t>& units) {
  std::unordered_set<uint32_t> met;
  size_t n = 0;
  while (n < units.size() && met.insert(units[n]).second) ++n;
  return n;
}

// FAT, before the sorter: the directories of the volume whose clusters are not their own alone,
// handed to the sorter's writer, which refuses them in the run to come; and those whose chains
// are longer than the listing takes, handed to the report, which gives each its line. A volume
// that its reader cannot read is left to the sorter, which says why; false with *problem when
// the FAT cannot be read.
bool LookAtTheTree(const RunVolume& held, Problem* problem) {
  runReportSettings.oversized.clear();
  FsVolume fs;
  std::string why;
  if (!OpenFatFs(*RegisteredVolume(u'E'), held.name, &fs, &why)) return true;
  FsClaims claims;
  const bool claimed = ClaimFsTree(fs, &claims, &why);
  const std::string check = DescribeFs(fs).checkCommand;
  std::map<uint32_t, std::string> refused;
  for (const auto& [key, directory] : claims.directories) {
    FsPlace place;
    place.namesUnit = true;
    place.unit = key;
    const std::string words = FsForeignClaim(fs, claims, place);
    if (!words.empty())
      refused.emplace(key, "damaged directory: " + words + "; run " + check + " first");
    const size_t distinct = DistinctUnits(directory.units);
    const std::u16string& path = claims.claimants[directory.claimant];
    if (distinct > fs.fat.maxDirClusters)
      runReportSettings.oversized[path == u"/" ? 0 : key] = {
          path, uint64_t{distinct} * fs.fat.bytesPerCluster};
  }
  CloseFs(&fs);
  if (!claimed) return Refuse(problem, why);
  RefuseDirectories(std::move(refused));
  return true;
}

// FAT: the sorter, started in DIRECTORY on drive E:. The journal's end comes from the sorter's
// end of the run (the hook of EndRun).
bool SortFat(const CommandLine& line, const RunVolume& held, const std::u16string& directory,
             const ProblemSink& report, int* status, Problem* problem) {
  if (!LookAtTheTree(held, problem)) return false;
  // Whether the journal's end record was written: the hook runs within RunSorter.
  bool journalEnded = true;
  if (line.mode == Mode::Sort) {
    if (!OpenRunJournal(JournalChoiceOf(line), held, report, problem)) return false;
    SetRunEndHook([volume = held.name, report, &journalEnded] {
      journalEnded = FinishJournal(volume, ResultOfTheSorter(), report);
    });
  }
  SetUpTheReport(line, held);
  std::u16string programPath = u"E:" + directory + u"\\orvel-sort.exe";
  const char16_t* sorterArgs[] = {programPath.c_str(), nullptr};
  WatchForInterruptions();
  WithBrokenPipesFailing([&] { RunSorter(1, sorterArgs); });
  const RunResult result = ResultOfTheSorter();
  *status = ExitStatus(result, line.mode == Mode::Check);
  if (!journalEnded && *status == kExitDone) *status = kExitDirectoryFailed;
  return OutputWritten(problem, line.mode == Mode::Sort, *status);
}

// exFAT: its own run over its entry sets (exfat_modes.h). exFAT has no short names, so only the
// order of names applies.
bool SortExfat(const CommandLine& line, const RunVolume& held,
               const std::vector<std::u16string>& components, const ProblemSink& report,
               int* status, Problem* problem) {
  if (line.order == NameOrderChoice::ShortNames) {
    *problem = {
        held.name +
            " is an exFAT volume, which has no short names; --order short does not apply to it",
        kExitUsage, false};
    return false;
  }
  if (line.mode == Mode::Sort && !OpenRunJournal(JournalChoiceOf(line), held, report, problem))
    return false;
  const ExfatTarget target = ExfatTargetOf(held);
  ExfatRunChoice choice;
  choice.check = line.mode == Mode::Check;
  choice.forceDirty = line.force.dirty;
  choice.start = components;
  RunResult result;
  SetUpTheReport(line, held);
  int exfatStatus = kExitVolumeRefused;
  std::string why;
  bool ran = false;
  WithBrokenPipesFailing(
      [&] { ran = SortExfatVolume(target, choice, report, &exfatStatus, &why, &result); });
  const bool journalEnded = FinishJournal(held.name, result, report);
  if (!TakeExfatOutcome(ran, exfatStatus, why, status, problem)) return false;
  if (!journalEnded && *status == kExitDone) *status = kExitDirectoryFailed;
  return OutputWritten(problem, line.mode == Mode::Sort, *status);
}

}  // namespace

JournalChoice JournalChoiceOf(const CommandLine& line) {
  JournalChoice choice;
  choice.sorting = line.mode == Mode::Sort;
  choice.verbose = line.verbosity == Verbosity::Verbose;
  choice.named = line.journal;
  choice.none = line.noJournal;
  choice.passUnfinished = line.force.unfinished;
  return choice;
}

bool IsExfatVolume(const CommandLine& line, const RunVolume& held) {
  if (line.mode == Mode::RepairBoot && !line.journal.empty()) return false;
  const ExfatTarget target{held.name, held.fd, held.access.offset, held.access.length, u""};
  if (HoldsExfat(target)) return true;
  return line.mode == Mode::RepairBoot && HoldsExfatBackup(target);
}

bool FindStart(const std::vector<std::u16string>& components, const std::string& volume,
               StartDirectory* start, Problem* problem) {
  *start = StartDirectory{};
  FsVolume fs;
  std::string why;
  if (!components.empty() && OpenFatFs(*RegisteredVolume(u'E'), volume, &fs, &why)) {
    const bool found = FindStartDirectory(&fs, components, start, &why);
    CloseFs(&fs);
    if (!found) {
      *problem = {why, kExitDirectoryFailed, false};
      return false;
    }
  }
  if (start->programPath.size() > kMaxDirectoryPath)
    return UsageError(problem, "DIRECTORY is too long for the program path of the sorter");
  return true;
}

bool CheckCleanlyUnmounted(const CommandLine& line, const RunVolume& held,
                           const ProblemSink& report, Problem* problem) {
  FsVolume fs;
  std::string why;
  if (!OpenFatFs(*RegisteredVolume(u'E'), held.name, &fs, &why)) return true;
  const bool passed = CheckBeforeWriting(fs, line.mode == Mode::Sort, line.force, report, &why);
  CloseFs(&fs);
  return passed || Refuse(problem, why);
}

bool SortMode(const CommandLine& line, const RunVolume& held, bool exfat,
              const std::vector<std::u16string>& components, const StartDirectory& start,
              const ProblemSink& report, int* status, Problem* problem) {
  // The sorter passes over the directories named with a leading dot below the start, as the
  // Windows program does, unless the start lies in one.
  dotDirectoriesWalked = LiesInADotDirectory(start);
  return exfat ? SortExfat(line, held, components, report, status, problem)
               : SortFat(line, held, start.programPath, report, status, problem);
}
