// The journal of a sorting run: its place, the look for an unfinished run, its making and its end.
#include "linux/journal/run_journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "linux/disk/hold.h"
#include "linux/disk/medium.h"
#include "linux/disk/mounts.h"
#include "linux/journal/check.h"
#include "linux/journal/folder.h"
#include "linux/report/name_text.h"
#include "linux/report/run_report.h"
#include "ondisk/journal_format.h"
#include "platform/posix/volume_device.h"

namespace {

// Whether the run leaves the volume to be put back first (VolumeLeftToUndo).
bool leftToUndo = false;

// The line that names the journal and its undo: on standard output, and on standard error as
// well when standard output could not take it (a reader gone away), since it is the one way back.
void SayTheJournal(const std::string& journal, const std::string& undo) {
  printf("The journal of this run is %s; to undo the run: %s\n", journal.c_str(), undo.c_str());
  fflush(stdout);
  if (runReportResult.outputFailed || ferror(stdout) != 0)
    fprintf(stderr, "The journal of this run is %s; to undo the run: %s\n", journal.c_str(),
            undo.c_str());
}

// Whether a file in folder would lie on the disk that holds the volume: a card that is pulled or
// loses its power takes such a journal with it.
bool OnTheVolumesDisk(const std::string& folder, const std::string& volume) {
  struct stat folderStat {};
  struct stat volumeStat {};
  return stat(folder.c_str(), &folderStat) == 0 && stat(volume.c_str(), &volumeStat) == 0 &&
         S_ISBLK(volumeStat.st_mode) && OnSameDisk(folderStat.st_dev, volumeStat.st_rdev);
}

// The finished journals of a volume that the folder of journals keeps: ten at most, and 64 MiB of
// them at most (the journal of the last run whatever its size).
constexpr size_t kJournalsKept = 10;
constexpr uint64_t kJournalBytesKept = uint64_t{64} << 20;

// What a user can do when the journal of a run cannot be kept in the folder of journals.
constexpr char kJournalChoices[] =
    "; keep it elsewhere with --journal FILE, or run without one with --no-journal";

// The journal of this sorting run.
struct RunJournal {
  std::string path;    // empty: none
  bool named = false;  // given with --journal FILE
  std::string folder;  // the folder of journals that holds its note; empty: no note was made
  uint64_t id = 0;     // from its header
};
RunJournal runJournal;

// The serial number and size of the held volume, as a journal made now would name them.
VolumeIdentity IdentifyVolume(const RunVolume& held) {
  VolumeIdentity identity;
  VolumeDevice volume;
  const bool measured = VolumeOverDescriptor(held.fd, held.access, &volume);
  uint8_t sector[kBootSectorBytes];
  if (ReadVolumeAt(volume, 0, sector, sizeof sector))
    identity.hasSerial = SerialOfSector0(sector, sizeof sector, &identity.serial);
  if (measured) identity.bytes = volume.size;
  return identity;
}

// Notes the journal just made at path in folder, for the run on medium, so that the next run
// finds it should this one be cut off. False with *problem.
bool NoteRunJournal(const std::string& folder, const std::string& path,
                    const MediumIdentity& medium, std::string* problem) {
  JournalContents header;
  char* absolute = realpath(path.c_str(), nullptr);
  const std::string full = absolute != nullptr ? absolute : "";
  free(absolute);
  if (full.empty()) {
    *problem = path + ": " + strerror(errno);
    return false;
  }
  if (!ReadJournal(full, &header, problem) ||
      !NoteUnfinishedJournal(folder, full, header.id, medium, problem))
    return false;
  runJournal.folder = folder;
  runJournal.id = header.id;
  return true;
}

// Whether a process has the journal at path open for writing: a run on a clone of the card (the
// same serial number and size) that has made its journal and not yet written its first record.
bool StillWritten(const std::string& path) {
  struct stat st {};
  int pid = 0;
  std::string name;
  return stat(path.c_str(), &st) == 0 && FindWriter(st.st_dev, st.st_ino, &pid, &name);
}

// Whether every directory record of the journal lies in a batch that its mark says reached the
// volume whole: a run that stopped between two batches (its end record could not be written, or
// it was cut off there) left the volume whole, with nothing to undo before the next run.
bool EveryBatchMarked(const JournalContents& journal) {
  if (journal.version < kJournalFirstBatchVersion || journal.records.empty()) return false;
  for (const JournalRecord& record : journal.records) {
    const bool marked =
        std::any_of(journal.marks.begin(), journal.marks.end(), [&](const JournalBatchMark& m) {
          return m.first <= record.sequence && record.sequence <= m.last;
        });
    if (!marked) return false;
  }
  return true;
}

// The warning of a run on medium (the volume called volume) about the unfinished journal of a
// run on another medium that the volume fits all the same: a clone of that run's card.
std::string AnotherMediumsRun(const NotedJournal& journal, const MediumIdentity& medium,
                              const std::string& volume, bool sorting) {
  uint32_t serial = 0;
  char serialText[16] = "";
  if (SerialOfSector0(journal.contents.sector0.data(), journal.contents.sector0.size(), &serial))
    snprintf(serialText, sizeof serialText, " %04X-%04X", static_cast<unsigned>(serial >> 16),
             static_cast<unsigned>(serial & 0xFFFF));
  const std::string undo = "orvel-sort --undo " + ShellWord(journal.path) + " " + ShellWord(volume);
  return "a run on another card of the same serial number" + std::string(serialText) +
         " was cut off before its end: its journal " + journal.path + " was made on " +
         DescribeMedium(journal.medium) + ", and this is " + DescribeMedium(medium) +
         (sorting ? "; this run goes on all the same; if this is that card, undo this run first "
                    "and then that one: "
                  : "; if this is that card, put it back as it was before that run: ") +
         undo;
}

}  // namespace

