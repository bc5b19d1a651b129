// The modes of the Linux program over the volume that the entry holds (disk/volume.h): a sorting
// run or a check, --list, --undo and --repair-boot, on FAT and exFAT alike. Each writes what it
// came to, hands warnings (which the mode goes on after) to report, sets *status to the
// program's exit status, and gives false with *problem when it refuses before it begins.
#pragma once

#include <string>
#include <vector>

#include "linux/command_line.h"
#include "linux/disk/volume.h"
#include "linux/exit_status.h"
#include "linux/journal/journal.h"
#include "linux/journal/run_journal.h"
#include "linux/modes/exfat_modes.h"
#include "linux/modes/folder_choice.h"
#include "linux/modes/start_directory.h"
#include "linux/problem.h"

// What the command line asks of the journal of a run.
JournalChoice JournalChoiceOf(const CommandLine& line);

// Whether the held volume is taken for an exFAT volume by the modes: its sector 0 names itself
// exFAT, or, for --repair-boot, its backup boot region is a sound exFAT one. A repair from a
// journal goes by the journal, whichever file system sector 0 now names.
bool IsExfatVolume(const CommandLine& line, const RunVolume& held);

// The part of the held volume that holds its exFAT file system, as exFAT's own run, listing and
// repair take it (exfat_modes.h).
inline ExfatTarget ExfatTargetOf(const RunVolume& held) {
  return ExfatTarget{held.name,          held.fd,     held.access.offset,
                     held.access.length, kDevicePath, held.mounted};
}
// What one of exFAT's own modes came to, as the modes here give it: *status when it ran, else
// *problem with its words and its status.
inline bool TakeExfatOutcome(bool ran, int exfatStatus, const std::string& why, int* status,
                             Problem* problem) {
  if (!ran) {
    *problem = {why, exfatStatus, false};
    return false;
  }
  *status = exfatStatus;
  return true;
}

// FAT: the start directory that DIRECTORY names on the registered volume, found before anything
// else is said about the run. A volume that its reader cannot read is left to the mode, which
// says why.
bool FindStart(const std::vector<std::u16string>& components, const std::string& volume,
               StartDirectory* start, Problem* problem);
// FAT: the choice of folders of the command line, found on the registered volume for a walk from
// DIRECTORY (components) into fatFolderChooser (folder_choice.h), before anything else is said
// about the run.
bool FindFatFolderChoice(const FolderChoice& folders, const std::vector<std::u16string>& components,
                         const std::string& volume, Problem* problem);
// FAT: a volume that needs a file system check first (not cleanly unmounted, its FAT copies at
// odds on a directory's chain, its boot sector without its signature) is refused for a sorting
// run, unless --force=dirty; a check or a listing goes on with a warning to report.
bool CheckCleanlyUnmounted(const CommandLine& line, const RunVolume& held,
                           const ProblemSink& report, Problem* problem);

// A sorting run or a check from DIRECTORY down (components; on FAT start, found by FindStart), of
// the directories there the ones that the command line's folders choose, the others told as left
// out: FAT through the sorter, started in DIRECTORY on drive E:; exFAT through its entry sets. A
// sorting run keeps its journal as the command line asks.
bool SortMode(const CommandLine& line, const RunVolume& held, bool exfat,
              const std::vector<std::u16string>& components, const StartDirectory& start,
              const ProblemSink& report, int* status, Problem* problem);
// --list: the tree below DIRECTORY, in the order of its entries on disk; of it, the directories
// that folders chooses.
bool ListMode(const RunVolume& held, bool exfat, const std::vector<std::u16string>& components,
              const FolderChoice& folders, const StartDirectory& start, const ProblemSink& report,
              int* status, Problem* problem);
// --undo: the journal's directories written back, then its sector 0; the note of the run it
// undoes removed when the note names the held volume's medium.
bool UndoMode(const CommandLine& line, const RunVolume& held, const JournalContents& journal,
              const ProblemSink& report, int* status, Problem* problem);
// --repair-boot: sector 0 brought back: on FAT from the FAT32 backup or from the journal given
// (of a FAT or an exFAT run), on exFAT from its backup boot region.
bool RepairMode(const CommandLine& line, const RunVolume& held, bool exfat,
                const JournalContents* journal, const ProblemSink& report, int* status,
                Problem* problem);
// --undo-last: the newest journal of the held volume in the folder of journals (by its serial
// number and size, and the check against the volume that --undo makes) whose run is not undone
// yet, named, then undone as --undo undoes it.
bool UndoLastMode(const CommandLine& line, const RunVolume& held, const ProblemSink& report,
                  int* status, Problem* problem);
// --journals: the journals of the held volume in the folder of journals, newest first, each with
// the time of its run, what it covers and what it is to the volume now.
bool JournalsMode(const RunVolume& held, int* status, Problem* problem);
