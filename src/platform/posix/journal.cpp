// The journal of a sorting run (see src/ondisk/journal_format.h), as the seam writes it: the
// header when the entry hands over the journal file it opened, one record for each directory
// before the directory is written (JournalDirectory of platform.h, flushed record by record; or
// the records of a batch, flushed together, and the batch's mark), and the end record. Every
// write and flush of the journal goes through the faults facility (LayerCall::Journal), so that
// a test build can make any of them fail.
#include <sys/random.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "ondisk/boot_sector.h"
#include "ondisk/bytes.h"
#include "ondisk/crc32.h"
#include "ondisk/crc64.h"
#include "ondisk/journal_format.h"
#include "platform/platform.h"
#include "platform/posix/faults.h"
#include "platform/posix/posix_layer.h"

namespace {

// The journal of the run in hand.
struct OpenJournal {
  int fd = -1;
  std::string name;  // the journal's path, for messages
  uint32_t sectorSize = 0;
  uint64_t id = 0;
  uint32_t nextSequence = 1;
  uint64_t size = 0;              // bytes of the sound journal: the header and whole records
  bool broken = false;            // a failed append could not be taken back out of the file
  std::vector<uint8_t> sector0;   // as the header holds it
  bool sector0Confirmed = false;  // read again from the volume at the first record
  std::u16string devicePath;
  // The batch in hand: the journal's sound size and next sequence number before its first
  // record, and whether records of it are in the file.
  bool inBatch = false;
  uint64_t batchSize = 0;
  uint32_t batchFirst = 0;
  // Where the contents of each directory record of the batch in hand lie in the file, and their
  // bytes: a put-back reads them again from there.
  std::vector<std::pair<uint64_t, uint64_t>> batchContents;
};
OpenJournal journal;

std::string Errno(const std::string& what) { return what + ": " + strerror(errno); }

// A journal call that the test build fails: errno tells an I/O error.
bool JournalCallFails() {
  uint32_t code = 0;
  if (!FaultHit(LayerCall::Journal, &code)) return false;
  errno = EIO;
  return true;
}

// Writes the pieces one after the other, whole: one journal call.
bool WriteAllPieces(int fd, iovec* pieces, int count) {
  if (JournalCallFails()) return false;
  while (count > 0) {
    const ssize_t n = writev(fd, pieces, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    // What was written comes off the front of the pieces.
    size_t done = static_cast<size_t>(n);
    while (count > 0 && done >= pieces->iov_len) {
      done -= pieces->iov_len;
      ++pieces;
      --count;
    }
    if (count > 0) {
      pieces->iov_base = static_cast<uint8_t*>(pieces->iov_base) + done;
      pieces->iov_len -= done;
    }
  }
  return true;
}

bool WriteAll(int fd, const uint8_t* bytes, size_t size) {
  iovec piece{const_cast<uint8_t*>(bytes), size};
  return WriteAllPieces(fd, &piece, 1);
}

bool Flush(int fd) { return !JournalCallFails() && fsync(fd) == 0; }

uint64_t NewJournalId() {
  uint64_t id = 0;
  if (getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id))
    id = static_cast<uint64_t>(time(nullptr)) << 20 ^ static_cast<uint64_t>(getpid());
  return id;
}

// The exFAT boot sector's name of its file system and the power of two of its sector size (the
// published exFAT layout).
constexpr unsigned kExfatNameOffset = 3;                   // 8 bytes, "EXFAT   "
constexpr unsigned kExfatBytesPerSectorShiftOffset = 108;  // 8-bit, 9 to 12
constexpr char kExfatName[8] = {'E', 'X', 'F', 'A', 'T', ' ', ' ', ' '};

// The bytes of sector 0 that its first 512 bytes claim: a FAT boot sector's sector size, an
// exFAT one's (2 to the power of its shift, from 512 to 4096), else 512.
uint32_t ClaimedSectorSize(const uint8_t* start) {
  const BootSector boot = ClassifyBootSector(start);
  if (boot.IsFat() && boot.bytesPerSector > kJournalMinSectorSize) return boot.bytesPerSector;
  const uint8_t shift = start[kExfatBytesPerSectorShiftOffset];
  if (memcmp(start + kExfatNameOffset, kExfatName, sizeof kExfatName) == 0 && shift >= 9 &&
      shift <= 12)
    return uint32_t{1} << shift;
  return kJournalMinSectorSize;
}

// Reads sector 0 of the volume at devicePath into *sector: its first 512 bytes, and, when they
// are a FAT or exFAT boot sector of larger sectors, the whole sector. *volumeBytes receives the
// size of the volume.
bool ReadVolumeStart(const std::u16string& devicePath, std::vector<uint8_t>* sector,
                     uint64_t* volumeBytes, std::string* problem) {
  const DeviceHandle device = OpenDevice(devicePath.c_str());
  sector->assign(kJournalMinSectorSize, 0);
  bool read = DeviceSize(device, volumeBytes) && SeekDevice(device, 0) &&
              ReadDevice(device, sector->data(), kJournalMinSectorSize);
  if (read) {
    const uint32_t claimed = ClaimedSectorSize(sector->data());
    if (claimed > kJournalMinSectorSize) {
      sector->assign(claimed, 0);
      read = SeekDevice(device, 0) && ReadDevice(device, sector->data(), claimed);
    }
  }
  if (!read)
    *problem =
        "sector 0 of the volume cannot be read (error " + std::to_string(LastErrorCode()) + ")";
  CloseDevice(device);
  return read;
}

// Writes the header fields of a record of length bytes at record.
void PutRecordHeader(uint8_t* record, const char* magic, uint32_t length, uint32_t units,
                     uint32_t unitSectors) {
  memcpy(record, magic, 4);
  Put32(record + kJournalRecordLengthOffset, length);
  Put32(record + kJournalSequenceOffset, journal.nextSequence);
  Put32(record + kJournalUnitsOffset, units);
  Put32(record + kJournalUnitSectorsOffset, unitSectors);
  Put32(record + kJournalRecordZeroOffset, 0);
  Put64(record + kJournalRecordIdOffset, journal.id);
}

// A record's bytes in front of its CRC: the header fields, then what the caller fills in.
std::vector<uint8_t> NewRecord(const char* magic, uint32_t length, uint32_t units,
                               uint32_t unitSectors) {
  std::vector<uint8_t> record(length, 0);
  PutRecordHeader(record.data(), magic, length, units, unitSectors);
  return record;
}

// Appends a record given in pieces (the last one its CRC, filled in by the caller) and, with
// flush, flushes it to stable storage. A record that fails is cut off the file again, so that a
// record appended later (the end record) follows the last sound one: behind a record cut short, a
// sound one would make the reader refuse the whole journal. When it cannot be cut off, nothing
// more is appended.
bool AppendPieces(iovec* pieces, int count, bool flush, std::string* problem) {
  if (journal.broken) {
    *problem = journal.name +
               ": a record that could not be written is still in the file, and nothing more is "
               "appended behind it";
    return false;
  }
  uint64_t size = 0;
  for (int i = 0; i < count; ++i) size += pieces[i].iov_len;
  if (!WriteAllPieces(journal.fd, pieces, count) || (flush && !Flush(journal.fd))) {
    *problem = Errno(journal.name);
    const off_t sound = static_cast<off_t>(journal.size);
    if (ftruncate(journal.fd, sound) != 0 || lseek(journal.fd, sound, SEEK_SET) != sound)
      journal.broken = true;
    return false;
  }
  journal.size += size;
  ++journal.nextSequence;
  return true;
}

// Appends a finished record whole (its CRC is filled in here), as AppendPieces does.
bool AppendRecord(std::vector<uint8_t>* record, bool flush, std::string* problem) {
  const size_t body = record->size() - kJournalCrcBytes;
  Put32(record->data() + body, Crc32(record->data(), body));
  iovec piece{record->data(), record->size()};
  return AppendPieces(&piece, 1, flush, problem);
}

// Cuts the batch in hand off the file again: its records are taken back, and the records
// appended later follow the last sound one before it.
void TakeBackBatch() {
  if (!journal.inBatch) return;
  journal.inBatch = false;
  journal.batchContents.clear();
  const off_t sound = static_cast<off_t>(journal.batchSize);
  if (ftruncate(journal.fd, sound) != 0 || lseek(journal.fd, sound, SEEK_SET) != sound) {
    journal.broken = true;
    return;
  }
  journal.size = journal.batchSize;
  journal.nextSequence = journal.batchFirst;
}

// The directory record of units units (see JournalDirectory), appended to the file; flushed
// when flush is true. Null, or the reason it could not be.
const char* AppendDirectoryRecord(const int64_t* unitSector, uint32_t units, uint32_t unitSectors,
                                  uint32_t sectorSize, const uint8_t* contents,
                                  const uint8_t* written, bool flush);

}  // namespace