VolumeIdentity IdentifyJournaledVolume(const RunVolume& held) { return IdentifyVolume(held); }

// Refuses a journal that exists already (a journal is never overwritten), whose folder cannot
// be found, or that would lie on the disk that holds the volume. Reads nothing of the volume.
bool CheckJournalPlace(const std::string& journal, const std::string& volume, Problem* problem) {
  struct stat st {};
  if (lstat(journal.c_str(), &st) == 0)
    return Refuse(problem,
                  "the journal " + journal + " exists already; a journal is never overwritten");
  const std::string folder = FolderOf(journal);
  struct stat folderStat {};
  if (stat(folder.c_str(), &folderStat) != 0 || !S_ISDIR(folderStat.st_mode))
    return Refuse(problem, "cannot make the journal " + journal + ": " + folder + " is no folder");
  if (OnTheVolumesDisk(folder, volume))
    return Refuse(problem, "the journal " + journal + " would lie on the disk that holds " +
                               volume + "; put it on another disk");
  return true;
}

// Whether the journal at path, read whole as journal, belongs to the volume open as device, and
// every sector that it names holds what its run found there or wrote (CheckJournalIdentity and
// CheckJournalAgainstVolume); forceChanged lifts the refusal of a change,
// with *overridden set. False with *problem; *note receives a line to show about sector 0.
bool JournalFitsVolume(const std::string& path, const JournalContents& journal, DeviceHandle device,
                       bool forceChanged, std::string* overridden, std::string* problem,
                       std::string* note) {
  JournalVolume volume;
  return CheckJournalIdentity(journal, device, &volume, problem, note) &&
         CheckJournalAgainstVolume(path, journal, volume, device, forceChanged, overridden,
                                   problem);
}

