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
#include "linux/modes/tag_order.h"
#include "linux/report/run_report.h"
#include "linux/write/batch.h"
#include "linux/write/claimed.h"
#include "platform/posix/posix_layer.h"
#include "sorter.h"

namespace {

// FAT: the directories that the choice of folders lets the run sort, by their keys
// (FsDirectoryKey), for the sorter's hook (directoryChoice).
std::unordered_set<uint32_t> fatChosenKeys;

// The sorter's hook: whether the choice of folders leaves out the directory that begins at
// firstSector. Its key is its first cluster, 0 for the FAT16 root region.
bool LeavesOutFatDirectory(int64_t firstSector) {
  const VolumeLayout& v = volumeLayout;
  const uint32_t key = !v.isFat32 && firstSector == v.rootStart ? 0 : SectorToCluster(firstSector);
  return fatChosenKeys.count(key) == 0;
}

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
  result.writesNotKept = o.writesNotKept;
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
  runReportSettings.showOrder = line.show;
  runReportSettings.volume = held.name + held.partitionName;
  if (line.order != NameOrderChoice::Random || line.verbosity == Verbosity::Quiet) return;
  // The seed that a random run drew is told, so that the order can be had again.
  const std::string seed = std::to_string(RandomOrderSeed());
  if (line.mode != Mode::Check)
    printf("Shuffled with seed %s (--seed %s shuffles the same way again).\n", seed.c_str(),
           seed.c_str());
  else if (line.orderOptions.seeded)
    printf("Shuffled with seed %s, as a run with --seed %s would shuffle.\n", seed.c_str(),
           seed.c_str());
  else
    printf(
        "Without --seed each run shuffles anew; this check drew seed %s, and tells what a "
        "run with --seed %s would do.\n",
        seed.c_str(), seed.c_str());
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
// the FAT cannot be read. With a choice of folders, the directories from start down that it
// chooses are handed to the sorter's hook; the claims are those of the whole tree all the same.
bool LookAtTheTree(const RunVolume& held, const StartDirectory& start, Problem* problem) {
  runReportSettings.oversized.clear();
  fatChosenKeys.clear();
  // Until the walk has chosen, every directory is left out.
  directoryChoice.leavesOut = fatFolderChooser.any ? LeavesOutFatDirectory : nullptr;
  FsVolume fs;
  std::string why;
  if (!OpenFatFs(*RegisteredVolume(u'E'), held.name, &fs, &why)) return true;
  if (fatFolderChooser.any) {
    StartDirectory from = start;
    // The root, when DIRECTORY names none, is where this reader finds it.
    if (start.programPath.empty()) from.place = FsRootPlace(fs);
    fatChosenKeys = ChosenDirectoryKeys(&fatFolderChooser, fs, from);
  }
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
bool SortFat(const CommandLine& line, const RunVolume& held, const StartDirectory& start,
             const ProblemSink& report, int* status, Problem* problem) {
  if (!LookAtTheTree(held, start, problem)) return false;
  const std::u16string& directory = start.programPath;
  // Whether the journal's end record was written: the hook runs within RunSorter.
  bool journalEnded = true;
  if (line.mode == Mode::Sort) {
    if (!OpenRunJournal(JournalChoiceOf(line), held, report, problem)) return false;
    SetRunEndHook([volume = held.name, report, &journalEnded] {
      WriteReport(ReportTransfers(VolumeBytesWritten(), VolumeBytesReadBack()));
      journalEnded = FinishJournal(volume, ResultOfTheSorter(), report);
    });
  }
  SetUpTheReport(line, held);
  // The Linux program sorts FAT12 as well; the Windows program's sorter refuses it.
  acceptFat12 = true;
  std::u16string programPath = u"E:" + directory + u"\\orvel-sort.exe";
  const char16_t* sorterArgs[] = {programPath.c_str(), nullptr};
  std::string why;
  if (line.order == NameOrderChoice::Tags && !BeginFatTagOrder(held.name, report, &why))
    return Refuse(problem, why);
  WatchForInterruptions();
  if (line.order == NameOrderChoice::Tags)
    ReadTagsInPlaceOrder(start.programPath.empty() ? nullptr : &start.place,
                         LiesInADotDirectory(start));
  WithBrokenPipesFailing([&] { RunSorter(1, sorterArgs); });
  directoryChoice.leavesOut = nullptr;
  EndTagOrder();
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
  choice.tags = line.order == NameOrderChoice::Tags;
  choice.start = components;
  choice.folders = line.folders;
  RunResult result;
  SetUpTheReport(line, held);
  int exfatStatus = kExitVolumeRefused;
  std::string why;
  bool ran = false;
  WithBrokenPipesFailing(
      [&] { ran = SortExfatVolume(target, choice, report, &exfatStatus, &why, &result); });
  if (ran && line.mode == Mode::Sort)
    WriteReport(ReportTransfers(VolumeBytesWritten(), VolumeBytesReadBack()));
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

bool FindFatFolderChoice(const FolderChoice& folders, const std::vector<std::u16string>& components,
                         const std::string& volume, Problem* problem) {
  fatFolderChooser = FolderChooser{};
  if (folders.named.empty() && folders.patterns.empty()) return true;
  FsVolume fs;
  std::string why;
  // The folders cannot be chosen on a volume that the reader cannot read.
  if (!OpenFatFs(*RegisteredVolume(u'E'), volume, &fs, &why)) return Refuse(problem, why);
  const bool found = FindFolderChoice(&fs, folders, components, &fatFolderChooser, problem);
  CloseFs(&fs);
  return found;
}

bool CheckCleanlyUnmounted(const CommandLine& line, const RunVolume& held,
                           const ProblemSink& report, Problem* problem) {
  FsVolume fs;
  std::string why;
  if (!OpenFatFs(*RegisteredVolume(u'E'), held.name, &fs, &why)) return true;
  const bool passed =
      CheckBeforeWriting(fs, line.mode == Mode::Sort, line.force, report, &why, held.mounted);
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
               : SortFat(line, held, start, report, status, problem);
}