bool BeginJournal(int fd, const std::string& name, const std::u16string& devicePath,
                  uint64_t partitionOffset, std::string* problem) {
  std::vector<uint8_t> sector0;
  uint64_t volumeBytes = 0;
  if (!ReadVolumeStart(devicePath, &sector0, &volumeBytes, problem)) {
    close(fd);
    return false;
  }
  const uint32_t sectorSize = static_cast<uint32_t>(sector0.size());
  const uint32_t headerBytes = JournalHeaderBytes(sectorSize);
  std::vector<uint8_t> header(headerBytes, 0);
  uint8_t* h = header.data();
  memcpy(h, kJournalMagic, sizeof kJournalMagic);
  Put32(h + kJournalHeaderLengthOffset, headerBytes);
  Put32(h + kJournalSectorSizeOffset, sectorSize);
  Put64(h + kJournalVolumeSectorsOffset, volumeBytes / sectorSize);
  Put64(h + kJournalPartitionOffsetOffset, partitionOffset);
  const uint64_t id = NewJournalId();
  Put64(h + kJournalIdOffset, id);
  PutJournalIdentity(h + kJournalIdentityOffset, ClassifyBootSector(sector0.data()));
  memcpy(h + kJournalSector0Offset, sector0.data(), sectorSize);
  Put32(h + headerBytes - kJournalCrcBytes, Crc32(h, headerBytes - kJournalCrcBytes));
  if (!WriteAll(fd, h, headerBytes) || !Flush(fd)) {
    *problem = Errno(name);
    close(fd);
    return false;
  }
  journal = OpenJournal{};
  journal.fd = fd;
  journal.name = name;
  journal.sectorSize = sectorSize;
  journal.size = headerBytes;
  journal.id = id;
  journal.sector0 = std::move(sector0);
  journal.devicePath = devicePath;
  return true;
}

