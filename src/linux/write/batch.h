// The Linux program's write path, for FAT and exFAT alike: the directories that a run reorders
// are gathered into batches of bounded size and written a batch at a time, behind the journal
// when one is kept. The unit of a write is the sector: of each directory the batch keeps only the
// sectors that the order changes (and its first sector, which names the directory in the
// journal), and writes only the changed ones, adjacent ones in one write. For each batch: sector
// 0 is read again from the volume and compared with what the run found (another program at work
// stops the run before anything of the batch is written); the batch's directory records, which
// were appended to the journal as the directories were taken in, are flushed once; the changed
// sectors are written in ascending order of their place; the volume is flushed once; every
// written sector is read back from the medium itself and compared with what was written; the
// batch's mark is appended to the journal and flushed. Sector 0 is never written. A write that
// fails, or a sector that does not read back as written (a card that drops writes), puts back
// what the batch wrote from the original contents (read again from the journal, or held by the
// batch when no journal is kept), flushes the volume and reads the put-back sectors again; a
// batch whose put-back or flush did not hold is torn, and its journal is left as a power cut
// leaves it. Without a journal each batch is one directory, flushed on its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The bytes of directory data (what the batch writes, and the originals it still holds) that a
// batch holds at most, unless one directory alone holds more.
constexpr uint64_t kBatchBytes = uint64_t{16} << 20;

// A directory taken into the batch in hand, as TakeDirectory makes it: the sectors of it that the
// batch keeps, in the order of the directory (its first sector, and every sector that the order
// changes), what the batch writes to them and, until the journal holds them, what the run found
// there. Only the changed sectors are written, adjacent ones in one write.
struct BatchDirectory {
  std::vector<int64_t> sector;
  std::vector<uint8_t> changed;  // one a kept sector: 1 when the order changes it
  std::vector<uint8_t> written;  // the kept sectors' new contents, one sector after the other
  // Their original contents: empty once the journal's batch in hand holds them (journaled).
  std::vector<uint8_t> original;
  bool journaled = false;
  uint32_t journalIndex = 0;   // its record's place among the records of the journal's batch
  std::string journalProblem;  // why the journal could not take it (nothing of the batch is
                               // written then)
};
// What became of a directory of a batch.
enum class BatchOutcome : uint8_t {
  Written,      // its units are on the volume, flushed (and, with a journal, marked)
  NotWritten,   // nothing of the batch was written: see the batch's stop
  WriteFailed,  // a write of one of its units failed; the batch was put back (unless torn)
  PutBack,      // another directory's write failed; the batch was put back (unless torn)
  Unflushed,    // written, but the volume could not be flushed afterwards
  NotKept,      // written and flushed, but the volume did not keep what was written; the batch
                // was put back (unless torn)
};

// Why a batch stopped before its writes, or what went wrong after them.
enum class BatchStop : uint8_t {
  None,
  SectorZeroUnreadable,  // sector 0 could not be read again (code)
  SectorZeroChanged,     // sector 0 is no longer what the run found: another program is at work
  JournalFailed,         // the journal could not take the batch (text)
  WriteFailed,           // a write failed (code, sector, count); the batch was put back
  FlushFailed,           // the volume could not be flushed (code): nothing more is written
  NotKept,               // what was written did not read back (sector): the batch was put back
};

struct BatchResult {
  std::vector<BatchOutcome> outcomes;  // one a directory, in the order taken
  BatchStop stop = BatchStop::None;
  uint32_t code = 0;        // the device's error code, as the seam numbers it
  int64_t sector = 0;       // of the write that failed
  uint32_t count = 0;       // its sectors
  std::string hostWords;    // the host's words for the failed write or flush
  std::string text;         // the journal's reason
  bool markFailed = false;  // written and flushed, but the journal's mark could not be written
  std::string markProblem;
  // The volume may hold part of the batch's writes: its put-back was not written, flushed and
  // read back whole, or the volume could not be flushed after its writes.
  bool torn = false;
};

// The volume that batches are written to, through the seam's device at devicePath.
struct BatchVolume {
  const char16_t* devicePath = nullptr;
  uint32_t sectorSize = 512;
  // What sector 0 must hold before each batch: the run's copy from its start. A copy shorter
  // than a sector is compared as far as it goes, and the whole sector read the first time is
  // what the later batches compare with.
  std::vector<uint8_t> sectorZero;
};

// Copies into dest (count sectors read from first) what the batch will write over them.
void OverlayBatch(const std::vector<BatchDirectory>& batch, uint32_t sectorSize, int64_t first,
                  uint32_t count, uint8_t* dest);
// Makes *d of a directory of units units (unit i at sector unitSector[i], unitSectors sectors of
// sectorSize bytes each) as the run found it (loaded) and ordered it: its first sector and the
// sectors that differ. With a journal open, the directory's record (one unit a kept sector) is
// appended to the journal's batch in hand and the originals let go; d->journalProblem says why
// it could not be.
void TakeDirectory(const uint8_t* loaded, const uint8_t* ordered, const int64_t* unitSector,
                   uint32_t units, uint32_t unitSectors, uint32_t sectorSize, BatchDirectory* d);
// The bytes of directory data that a directory of the batch holds.
uint64_t HeldBytes(const BatchDirectory& d);
// Writes the batch as the file's opening says, and reads every written sector back from the
// medium after the flush; result tells what became of each directory.
void WriteBatch(BatchVolume* volume, const std::vector<BatchDirectory>& batch, BatchResult* result);
// Whether a journal record holds a directory of units units of unitSectors sectors of sectorSize
// bytes; false with the reason in *problem ("a directory of N bytes is more than a record holds").
bool JournalRecordHolds(uint32_t units, uint32_t unitSectors, uint32_t sectorSize,
                        std::string* problem);
// Whether a batch of the FAT run's writer (batch_writer.cpp) was torn in this run.
bool FatRunBatchTorn();
