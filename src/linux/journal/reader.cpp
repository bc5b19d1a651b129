// The reader of the journal (see journal.h) that --undo and --repair-boot trust only when every
// record checks out. It reads the file through JournalFile alone.
#include <cstring>

#include "linux/journal/journal.h"
#include "ondisk/bytes.h"
#include "ondisk/crc32.h"
#include "ondisk/journal_format.h"

namespace {

// What the check of one record found.
struct RecordCheck {
  // Filled only after the length, CRC-32, id and sequence checks have passed; after an earlier
  // refusal it still holds its default zeros.
  JournalRecord record;
  // When a sound record has both this and isBatch false, it is a directory record.
  bool isEnd = false;
  bool isBatch = false;
  // Holds the bytes behind the record header, so a field's offset within the record must have
  // kJournalRecordHeaderBytes taken off before it indexes this array or batchPayload.
  uint8_t endPayload[kJournalEndPayloadBytes] = {};
  uint8_t batchPayload[kJournalBatchPayloadBytes] = {};
  // A whole record of this journal that stands out of its sequence: no power cut leaves one.
  bool misplaced = false;
  // Worded to stand after "record N (at byte M) is damaged: ", hence the "it" that each reason
  // begins with.
  std::string problem;  // why the record is not sound
};

// Returns false in every case, so that a check can set the reason and leave in one return
// statement.
bool Unsound(RecordCheck* check, const std::string& why) {
  check->problem = why;
  return false;
}

// The caller must have four readable bytes here. The journal's version is not looked at: a batch
// magic in a version 1 journal passes this filter and is refused by CheckRecord.
bool IsRecordMagic(const uint8_t* bytes) {
  return memcmp(bytes, kJournalDirectoryMagic, 4) == 0 || memcmp(bytes, kJournalEndMagic, 4) == 0 ||
         memcmp(bytes, kJournalBatchMagic, 4) == 0;
}

// The CRC-32 of size bytes at offset of the file, read in pieces; false when they cannot be read.
bool CrcOf(const JournalFile& file, uint64_t offset, uint64_t size, uint32_t* crc) {
  *crc = 0;
  // Keeps memory use fixed however long the record is: 150000 bytes are taken as 65536, 65536 and
  // 18928. A size of 0 reads nothing and succeeds with a CRC of 0.
  std::vector<uint8_t> piece(64 * 1024);
  for (uint64_t done = 0; done < size;) {
    const size_t n = static_cast<size_t>(size - done < piece.size() ? size - done : piece.size());
    if (!file.ReadAt(offset + done, piece.data(), n)) return false;
    *crc = Crc32Update(*crc, piece.data(), n);
    done += n;
  }
  return true;
}

// Reads the record at offset of the file and checks it whole: its header fields against the
// journal, its length against the file and its CRC-32. False with check->problem when it is not
// sound; check describes it otherwise.
bool CheckRecord(const JournalFile& file, uint64_t offset, const JournalContents& j,
                 uint32_t expectedSequence, RecordCheck* check) {
  const uint64_t fileSize = file.Size();
  // offset must not lie behind the end of the file, or this unsigned difference would wrap; the
  // three callers each pass an offset below the file's size.
  if (fileSize - offset < kJournalRecordHeaderBytes + kJournalCrcBytes)
    return Unsound(check, "it is cut short");
  uint8_t head[kJournalRecordHeaderBytes];
  if (!file.ReadAt(offset, head, sizeof head)) return Unsound(check, "it cannot be read");
  const bool dir = memcmp(head, kJournalDirectoryMagic, 4) == 0;
  const bool end = memcmp(head, kJournalEndMagic, 4) == 0;
  // Batch marks belong to the versions that write in batches.
  const bool batch =
      j.version >= kJournalFirstBatchVersion && memcmp(head, kJournalBatchMagic, 4) == 0;
  if ((!dir && !end && !batch) || Get32(head + kJournalRecordZeroOffset) != 0)
    return Unsound(check, "it does not begin as a record does");
  const uint32_t length = Get32(head + kJournalRecordLengthOffset);
  const uint32_t units = Get32(head + kJournalUnitsOffset);
  const uint32_t unitSectors = Get32(head + kJournalUnitSectorsOffset);
  // Counts that no record of the largest size holds are refused before any product is taken.
  if (units > kJournalMaxRecordSectors || unitSectors > kJournalMaxRecordSectors ||
      uint64_t{units} * unitSectors > kJournalMaxRecordSectors)
    return Unsound(check, "its length is not that of its contents");
  // The length is worked out anew from the counts, so the stored length and the stored counts have
  // to confirm each other before either is used to find the contents.
  const uint64_t expected =
      dir   ? JournalDirectoryRecordBytes(j.version, units, unitSectors, j.sectorSize)
      : end ? kJournalEndRecordBytes
            : kJournalBatchRecordBytes;
  if (length != expected || length > kJournalMaxRecordBytes ||
      (dir && (units == 0 || unitSectors == 0)) || (!dir && (units != 0 || unitSectors != 0)))
    return Unsound(check, "its length is not that of its contents");
  // Compared as a difference because offset + length is never needed then; the bytes left in the
  // file are known to be no fewer than a header and a CRC.
  if (length > fileSize - offset) return Unsound(check, "it is cut short");
  // The CRC-32 stands in the last bytes of the record and covers everything before them, the
  // header included.
  const uint64_t body = length - kJournalCrcBytes;
  uint32_t crc = 0;
  uint8_t stored[kJournalCrcBytes];
  if (!CrcOf(file, offset, body, &crc) || !file.ReadAt(offset + body, stored, kJournalCrcBytes))
    return Unsound(check, "it cannot be read");
  if (Get32(stored) != crc) return Unsound(check, "it fails its CRC-32 check");
  // Asked only after the CRC-32 has passed, so the id is known to be as it was written. A foreign
  // record does not set misplaced, which lets ReadJournal pass it over at the tail like a damaged
  // one.
  if (Get64(head + kJournalRecordIdOffset) != j.id)
    return Unsound(check, "it belongs to another journal");
  const uint32_t sequence = Get32(head + kJournalSequenceOffset);
  // This check comes last so that misplaced is set only for a whole record of this very journal. A
  // sound record 7 where 5 is expected sets it; a record whose sequence field was garbled fails
  // its CRC-32 earlier and does not.
  if (sequence != expectedSequence) {
    check->misplaced = true;
    return Unsound(check, "it is record " + std::to_string(sequence) + " where record " +
                              std::to_string(expectedSequence) + " belongs");
  }
  check->isEnd = end;
  check->isBatch = batch;
  JournalRecord& record = check->record;
  record.sequence = expectedSequence;
  record.recordOffset = offset;
  record.recordBytes = length;
  record.crc = crc;
  if (end) {
    if (!file.ReadAt(offset + kJournalRecordHeaderBytes, check->endPayload,
                     kJournalEndPayloadBytes))
      return Unsound(check, "it cannot be read");
    return true;
  }
  if (batch) {
    if (!file.ReadAt(offset + kJournalRecordHeaderBytes, check->batchPayload,
                     kJournalBatchPayloadBytes))
      return Unsound(check, "it cannot be read");
    return true;
  }
  // From here on the record is a directory record, laid out as header, first sector of each unit,
  // checks of what is written, contents, CRC-32.
  record.unitSectors = unitSectors;
  record.unitSector.assign(units, 0);
  std::vector<uint8_t> list(uint64_t{units} * kJournalUnitSectorBytes);
  if (!file.ReadAt(offset + kJournalRecordHeaderBytes, list.data(), list.size()))
    return Unsound(check, "it cannot be read");
  for (uint32_t i = 0; i < units; ++i)
    record.unitSector[i] = Get32(list.data() + kJournalUnitSectorBytes * i);
  const uint64_t sectors = uint64_t{units} * unitSectors;
  // Comes out empty for a journal of version 1, which keeps no such checks; nothing is read then
  // and the contents begin right behind the list of units.
  std::vector<uint8_t> checks(JournalWrittenChecksBytes(j.version, sectors));
  const uint64_t checksOffset = offset + kJournalRecordHeaderBytes + list.size();
  if (!checks.empty() && !file.ReadAt(checksOffset, checks.data(), checks.size()))
    return Unsound(check, "it cannot be read");
  for (size_t at = 0; at < checks.size(); at += kJournalWrittenCheckBytes)
    record.written.push_back(Get64(checks.data() + at));
  record.contentsOffset = checksOffset + checks.size();
  // For example, 2 units of 8 sectors with 512 bytes each give 8192 bytes of contents, and 16
  // entries in written when the version keeps them.
  record.contentsBytes = uint64_t{units} * unitSectors * j.sectorSize;
  return true;
}

// Whether a sound record of this journal begins anywhere behind offset: the test that tells a
// record damaged in the middle of the journal from the last one, which a power cut cut short.
bool SoundRecordBehind(const JournalFile& file, uint64_t offset, const JournalContents& j,
                       uint32_t sequence) {
  // The length of the damaged record cannot be relied on to find the next one, so the search tries
  // every byte position from offset + 1 on.
  const uint64_t fileSize = file.Size();
  std::vector<uint8_t> block(1 << 20);
  for (uint64_t from = offset + 1; from + 4 <= fileSize;) {
    const size_t n =
        static_cast<size_t>(fileSize - from < block.size() ? fileSize - from : block.size());
    if (!file.ReadAt(from, block.data(), n)) return true;  // unreadable: assume the worst
    for (size_t i = 0; i + 4 <= n; ++i) {
      if (!IsRecordMagic(block.data() + i)) continue;
      const uint64_t at = from + i;
      uint8_t head[kJournalRecordHeaderBytes];
      if (fileSize - at < sizeof head || !file.ReadAt(at, head, sizeof head)) continue;
      // These cheap looks at the id and sequence come before CheckRecord, which reads the whole
      // candidate for its CRC-32; contents that merely happen to hold a magic mostly end here.
      if (Get64(head + kJournalRecordIdOffset) != j.id) continue;
      const uint32_t seq = Get32(head + kJournalSequenceOffset);
      // A number below the expected one does not count as a record that follows; the expected
      // number itself does.
      if (seq < sequence) continue;
      RecordCheck check;
      // The candidate's own number is passed as the expected one, so a gap left by the damaged
      // record does not make it unsound.
      if (CheckRecord(file, at, j, seq, &check)) return true;
    }
    if (n < 4) break;
    // A full block of 1048576 bytes has its starts 0 to 1048572 tried, so the next block begins at
    // 1048573, the first start not yet tried. At the end of the file this leaves 3 bytes, too few
    // for a magic, and the loop ends.
    from += n - 3;  // a magic may straddle two blocks
  }
  return false;
}

// Reads and checks the header; false with *problem (without the journal's name).
bool ReadHeader(const JournalFile& file, JournalContents* j, std::string* problem) {
  const uint64_t fileSize = file.Size();
  // The header's length depends on the sector size, so the fixed part in front of the copy of
  // sector 0 is read first to learn it.
  uint8_t start[kJournalSector0Offset];
  if (fileSize < sizeof start || !file.ReadAt(0, start, sizeof start)) {
    *problem = "the journal's header is cut short";
    return false;
  }
  if (memcmp(start, kJournalMagic, sizeof kJournalMagic) == 0) {
    j->version = kJournalVersion;
  } else if (memcmp(start, kJournalMagicVersion2, sizeof kJournalMagicVersion2) == 0) {
    j->version = 2;
  } else if (memcmp(start, kJournalMagicVersion1, sizeof kJournalMagicVersion1) == 0) {
    j->version = 1;
  } else {
    *problem = "this is not a journal of orvel-sort";
    return false;
  }
  const uint32_t sectorSize = Get32(start + kJournalSectorSizeOffset);
  const uint32_t headerBytes = Get32(start + kJournalHeaderLengthOffset);
  // The last but one test admits powers of two only: 512 & 511 is 0, while 520 & 519 is 512.
  // Together these tests bound headerBytes before a buffer of that size is made.
  if (sectorSize < kJournalMinSectorSize || sectorSize > kJournalMaxSectorSize ||
      (sectorSize & (sectorSize - 1)) != 0 || headerBytes != JournalHeaderBytes(sectorSize)) {
    *problem = "the journal's header is damaged";
    return false;
  }
  if (fileSize < headerBytes) {
    *problem = "the journal's header is cut short";
    return false;
  }
  std::vector<uint8_t> header(headerBytes);
  if (!file.ReadAt(0, header.data(), headerBytes)) {
    *problem = "the header cannot be read";
    return false;
  }
  if (Crc32(header.data(), headerBytes - kJournalCrcBytes) !=
      Get32(header.data() + headerBytes - kJournalCrcBytes)) {
    *problem = "the journal's header fails its CRC-32 check";
    return false;
  }
  j->sectorSize = sectorSize;
  j->volumeSectors = Get64(header.data() + kJournalVolumeSectorsOffset);
  j->partitionOffset = Get64(header.data() + kJournalPartitionOffsetOffset);
  j->id = Get64(header.data() + kJournalIdOffset);
  j->sector0.assign(header.begin() + kJournalSector0Offset,
                    header.begin() + kJournalSector0Offset + sectorSize);
  j->boot = ClassifyBootSector(j->sector0.data());
  // The serial number and geometry stand in the header as its copy of sector 0 gives them.
  uint8_t identity[kJournalIdentityBytes];
  // The identity is built again from the copied sector and compared byte by byte, so a header
  // whose CRC-32 is right but whose parts contradict each other is refused too.
  PutJournalIdentity(identity, j->boot);
  if (memcmp(identity, header.data() + kJournalIdentityOffset, kJournalIdentityBytes) != 0) {
    *problem = "the journal's header does not agree with its copy of sector 0";
    return false;
  }
  return true;
}

std::string At(uint32_t sequence, uint64_t offset) {
  return "record " + std::to_string(sequence) + " (at byte " + std::to_string(offset) + ")";
}

}  // namespace