bool JournalOpen() { return journal.fd >= 0; }

uint32_t JournalRecordsWritten() { return journal.nextSequence - 1; }

bool EndJournal(uint32_t directoriesDone, uint32_t directoriesFailed, bool bootRestored,
                std::string* problem) {
  if (journal.fd < 0) return true;
  std::vector<uint8_t> record = NewRecord(kJournalEndMagic, kJournalEndRecordBytes, 0, 0);
  Put32(record.data() + kJournalEndDoneOffset, directoriesDone);
  Put32(record.data() + kJournalEndFailedOffset, directoriesFailed);
  Put32(record.data() + kJournalEndRestoredOffset, bootRestored ? 1 : 0);
  const bool written = AppendRecord(&record, true, problem);
  close(journal.fd);
  journal.fd = -1;
  return written;
}

void CloseJournalUnended() {
  if (journal.fd < 0) return;
  close(journal.fd);
  journal.fd = -1;
}

namespace {

const char* AppendDirectoryRecord(const int64_t* unitSector, uint32_t units, uint32_t unitSectors,
                                  uint32_t sectorSize, const uint8_t* contents,
                                  const uint8_t* written, bool flush) {
  static std::string problem;
  if (sectorSize != journal.sectorSize) {
    problem = "the volume's sectors are not of the size the journal was begun with";
    return problem.c_str();
  }
  // The header's copy of sector 0 is what an undo writes back last: it must still be what the
  // volume holds now, before the run's first write.
  if (!journal.sector0Confirmed) {
    std::vector<uint8_t> now;
    uint64_t bytes = 0;
    if (!ReadVolumeStart(journal.devicePath, &now, &bytes, &problem)) return problem.c_str();
    if (now != journal.sector0) {
      problem = "sector 0 of the volume has changed since the journal was begun";
      return problem.c_str();
    }
    journal.sector0Confirmed = true;
  }
  const uint64_t contentBytes = uint64_t{units} * unitSectors * sectorSize;
  const uint64_t length =
      JournalDirectoryRecordBytes(kJournalVersion, units, unitSectors, sectorSize);
  if (units == 0 || length > kJournalMaxRecordBytes) {
    problem =
        "a directory of " + std::to_string(contentBytes) + " bytes is more than a record holds";
    return problem.c_str();
  }
  // The record goes to the file in three pieces: its head (the header fields, the units' first
  // sectors, the check values), the contents as the caller holds them, and its CRC-32. The head's
  // buffer serves record after record.
  static std::vector<uint8_t> head;
  head.resize(static_cast<size_t>(length - contentBytes - kJournalCrcBytes));
  PutRecordHeader(head.data(), kJournalDirectoryMagic, static_cast<uint32_t>(length), units,
                  unitSectors);
  uint8_t* at = head.data() + kJournalRecordHeaderBytes;
  for (uint32_t i = 0; i < units; ++i, at += kJournalUnitSectorBytes)
    Put32(at, static_cast<uint32_t>(unitSector[i]));
  // What the run writes to each sector, so that an undo can tell a sector as the run left it from
  // one that changed since.
  const uint64_t sectors = uint64_t{units} * unitSectors;
  for (uint64_t k = 0; k < sectors; ++k, at += kJournalWrittenCheckBytes)
    Put64(at, Crc64(written + k * sectorSize, sectorSize));
  uint8_t crc[kJournalCrcBytes];
  Put32(crc, Crc32Update(Crc32(head.data(), head.size()), contents, contentBytes));
  iovec pieces[3] = {{head.data(), head.size()},
                     {const_cast<uint8_t*>(contents), static_cast<size_t>(contentBytes)},
                     {crc, sizeof crc}};
  const uint64_t contentsAt = journal.size + head.size();
  if (!AppendPieces(pieces, 3, flush, &problem)) return problem.c_str();
  if (journal.inBatch) journal.batchContents.emplace_back(contentsAt, contentBytes);
  return nullptr;
}

}  // namespace

