// The journal of a sorting run (--journal FILE, or one in the folder of journals that
// journal/folder.h keeps) as the Linux program sees it: the original contents of every sector that
// the run changes, kept in a file off the volume so that --undo can put the volume back exactly as
// it was, whether the run finished, failed or was cut off at any point. Its layout is
// src/ondisk/journal_format.h; the seam writes it (BeginJournal in posix_layer.h hands it the file
// made here, JournalDirectory in platform.h appends to it). The reader here reads the file through
// JournalFile alone, so that a Windows entry can use it too.
//
// A record cut short or damaged at the very end of the file is what a power cut leaves while a
// record is appended: its directory had not been touched yet, and the record is passed over.
// The states of a sorting run's journal, in the order a run takes them, and what makes each step:
//
//   state                 made by                                     where
//   made                  CreateJournal (the header, via BeginJournal) journal/file.cpp, seam
//   noted                 NoteUnfinishedJournal, from OpenRunJournal   journal/folder.cpp,
//                         (folder of journals only, or --journal FILE    journal/run_journal.cpp
//                         when the folder can take the note)
//   batch appended        JournalBatchDirectory, one record a directory write/batch.cpp -> seam
//   batch flushed         FlushJournalBatch, before the batch's first   write/batch.cpp -> seam
//                         write to the volume
//   batch marked          MarkJournalBatch, once the batch's writes are write/batch.cpp -> seam
//                         on the volume and the volume is flushed; a
//                         batch whose writes failed and were put back is
//                         left unmarked (LeaveJournalBatchUnmarked), one
//                         that nothing was written of dropped
//                         (DropJournalBatch)
//   ended                 EndJournal, from FinishJournal at the run's   journal/run_journal.cpp
//                         end; not after a batch that may be on the
//                         volume in part (CloseJournalUnended)
//   note removed          ForgetUnfinishedJournal: after the end       journal/run_journal.cpp,
//                         record; after an undo of a cut-off run; when   modes/recovery.cpp
//                         --force=unfinished sorts past one
//
// A journal found noted but not ended tells of a run that was cut off (CheckForUnfinishedRun),
// unless every one of its batches is marked: that run stopped between two batches.

#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ondisk/boot_sector.h"

// --- The file ----------------------------------------------------------------------------------

// A journal file open for reading: the reader's one way to the host.
class JournalFile {
 public:
  virtual ~JournalFile() = default;
  // The bytes of the file.
  virtual uint64_t Size() const = 0;
  // Reads size bytes at offset, all of them or none: false on an error or when the file ends
  // first.
  virtual bool ReadAt(uint64_t offset, uint8_t* buffer, size_t size) const = 0;
};

// Opens the regular file at path for reading; null with *problem.
std::unique_ptr<JournalFile> OpenJournalFile(const std::string& path, std::string* problem);
// The journal file open for reading as fd, which it takes over (closed here when it is no
// regular file); path names it in *problem.
std::unique_ptr<JournalFile> JournalFileOver(int fd, const std::string& path, std::string* problem);

// The folder that holds the file at path ("." for a bare name).
std::string FolderOf(const std::string& path);

// Makes the journal at path, which must not exist yet, and hands it to the seam (BeginJournal)
// with the volume at devicePath (\\.\E:), whose sector 0 and size go into its header, and its
// partition offset; the file and its folder are then flushed to stable storage. From then on
// JournalDirectory appends a record for each directory, and its first call reads sector 0 again:
// it must not have changed. False with *problem, and no file left behind.
bool CreateJournal(const std::string& path, const std::u16string& devicePath,
                   uint64_t partitionOffset, std::string* problem);

// --- Reading -----------------------------------------------------------------------------------

// One directory record: where it lies in the journal file, which sectors it covers and what the
// run writes to them.
struct JournalRecord {
  uint32_t sequence = 0;
  uint32_t unitSectors = 0;          // sectors of each unit
  std::vector<uint32_t> unitSector;  // first sector of each unit
  // The CRC-64 of what the run writes to each sector of the units, unit by unit; empty in a
  // journal of version 1, which keeps none.
  std::vector<uint64_t> written;
  uint64_t contentsOffset = 0;  // where the units' contents begin in the file
  uint64_t contentsBytes = 0;
  uint32_t crc = 0;           // the record's CRC-32, to check the contents again when read
  uint64_t recordOffset = 0;  // where the record begins in the file
  uint32_t recordBytes = 0;
};

// The mark of a batch whose every write reached the volume: its first and last directory record,
// and the mark's own sequence number.
struct JournalBatchMark {
  uint32_t first = 0;
  uint32_t last = 0;
  uint32_t markSequence = 0;
};

struct JournalContents {
  // Of the format: kJournalVersion, 2 (no batch marks), or 1 (no check of what the run wrote).
  uint32_t version = 0;
  uint32_t sectorSize = 0;
  uint64_t volumeSectors = 0;
  uint64_t partitionOffset = 0;
  uint64_t id = 0;
  std::vector<uint8_t> sector0;
  BootSector boot;  // read from sector0 (the header's serial and geometry agree with it)
  std::vector<JournalRecord> records;
  std::vector<JournalBatchMark> marks;  // in the order of the file
  bool ended = false;                   // the end record is there: the run came to its end
  bool endRestored = false;             // the end record says sector 0 was restored
  uint32_t endDone = 0;
  uint32_t endFailed = 0;
  bool tailDamaged = false;  // a record cut short or damaged at the end was passed over
  uint64_t tailOffset = 0;   // where that record began
};

// Reads and checks the journal at path: its header and every record's checksum, in order. A
// damaged record with nothing sound behind it is passed over (tailDamaged), and so is a record of
// another journal there (old blocks of a deleted journal that a power cut can leave in the space
// the file had just been given); a damaged header, a damaged or foreign record followed by a
// sound one, a whole record of this journal out of its sequence (one missing or repeated) and
// anything behind the end record refuse the whole journal: false with *problem.
bool ReadJournal(const std::string& path, JournalContents* journal, std::string* problem);
bool ReadJournal(const JournalFile& file, const std::string& path, JournalContents* journal,
                 std::string* problem);
// Reads and checks the journal's header, and whether its last bytes are a sound end record of
// it (journal->ended): a quick look that reads no other record (journal->records stays empty),
// for a choice among journals that ReadJournal confirms before anything is done to one. False
// with *problem when the header is not sound.
bool ReadJournalEnds(const JournalFile& file, const std::string& path, JournalContents* journal,
                     std::string* problem);
// Reads a record's contents from the journal at path into *contents and checks its CRC-32 again.
bool ReadRecordContents(const std::string& path, const JournalRecord& record,
                        std::vector<uint8_t>* contents, std::string* problem);
