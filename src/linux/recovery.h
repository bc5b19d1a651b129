// Undo and repair on Linux: a journaled run written back from its journal (--undo), and a blank
// or foreign sector 0 brought back from the FAT32 backup boot sector or from a journal
// (--repair-boot). Both work through the volume device registered for the volume (\\.\E:), write
// nothing before every check has passed, and read back every sector they write.
#pragma once

#include <cstdio>
#include <string>

#include "linux/journal.h"

// Checks that the journal belongs to the volume at devicePath: the volume's size in sectors, and
// either its sector 0 (a FAT boot sector with the journal's serial number and geometry) or, when
// sector 0 holds no boot sector, the first FAT entry and the FAT32 backup boot sector. False with
// *problem; *note receives a line to show when sector 0 holds no boot sector.
bool CheckJournalVolume(const JournalContents& journal, const std::u16string& devicePath,
                        std::string* problem, std::string* note);

// What --undo came to.
enum class UndoResult {
  Done,         // every sector reads back as the journal holds it: the volume is as it was
  Failed,       // a record could not be read again, or a write did not read back
  Interrupted,  // an interruption ended the undo between two directories; sector 0 is restored
};

// Writes back every directory record of the journal at journalPath, last first, and then the
// journal's sector 0, each write read back and compared; progress and notes go to out, problems
// to err. An interruption (InterruptionPending) ends it before the next directory; sector 0 is
// written all the same.
UndoResult UndoJournal(const std::string& journalPath, const JournalContents& journal,
                       const std::u16string& devicePath, FILE* out, FILE* err);

// What --repair-boot came to.
enum class RepairResult {
  LeftAlone,    // sector 0 already is a FAT boot sector: nothing written
  Restored,     // sector 0 was written from the backup or the journal and reads back so
  NoSource,     // no backup boot sector was found, and no journal was given
  Refused,      // the journal does not belong to the volume, or the volume cannot be read
  WriteFailed,  // sector 0 could not be written, or does not read back as written
};

// Brings sector 0 of the volume at devicePath back: from the journal when one is given (after
// the checks of CheckJournalVolume), otherwise from a FAT32 backup boot sector at sector 6 that
// names itself as the backup and whose geometry fits the volume. A sector 0 that is a FAT boot
// sector is left alone.
RepairResult RepairBootSector(const std::u16string& devicePath, const std::string& volumeName,
                              const std::string* journalPath, const JournalContents* journal,
                              FILE* out, FILE* err);