// Before a sorting run, a check or a listing: a journal without its end record, noted in the
// folder of journals, that was made on this volume and whose every sector the volume holds as
// its run found or wrote it, tells of a run that was cut off in the middle. A sorting run is
// then refused, unless --force=unfinished; a check or a listing goes on with a warning. Such a
// journal that no longer fits the volume (the card was changed since) is not its journal, which
// the verbose report says. A run that goes on past it removes its note. Notes and journals in
// the folder that are not the user's alone are never trusted, and each is reported. A journal
// whose note names another medium, over a volume that holds nothing of what its run wrote (a
// clone of the card, made before that run), is told of in a warning and stops nothing: its note
// stays for the card it was made on.
bool CheckForUnfinishedRun(const JournalChoice& choice, const RunVolume& held,
                           const ProblemSink& report, Problem* problem) {
  std::string folder, why;
  if (!FindJournalFolder(false, &folder, &why)) return true;
  for (const std::string& line : FilesNotOurs(folder)) report(line);
  std::vector<std::string> notes;
  const std::vector<NotedJournal> noted =
      FindUnfinishedJournals(folder, IdentifyVolume(held), &notes);
  const MediumIdentity medium = IdentifyMedium(held.fd, held.name);
  const NotedJournal* found = nullptr;
  const NotedJournal* elsewhere = nullptr;  // fits the volume, but was made on another medium
  bool dirty = false;
  for (const NotedJournal& journal : noted) {
    if (journal.contents.records.empty()) {
      // Cut off before its first write: nothing to put back. A sorting run clears it away.
      bool removed = false;
      if (!choice.sorting || StillWritten(journal.path) ||
          !ForgetEmptyJournal(folder, journal.path, journal.contents.id, &removed)) {
        notes.push_back("The journal " + journal.path +
                        " of a run that was cut off holds no directory: that run wrote nothing.");
        continue;
      }
      printf(
          "The journal %s of a run that was cut off before its first write holds nothing to "
          "put back: %s.\n",
          journal.path.c_str(),
          removed ? "it is removed, with its note"
                  : "its note is removed, and the journal is left where it is");
      continue;
    }
    if (EveryBatchMarked(journal.contents)) {
      ForgetUnfinishedJournal(folder, journal.contents.id);
      printf(
          "The journal %s has no end record, but each of its batches reached the volume "
          "whole: its run left nothing to put back, and its note is removed.\n",
          journal.path.c_str());
      continue;
    }
    const DeviceHandle device = OpenDevice(kDevicePath);
    if (device == kInvalidDevice) continue;
    std::string overridden, note;
    why.clear();
    const bool fits =
        JournalFitsVolume(journal.path, journal.contents, device, false, &overridden, &why, &note);
    // A volume that holds nothing of what that run wrote is a clone of its card when the medium
    // is another; a torn one is that run's volume, whatever medium it is on now (a copy of the
    // torn card).
    const bool another = fits && OtherMedium(journal.medium, medium) &&
                         VolumeHoldsWhatTheRunFound(journal.path, journal.contents, device);
    if (fits && !another) dirty = MarkedNotCleanlyUnmounted(journal.contents, device);
    CloseDevice(device);
    if (another) {
      if (elsewhere == nullptr) elsewhere = &journal;
      continue;
    }
    if (fits) {
      found = &journal;
      break;
    }
    notes.push_back("The journal " + journal.path + " of a run that was cut off is not " +
                    held.name + "'s now (" + why + ").");
  }
  if (choice.verbose)
    for (const std::string& note : notes) printf("%s\n", note.c_str());
  if (found == nullptr && elsewhere != nullptr) {
    report(AnotherMediumsRun(*elsewhere, medium, held.name, choice.sorting));
    return true;
  }
  if (found == nullptr) return true;
  const std::string undo =
      "orvel-sort --undo " + ShellWord(found->path) + " " + ShellWord(held.name);
  const std::string what = "a run on " + held.name + " was cut off before its end";
  // A dirty flag that the cut-off run or a mount since has set is no reason for a file system
  // check first: that would change what the journal puts back, and it could undo no more.
  const std::string dirtyWords =
      dirty ? " (the volume is marked as not cleanly unmounted by that run or by a mount since: "
              "undo before any file system check, after which the journal could not put the "
              "volume back)"
            : "";
  if (!choice.sorting) {
    report(what + "; to put the volume back as it was before that run: " + undo + dirtyWords);
    return true;
  }
  if (!choice.passUnfinished) {
    leftToUndo = true;
    return Refuse(problem, what +
                               ", and what it wrote is still on the volume; this run has written "
                               "nothing: put the volume back first: " +
                               undo + dirtyWords);
  }
  report(what + " (" + undo + " puts it back); sorted all the same, as --force=unfinished asks");
  // The user has chosen to go on from the volume as it is: later runs no longer stop for that
  // journal, which stays where it is.
  ForgetUnfinishedJournal(folder, found->contents.id);
  return true;
}

