// The journal of a sorting run, from the command line to its end: where it may lie, the look
// for a run on the volume that was cut off before its end, the journal made and noted before
// the first write, and its end record and the line that tells how to undo the run. The states
// of a journal and the calls that move it from one to the next are told in journal.h.
#pragma once

#include <string>

#include "linux/disk/volume.h"
#include "linux/exit_status.h"
#include "linux/journal/folder.h"
#include "linux/journal/journal.h"
#include "linux/problem.h"
#include "platform/platform.h"

// What the command line asks of the journal of a run.
struct JournalChoice {
  bool sorting = false;         // a sorting run (not a check or a listing)
  bool verbose = false;         // -v
  std::string named;            // --journal FILE; empty: one in the folder of journals
  bool none = false;            // --no-journal
  bool passUnfinished = false;  // --force=unfinished
};

// The serial number and size of the held volume, as a journal made now would name them.
VolumeIdentity IdentifyJournaledVolume(const RunVolume& held);
// Refuses a journal that exists already (a journal is never overwritten), whose folder cannot
// be found, or that would lie on the disk that holds the volume. Reads nothing of the volume.
bool CheckJournalPlace(const std::string& journal, const std::string& volume, Problem* problem);
// Whether the journal at path, read whole as journal, belongs to the volume open as device, and
// every sector that it names holds what its run found there or wrote (CheckJournalIdentity and
// CheckJournalAgainstVolume); forceChanged lifts the refusal of a change, with *overridden set.
// False with *problem; *note receives a line to show about sector 0.
bool JournalFitsVolume(const std::string& path, const JournalContents& journal, DeviceHandle device,
                       bool forceChanged, std::string* overridden, std::string* problem,
                       std::string* note);
// Before a sorting run, a check or a listing, and before any other refusal of the volume: looks
// for a journal of this volume that a run cut off left unfinished; a sorting run is then refused
// unless choice.passUnfinished (a dirty flag, which that run or a mount since may have set,
// neither hides it nor lifts the refusal), a check or a listing goes on with a warning to report.
// Such a journal made on another medium, whose run wrote nothing that this volume holds (a clone
// of that card), is a warning to report alone. False with *problem.
bool CheckForUnfinishedRun(const JournalChoice& choice, const RunVolume& held,
                           const ProblemSink& report, Problem* problem);
// Makes the journal of a sorting run before anything is written (none with choice.none), after
// pruning the folder of journals. False with *problem when it cannot be made.
bool OpenRunJournal(const JournalChoice& choice, const RunVolume& held, const ProblemSink& report,
                    Problem* problem);
// At the end of a journaled run: the end record from result, the note of the run removed, and
// the line that tells how to undo the run on volume; after a torn batch (result.torn) no end
// record, and the note stays. Does nothing when no journal is open. False when the end record
// could not be written.
bool FinishJournal(const std::string& volume, const RunResult& result, const ProblemSink& report);
// Whether this run leaves the volume to be put back before anything else: it refused to sort
// after a run that was cut off, or a batch of its own was torn (with or without a journal).
bool VolumeLeftToUndo();