const char* JournalDirectory(const int64_t* unitSector, uint32_t units, uint32_t unitSectors,
                             uint32_t sectorSize, const uint8_t* contents, const uint8_t* written) {
  if (journal.fd < 0) return nullptr;
  return AppendDirectoryRecord(unitSector, units, unitSectors, sectorSize, contents, written, true);
}

const char* JournalBatchDirectory(const int64_t* unitSector, uint32_t units, uint32_t unitSectors,
                                  uint32_t sectorSize, const uint8_t* contents,
                                  const uint8_t* written) {
  if (journal.fd < 0) return nullptr;
  if (!journal.inBatch && !journal.broken) {
    journal.inBatch = true;
    journal.batchSize = journal.size;
    journal.batchFirst = journal.nextSequence;
    journal.batchContents.clear();
  }
  const char* problem =
      AppendDirectoryRecord(unitSector, units, unitSectors, sectorSize, contents, written, false);
  if (problem != nullptr) TakeBackBatch();
  return problem;
}

const char* FlushJournalBatch() {
  static std::string problem;
  if (journal.fd < 0 || !journal.inBatch) return nullptr;
  if (Flush(journal.fd)) return nullptr;
  problem = Errno(journal.name);
  TakeBackBatch();
  return problem.c_str();
}

uint32_t JournalBatchRecordCount() {
  return journal.inBatch ? static_cast<uint32_t>(journal.batchContents.size()) : 0;
}

const char* ReadJournalBatchRecord(uint32_t index, uint8_t* contents, uint64_t bytes) {
  static std::string problem;
  if (journal.fd < 0 || !journal.inBatch || index >= journal.batchContents.size() ||
      journal.batchContents[index].second != bytes) {
    problem = journal.name + ": the batch in hand holds no such record";
    return problem.c_str();
  }
  if (!ReadAt(journal.fd, journal.batchContents[index].first, contents,
              static_cast<size_t>(bytes))) {
    problem = Errno(journal.name);
    return problem.c_str();
  }
  return nullptr;
}

void DropJournalBatch() { TakeBackBatch(); }

void LeaveJournalBatchUnmarked() {
  journal.inBatch = false;
  journal.batchContents.clear();
}

const char* MarkJournalBatch() {
  static std::string problem;
  if (journal.fd < 0 || !journal.inBatch) return nullptr;
  journal.inBatch = false;
  journal.batchContents.clear();
  std::vector<uint8_t> record = NewRecord(kJournalBatchMagic, kJournalBatchRecordBytes, 0, 0);
  Put32(record.data() + kJournalBatchFirstOffset, journal.batchFirst);
  Put32(record.data() + kJournalBatchLastOffset, journal.nextSequence - 1);
  if (!AppendRecord(&record, true, &problem)) return problem.c_str();
  return nullptr;
}

uint64_t BatchBoundBytes(uint64_t usual) {
#if defined(ORVEL_FAULTS)
  // The test build takes a smaller bound, so that a small volume is written in several batches.
  const char* asked = getenv("ORVEL_TEST_BATCH_BYTES");
  if (asked != nullptr && *asked != 0) return strtoull(asked, nullptr, 10);
#endif
  return usual;
}

uint64_t JournalFolderBoundBytes(uint64_t usual) {
#if defined(ORVEL_FAULTS)
  const char* asked = getenv("ORVEL_TEST_JOURNAL_FOLDER_BYTES");
  if (asked != nullptr && *asked != 0) return strtoull(asked, nullptr, 10);
#endif
  return usual;
}
