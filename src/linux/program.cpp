// The Linux program: orvel-sort [OPTION]... VOLUME [DIRECTORY], and --list, --check, --undo and
// --repair-boot. Its whole path is one pipeline: the command line (command_line.h); the volume
// opened, held, its partition chosen and registered with the seam as drive E: (disk/volume.h);
// the look for a run on it that was cut off before its end (journal/run_journal.h), before any
// refusal of the volume; on FAT the check before writing and the start directory; then the mode
// (modes/modes.h). Problems follow
// the convention of problem.h and are printed here alone.
#include "linux/program.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "collation/collation.h"
#include "linux/command_line.h"
#include "linux/disk/volume.h"
#include "linux/disk/volume_kind.h"
#include "linux/journal/journal.h"
#include "linux/journal/run_journal.h"
#include "linux/modes/modes.h"
#include "linux/modes/tag_order.h"
#include "linux/problem.h"
#include "linux/report/name_order.h"
#include "linux/report/name_text.h"
#include "linux/report/run_report.h"
#include "platform/posix/posix_layer.h"

#ifndef ORVEL_VERSION
#define ORVEL_VERSION "1.0"
#endif

namespace {

// The one place where the program prints a problem.
void Report(const std::string& problem) {
  fflush(stdout);
  fprintf(stderr, "orvel-sort: %s\n", problem.c_str());
}

// What the command line asks of the volume.
VolumeRequest VolumeRequestOf(const CommandLine& line) {
  VolumeRequest request;
  request.name = line.operands[0];
  request.writes = Writes(line.mode);
  request.recovery =
      line.mode == Mode::Undo || line.mode == Mode::RepairBoot || line.mode == Mode::UndoLast;
  request.partition = line.partition;
  request.passInUse = line.force.inUse;
  request.codePage = line.codePage;
  request.unmount = line.unmount;
  // The command line again, around another VOLUME, for the line that tells how to go on.
  switch (line.mode) {
    case Mode::Check:
      request.optionsBefore = "--check ";
      break;
    case Mode::List:
      request.optionsBefore = "--list ";
      break;
    case Mode::Undo:
      request.optionsBefore = "--undo " + ShellWord(line.undoJournal) + " ";
      break;
    case Mode::RepairBoot:
      request.optionsBefore = "--repair-boot ";
      break;
    case Mode::UndoLast:
      request.optionsBefore = "--undo-last ";
      break;
    case Mode::Journals:
      request.optionsBefore = "--journals ";
      break;
    default:
      break;
  }
  if (line.operands.size() == 2) request.directoryAfter = " " + ShellWord(line.operands[1]);
  return request;
}

// What must hold before anything is opened: DIRECTORY, the journal's place, the journal that
// --undo and --repair-boot take read whole, the order of names.
bool CheckTheRequest(const CommandLine& line, std::vector<std::u16string>* components,
                     JournalContents* journal, Problem* problem) {
  if (!TakeDirectory(line, components, problem)) return false;
  if (line.mode == Mode::Sort && !line.journal.empty() &&
      !CheckJournalPlace(line.journal, line.operands[0], problem))
    return false;
  const std::string& journalPath = JournalToRead(line);
  std::string why;
  if (!journalPath.empty() && !ReadJournal(journalPath, journal, &why))
    return Refuse(problem, why + "; nothing was written");
  std::string orderProblem;
  const bool orders = line.mode == Mode::Sort || line.mode == Mode::Check;
  if (orders && !line.orderOptions.locale.empty() &&
      !OpenCollationFor(line.orderOptions.locale.c_str(), line.orderOptions.caseFirst,
                        &orderProblem))
    return UsageError(problem, orderProblem);
  if ((line.mode == Mode::Sort || line.mode == Mode::Check) &&
      !UseOrderWith(line.order, line.orderOptions, &orderProblem))
    return Refuse(problem, "the order of names cannot be had: " + orderProblem);
  return true;
}

// FAT, before the mode: for a mode that walks the tree, what the volume is; the verbose note of
// the hold; and for a mode that walks, the check before writing and the start directory.
bool PrepareTheFatVolume(const CommandLine& line, const RunVolume& held, bool walks,
                         const std::vector<std::u16string>& components, StartDirectory* start,
                         Problem* problem) {
  const std::string what = walks ? WhatTheVolumeIs(held.fd, held.access, held.name, held.name) : "";
  if (!what.empty()) return Refuse(problem, what);
  // What the look for other users of the volume could not see, told once in the verbose report.
  if (line.verbosity == Verbosity::Verbose && !held.holdNote.empty()) Report(held.holdNote);
  if (!walks) return true;
  return CheckCleanlyUnmounted(line, held, Report, problem) &&
         FindStart(components, held.name, start, problem) &&
         FindFatFolderChoice(line.folders, components, held.name, problem);
}

// Everything between the command line and the mode, then the mode.
bool RunTheModeOnTheVolume(const CommandLine& line, int* status, Problem* problem) {
  std::vector<std::u16string> components;
  JournalContents journal;
  if (!CheckTheRequest(line, &components, &journal, problem)) return false;
  const bool readsJournal = !JournalToRead(line).empty();

  RunVolume held;
  if (!OpenTheVolume(VolumeRequestOf(line), readsJournal ? &journal : nullptr, &held, Report,
                     problem))
    return false;
  // A run cut off on the volume is looked for before any refusal of the volume: what
  // that run left (a blank boot sector, a dirty flag) is for its undo to put back.
  const bool walks = line.mode == Mode::Sort || line.mode == Mode::Check || line.mode == Mode::List;
  if (walks && !CheckForUnfinishedRun(JournalChoiceOf(line), held, Report, problem)) return false;
  if (!held.refusal.empty()) return Refuse(problem, held.refusal);
  const bool exfat = (walks || line.mode == Mode::RepairBoot) && IsExfatVolume(line, held);
  StartDirectory start;
  if (!exfat && !PrepareTheFatVolume(line, held, walks, components, &start, problem)) return false;
  // A sorting run or a check names its partition in its heading; -v shows its sectors too.
  if (!(line.mode == Mode::Sort || line.mode == Mode::Check) ||
      line.verbosity == Verbosity::Verbose)
    fputs(held.partitionLine.c_str(), stdout);

  switch (line.mode) {
    case Mode::Sort:
      return SortMode(line, held, exfat, components, start, Report, status, problem);
    case Mode::Check:
      return SortMode(line, held, exfat, components, start, Report, status, problem);
    case Mode::List:
      listShowsTags = line.verbosity == Verbosity::Verbose && line.order == NameOrderChoice::Tags;
      return ListMode(held, exfat, components, line.folders, start, Report, status, problem);
    case Mode::Undo:
      // A signal is noted, not obeyed at once: no write of the undo or the repair is cut off.
      WatchForInterruptions();
      return UndoMode(line, held, journal, Report, status, problem) &&
             OutputWritten(problem, true, *status);
    case Mode::RepairBoot:
      if (!exfat) WatchForInterruptions();
      return RepairMode(line, held, exfat, readsJournal ? &journal : nullptr, Report, status,
                        problem) &&
             OutputWritten(problem, true, *status);
    case Mode::UndoLast:
      WatchForInterruptions();
      return UndoLastMode(line, held, Report, status, problem) &&
             OutputWritten(problem, true, *status);
    case Mode::Journals:
      return JournalsMode(held, status, problem) && OutputWritten(problem);
    case Mode::Help:
    case Mode::Version:
      break;
  }
  return Refuse(problem, "no mode to run");
}

// The mode on the volume, and with --unmount, what was unmounted mounted back after it, unless
// the run left the volume to be undone first (a refusal for a cut-off run, a torn batch).
bool RunTheMode(const CommandLine& line, int* status, Problem* problem) {
  const bool ran = RunTheModeOnTheVolume(line, status, problem);
  if (line.unmount) MountBackTheVolume(!VolumeLeftToUndo());
  return ran;
}

// Before anything else: the process must not be cut off by its own limits or streams. A write
// past the file size limit (ulimit -f) then fails as a write error, which the run handles (what
// the batch wrote put back), instead of killing the process with SIGXFSZ; and a
// standard stream that the program was started without is opened on /dev/null for reading only,
// so that no file the run opens takes its number (a journal would receive the report) and a
// write to it still fails.
void GuardTheProcess() {
  signal(SIGXFSZ, SIG_IGN);
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = open("/dev/null", O_RDONLY);
    if (opened >= 0 && opened != fd) close(opened);  // not the lowest number: leave it be
  }
}

}  // namespace

int RunLinuxProgram(int argc, char** argv) {
  GuardTheProcess();
  CommandLine line;
  Problem problem;
  int status = kExitDone;
  bool ran = ReadCommandLine(argc, argv, &line, &problem);
  // A mode that writes is never ended by a reader of its output that goes away (a pipe into
  // head): its writes go on to their end, and what it could not print is lost.
  if (ran && Writes(line.mode)) signal(SIGPIPE, SIG_IGN);
  if (ran && line.mode == Mode::Help)
    fputs(kUsage, stdout);
  else if (ran && line.mode == Mode::Version)
    printf("orvel-sort %s\n", ORVEL_VERSION);
  else if (ran)
    ran = RunTheMode(line, &status, &problem);
  if (ran) return status;
  // A listing or a check whose reader went away ends without a word, as ls | head does.
  if (problem.text.empty()) return problem.status;
  Report(problem.text);
  if (problem.usage) fputs("Try 'orvel-sort --help' for more information.\n", stderr);
  return problem.status;
}
