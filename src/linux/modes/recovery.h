// Undo and repair on Linux: a journaled run written back from its journal (--undo), and a blank
// or foreign sector 0 brought back from the FAT32 backup boot sector or from a journal of a FAT
// or an exFAT run (--repair-boot). Both work through one device handle of the volume (the seam's
// device calls on the run's one descriptor, see HoldVolume), write nothing before every check has
// passed, and read back every sector they write.
#pragma once

#include <cstdio>
#include <string>

#include "exfat/volume.h"
#include "linux/journal/journal.h"
#include "linux/problem.h"
#include "linux/report/volume_words.h"
#include "platform/platform.h"

// Writes back every directory record of the journal at journalPath whose sectors do not all hold
// their original contents, last first, and then the journal's sector 0 where it differs, each
// write read back and compared; a sector that holds its original contents already is not written
// again, and a volume that holds them all is told so and not written at all. Progress and notes go
// to out, each write that fails to report. The journal must have passed CheckJournalIdentity and
// CheckJournalAgainstVolume (journal/check.h). An interruption (InterruptionPending) ends it before
// the next directory, with *interrupted set; sector 0 is written all the same. False with *problem
// when a record could not be read again or a write did not read back: the volume is not back as it
// was.
bool UndoJournal(const std::string& journalPath, const JournalContents& journal,
                 DeviceHandle device, FILE* out, const ProblemSink& report, bool* interrupted,
                 std::string* problem);

// Brings sector 0 of the volume open as device (named volumeName) back: from the journal when
// one is given (after the checks of CheckJournalIdentity and CheckJournalAgainstVolume, whose
// refusal of a volume changed since the run forceChanged lifts, with a line to report),
// otherwise from a FAT32 backup boot sector at sector 6 that names itself as the backup and whose
// geometry fits the volume. A sector 0 that is a FAT boot sector is left alone. The journal of an
// exFAT run goes through the same two checks, over a main boot region that fails its checks (one
// that checks is left alone), and the main boot region is read back after the write: its
// checksum must hold again. What it does goes to out. False with *problem, in words of its own for
// each failure: the volume cannot be read, the journal does not belong to it or may not be played
// back over it, no backup boot sector was found and no journal was given, or sector 0 could not be
// written or does not read back as written.
bool RepairBootSector(DeviceHandle device, const std::string& volumeName,
                      const std::string* journalPath, const JournalContents* journal,
                      bool forceChanged, FILE* out, const ProblemSink& report,
                      std::string* problem);