bool ReadJournal(const std::string& path, JournalContents* j, std::string* problem) {
  *j = JournalContents{};
  const std::unique_ptr<JournalFile> file = OpenJournalFile(path, problem);
  return file != nullptr && ReadJournal(*file, path, j, problem);
}

bool ReadJournal(const JournalFile& file, const std::string& path, JournalContents* j,
                 std::string* problem) {
  *j = JournalContents{};
  // Puts the path in front of the reason. *j keeps whatever was read up to then, so callers must
  // go by the return value.
  auto refuse = [&](const std::string& why) {
    *problem = path + ": " + why;
    return false;
  };
  std::string why;
  if (!ReadHeader(file, j, &why)) return refuse(why);
  const uint64_t fileSize = file.Size();
  uint64_t offset = JournalHeaderBytes(j->sectorSize);
  // Numbers start at 1, which leaves 0 free to mean "no mark yet" in the check of batch marks
  // below.
  uint32_t sequence = 1;
  // A file that ends right behind its header skips the loop: it is a valid journal without records
  // and not ended.
  while (offset < fileSize) {
    // Stands before the check of the next record, so that even a damaged tail is refused once the
    // end record has been read.
    if (j->ended) return refuse("the journal goes on behind its end record");
    RecordCheck check;
    const bool sound = CheckRecord(file, offset, *j, sequence, &check);
    // Must be asked before the damaged case: a misplaced record is unsound as well, and as the
    // last one in the file it would otherwise be passed over as a torn tail.
    if (check.misplaced)
      return refuse(At(sequence, offset) + " is out of place: " + check.problem +
                    ", so a record is missing or repeated");
    if (!sound) {
      if (SoundRecordBehind(file, offset, *j, sequence))
        return refuse(At(sequence, offset) + " is damaged: " + check.problem +
                      ", and sound records follow it");
      j->tailDamaged = true;
      j->tailOffset = offset;
      // The records read so far stay valid and the function still returns true; ended is false
      // here, and callers learn of the tail from tailDamaged.
      break;
    }
    const JournalRecord& record = check.record;
    if (check.isEnd) {
      j->ended = true;
      j->endDone = Get32(check.endPayload + (kJournalEndDoneOffset - kJournalRecordHeaderBytes));
      j->endFailed =
          Get32(check.endPayload + (kJournalEndFailedOffset - kJournalRecordHeaderBytes));
      j->endRestored =
          Get32(check.endPayload + (kJournalEndRestoredOffset - kJournalRecordHeaderBytes)) != 0;
    } else if (check.isBatch) {
      // A mark covers directory records of its own batch: behind the last mark, up to itself.
      const uint32_t first =
          Get32(check.batchPayload + (kJournalBatchFirstOffset - kJournalRecordHeaderBytes));
      const uint32_t last =
          Get32(check.batchPayload + (kJournalBatchLastOffset - kJournalRecordHeaderBytes));
      // Marks take sequence numbers too. With directories 1 to 3 and mark 4, the mark may name 1
      // to 3; after directories 5 and 6, mark 7 must begin at 5 or later, since 4 is the mark
      // before it.
      const uint32_t after = j->marks.empty() ? 0 : j->marks.back().markSequence;
      if (first <= after || last < first || last >= sequence)
        return refuse("the batch mark " + At(sequence, offset) + " names records " +
                      std::to_string(first) + " to " + std::to_string(last) +
                      ", which are not those of its batch");
      j->marks.push_back({first, last, sequence});
    } else {
      // Sector 0 is not accepted as part of a unit. The sum is taken in 64 bits so that it cannot
      // wrap: on a volume of 1000 sectors a unit of 8 may begin at 992 but not at 993.
      for (uint32_t first : record.unitSector)
        if (first == 0 || first + uint64_t{record.unitSectors} > j->volumeSectors)
          return refuse("record " + std::to_string(sequence) + " names sectors outside the volume");
      j->records.push_back(record);
    }
    // Only a sound record gets here, so recordBytes is its checked length and the offset moves
    // forward on each pass.
    offset += record.recordBytes;
    ++sequence;
  }
  return true;
}