// Makes the journal of a sorting run before anything is written, after pruning the folder of
// journals: the one named with --journal FILE (a note of it in the folder of journals when that
// can be had, else a warning), or a new one in the folder of journals, named by the volume's
// serial number and the time; none with --no-journal. A journal that cannot be made there, or a
// folder of journals that is not the user's alone, refuses the run.
bool OpenRunJournal(const JournalChoice& choice, const RunVolume& held, const ProblemSink& report,
                    Problem* problem) {
  runJournal = RunJournal{};
  std::string folder, why;
  const VolumeIdentity identity = IdentifyVolume(held);
  const MediumIdentity medium = IdentifyMedium(held.fd, held.name);
  std::vector<std::string> removed;
  if (FindJournalFolder(false, &folder, &why))
    PruneJournals(folder, identity, kJournalsKept, JournalFolderBoundBytes(kJournalBytesKept),
                  &removed);
  if (choice.verbose)
    for (const std::string& name : removed)
      printf(
          "The journal %s/%s is removed: the ten newest journals of %s are kept, 64 MiB of "
          "them at most.\n",
          folder.c_str(), name.c_str(), held.name.c_str());
  if (choice.none) return true;
  if (!choice.named.empty()) {
    if (!CreateJournal(choice.named, kDevicePath, held.access.offset, &why))
      return Refuse(problem, "Journal write error: " + why);
    runJournal.path = choice.named;
    runJournal.named = true;
    if (!FindJournalFolder(true, &folder, &why) ||
        !NoteRunJournal(folder, choice.named, medium, &why))
      report("the folder of journals cannot note " + choice.named + " (" + why +
             "): should this run be cut off, the next run on the volume will not know of it");
    return true;
  }
  // The disk is told by the folder, or by the nearest folder above it while it is not made yet:
  // nothing is made on the volume's disk.
  FindJournalFolder(false, &folder, &why);
  std::string existing = folder;
  while (existing.size() > 1 && access(existing.c_str(), F_OK) != 0) existing = FolderOf(existing);
  if (!existing.empty() && OnTheVolumesDisk(existing, held.name))
    return Refuse(problem, "the journal of this run would lie in " + folder +
                               ", on the disk that holds " + held.name +
                               "; keep it on another disk with --journal FILE, or run without " +
                               "one with --no-journal");
  if (!FindJournalFolder(true, &folder, &why))
    return Refuse(problem, "the journal of this run " + why + kJournalChoices);
  std::string remedy;
  if (!CheckJournalFolder(folder, &why, &remedy))
    return Refuse(
        problem, "the journal of this run cannot be kept in the folder of journals: " + why + "; " +
                     (remedy.empty() ? "" : "make it yours alone with " + remedy + ", ") +
                     "keep the journal elsewhere with --journal FILE, or run without " +
                     "one with --no-journal");
  if (OnTheVolumesDisk(folder, held.name))
    return Refuse(problem, "the journal of this run would lie in " + folder +
                               ", on the disk that holds " + held.name +
                               "; keep it on another disk with --journal FILE, or run without " +
                               "one with --no-journal");
  const std::string name = NewJournalName(folder, identity.serial, time(nullptr));
  if (name.empty())
    return Refuse(problem, "the journal of this run cannot be named: " + folder + " is full" +
                               kJournalChoices);
  const std::string path = folder + "/" + name;
  if (!CreateJournal(path, kDevicePath, held.access.offset, &why))
    return Refuse(problem,
                  "the journal of this run cannot be made (" + why + ")" + kJournalChoices);
  runJournal.path = path;
  if (!NoteRunJournal(folder, path, medium, &why)) {
    std::string ignored;
    EndJournal(0, 0, false, &ignored);
    unlink(path.c_str());
    return Refuse(problem,
                  "the journal of this run cannot be noted (" + why + ")" + kJournalChoices);
  }
  return true;
}

// At the end of a journaled run, before the closing key wait (during which a Ctrl+C ends the
// program as usual): the end record of what the run came to, the note of the run removed, and
// the line that tells how to undo the run. A run that wrote nothing keeps no journal; that is
// said only of a journal that the user named. A run that left a batch torn gets no end record:
// its journal and its note stay as a power cut leaves them, so that the next run on the volume
// stops until the undo. False when the end record could not be written.
bool VolumeLeftToUndo() { return leftToUndo; }

bool FinishJournal(const std::string& volume, const RunResult& result, const ProblemSink& report) {
  if (result.torn) leftToUndo = true;
  if (!JournalOpen()) return true;
  const std::string& journal = runJournal.path;
  const std::string undo = "orvel-sort --undo " + ShellWord(journal) + " " + ShellWord(volume);
  if (result.torn) {
    CloseJournalUnended();
    report(
        "the volume may hold part of a batch whose writes did not all reach it or could not "
        "be put back; put it back as it was before this run: " +
        undo + (runJournal.folder.empty() ? "" : " (until then, the next run on it stops)"));
    SayTheJournal(journal, undo);
    return true;
  }
  const bool wroteNothing = JournalRecordsWritten() == 0;
  std::string problem;
  const bool ended = EndJournal(result.done, result.failed,
                                !result.sectorZeroNotRestored && !result.flushFailed, &problem);
  if (!ended) report("Journal write error: " + problem);
  const bool removed = wroteNothing && unlink(journal.c_str()) == 0;
  if ((ended || removed) && !runJournal.folder.empty())
    ForgetUnfinishedJournal(runJournal.folder, runJournal.id);
  if (removed) {
    if (runJournal.named)
      printf("Nothing was written to the volume, so the journal %s is not kept.\n",
             journal.c_str());
  } else {
    SayTheJournal(journal, undo);
  }
  fflush(stdout);
  return ended;
}