bool ReadJournalEnds(const JournalFile& file, const std::string& path, JournalContents* j,
                     std::string* problem) {
  *j = JournalContents{};
  std::string why;
  if (!ReadHeader(file, j, &why)) {
    *problem = path + ": " + why;
    return false;
  }
  const uint64_t fileSize = file.Size();
  const uint64_t headerBytes = JournalHeaderBytes(j->sectorSize);
  // Too short to hold an end record, which is no error: the header is sound and ended stays false.
  if (fileSize < headerBytes + kJournalEndRecordBytes) return true;
  // End records have one fixed size, so the last one can be found from the end of the file without
  // walking the records before it.
  const uint64_t at = fileSize - kJournalEndRecordBytes;
  uint8_t head[kJournalRecordHeaderBytes];
  if (!file.ReadAt(at, head, sizeof head) || memcmp(head, kJournalEndMagic, 4) != 0) return true;
  RecordCheck check;
  // The records in front are not read, so the expected number is taken from the record itself: its
  // CRC-32 and id are proved here, its place in the sequence is not. A failed check leaves ended
  // false and is not reported as a problem.
  if (CheckRecord(file, at, *j, Get32(head + kJournalSequenceOffset), &check) && check.isEnd) {
    j->ended = true;
    j->endDone = Get32(check.endPayload + (kJournalEndDoneOffset - kJournalRecordHeaderBytes));
    j->endFailed = Get32(check.endPayload + (kJournalEndFailedOffset - kJournalRecordHeaderBytes));
    j->endRestored =
        Get32(check.endPayload + (kJournalEndRestoredOffset - kJournalRecordHeaderBytes)) != 0;
  }
  return true;
}

bool ReadRecordContents(const std::string& path, const JournalRecord& record,
                        std::vector<uint8_t>* contents, std::string* problem) {
  const std::unique_ptr<JournalFile> file = OpenJournalFile(path, problem);
  if (file == nullptr) return false;
  // The record must come from a successful ReadJournal of the same file, as its sizes and offsets
  // are used here unchecked. It is read whole, since the CRC-32 covers the header and lists along
  // with the contents.
  std::vector<uint8_t> bytes(record.recordBytes);
  const bool read = file->ReadAt(record.recordOffset, bytes.data(), bytes.size());
  // Both the computed and the stored CRC-32 must equal the one remembered, so a different record
  // that is sound in itself is refused as well.
  if (!read || Crc32(bytes.data(), bytes.size() - kJournalCrcBytes) != record.crc ||
      Get32(bytes.data() + bytes.size() - kJournalCrcBytes) != record.crc) {
    *problem = path + ": record " + std::to_string(record.sequence) +
               " has changed since the journal was checked";
    return false;
  }
  // Turns the file offset into one within the record. The contents are copied from the bytes just
  // checked, not read a second time, and *contents is left as it was on every failure.
  const uint64_t from = record.contentsOffset - record.recordOffset;
  contents->assign(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                   bytes.begin() + static_cast<std::ptrdiff_t>(from + record.contentsBytes));
  return true;
}
