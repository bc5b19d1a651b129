/*
 * Edits journals held in memory as byte vectors, finding every field through the layout constants
 * of the on-disk format. The walk over the length fields gives the record offsets that both kinds
 * of rebuilding loop over. Rebuilding leaves the input as it is and appends record after record to
 * a new vector, while changing a unit's sector works in place. A record or header that is altered
 * has its CRC-32 made last, because the CRC covers the fields set before it.
 */
#include "support/journal_edit.h"

#include <cstring>

#include "ondisk/bytes.h"
#include "ondisk/crc32.h"
#include "ondisk/crc64.h"
#include "ondisk/journal_format.h"

namespace {

// Puts the CRC-32 of the length bytes from offset behind them.
void Seal(std::vector<uint8_t>* bytes, size_t offset, size_t length) {
  // The length counts the CRC field itself, so the sum covers the bytes in front of that field and
  // overwrites whatever was there.
  const size_t body = length - kJournalCrcBytes;
  Put32(bytes->data() + offset + body, Crc32(bytes->data() + offset, body));
}

}  // namespace

// Hops from length to length: with a header of 512 bytes and records of 2000 and 1000, the offsets
// are 512 and 2512, and the walk stops at 3512, the end. A tail shorter than a record header is
// not listed.
std::vector<size_t> JournalRecordOffsets(const std::vector<uint8_t>& journal) {
  std::vector<size_t> offsets;
  size_t at = Get32(journal.data() + kJournalHeaderLengthOffset);
  while (at + kJournalRecordHeaderBytes <= journal.size()) {
    offsets.push_back(at);
    at += Get32(journal.data() + at + kJournalRecordLengthOffset);
  }
  return offsets;
}

void SetJournalUnitSector(std::vector<uint8_t>* journal, size_t recordOffset, uint32_t unit,
                          uint32_t sector) {
  uint8_t* record = journal->data() + recordOffset;
  Put32(record + kJournalRecordHeaderBytes + unit * kJournalUnitSectorBytes, sector);
  Seal(journal, recordOffset, Get32(record + kJournalRecordLengthOffset));
}

namespace {

// The journal in an earlier format (1 or 2): its magic, no batch marks (the records behind them
// numbered again), and, in version 1, directory records without the check values of what the
// run wrote; each CRC-32 made again.
std::vector<uint8_t> AsEarlierJournal(const std::vector<uint8_t>& journal, uint32_t version) {
  const uint32_t headerBytes = Get32(journal.data() + kJournalHeaderLengthOffset);
  const uint32_t sectorSize = Get32(journal.data() + kJournalSectorSizeOffset);
  std::vector<uint8_t> old(journal.begin(), journal.begin() + headerBytes);
  memcpy(old.data(), version == 1 ? kJournalMagicVersion1 : kJournalMagicVersion2,
         sizeof kJournalMagicVersion1);
  Seal(&old, 0, headerBytes);
  // Counts the records kept, so numbers stay consecutive: a directory record, a batch mark, a
  // directory record and an end record give 1, 2 and 3.
  uint32_t sequence = 1;
  for (size_t at : JournalRecordOffsets(journal)) {
    const uint8_t* record = journal.data() + at;
    const uint32_t length = Get32(record + kJournalRecordLengthOffset);
    if (memcmp(record, kJournalBatchMagic, 4) == 0) continue;
    const size_t start = old.size();
    // Version 2 keeps the check values, so its directory records are copied whole like the end
    // record; only version 1 needs them cut out below.
    if (memcmp(record, kJournalDirectoryMagic, 4) != 0 || version != 1) {
      old.insert(old.end(), record, record + length);
      Put32(old.data() + start + kJournalSequenceOffset, sequence++);
      Seal(&old, start, length);
      continue;
    }
    const uint32_t units = Get32(record + kJournalUnitsOffset);
    const uint32_t unitSectors = Get32(record + kJournalUnitSectorsOffset);
    const size_t list = kJournalRecordHeaderBytes + size_t{units} * kJournalUnitSectorBytes;
    // The size of the check values is that of the current format, since it measures the record
    // being read, not the one being made.
    const size_t checks = JournalWrittenChecksBytes(kJournalVersion, uint64_t{units} * unitSectors);
    const uint32_t oldLength =
        static_cast<uint32_t>(JournalDirectoryRecordBytes(1, units, unitSectors, sectorSize));
    old.insert(old.end(), record, record + list);
    // Skips the check values and takes the rest, original contents and old CRC field alike; the
    // new CRC then replaces the old one at the shortened end.
    old.insert(old.end(), record + list + checks, record + length);
    Put32(old.data() + start + kJournalRecordLengthOffset, oldLength);
    Put32(old.data() + start + kJournalSequenceOffset, sequence++);
    Seal(&old, start, oldLength);
  }
  return old;
}

}  // namespace

std::vector<uint8_t> AsJournalVersion1(const std::vector<uint8_t>& journal) {
  return AsEarlierJournal(journal, 1);
}

std::vector<uint8_t> AsJournalVersion2(const std::vector<uint8_t>& journal) {
  return AsEarlierJournal(journal, 2);
}

std::vector<uint8_t> AsWholeUnitJournal(const std::vector<uint8_t>& journal,
                                        const std::map<uint32_t, WholeUnits>& units,
                                        const std::vector<uint8_t>& before,
                                        const std::vector<uint8_t>& after) {
  const uint32_t headerBytes = Get32(journal.data() + kJournalHeaderLengthOffset);
  const uint32_t sectorSize = Get32(journal.data() + kJournalSectorSizeOffset);
  std::vector<uint8_t> whole(journal.begin(), journal.begin() + headerBytes);
  for (size_t at : JournalRecordOffsets(journal)) {
    const uint8_t* record = journal.data() + at;
    const uint32_t length = Get32(record + kJournalRecordLengthOffset);
    const size_t start = whole.size();
    // Looked up by the sector of the record's first unit. A directory missing from the map is
    // copied unchanged, and its CRC still holds because no record is dropped or renumbered here.
    const auto found = units.find(Get32(record + kJournalRecordHeaderBytes));
    if (memcmp(record, kJournalDirectoryMagic, 4) != 0 || found == units.end()) {
      whole.insert(whole.end(), record, record + length);
      continue;
    }
    const WholeUnits& u = found->second;
    const uint32_t count = static_cast<uint32_t>(u.first.size());
    const uint32_t newLength = static_cast<uint32_t>(
        JournalDirectoryRecordBytes(kJournalVersion, count, u.sectors, sectorSize));
    whole.insert(whole.end(), record, record + kJournalRecordHeaderBytes);
    whole.resize(start + newLength, 0);
    // Taken after the resize, which may move the buffer.
    uint8_t* r = whole.data() + start;
    Put32(r + kJournalRecordLengthOffset, newLength);
    Put32(r + kJournalUnitsOffset, count);
    Put32(r + kJournalUnitSectorsOffset, u.sectors);
    uint8_t* list = r + kJournalRecordHeaderBytes;
    uint8_t* checks = list + size_t{count} * kJournalUnitSectorBytes;
    uint8_t* contents = checks + size_t{count} * u.sectors * kJournalWrittenCheckBytes;
    for (uint32_t i = 0; i < count; ++i) {
      Put32(list + i * kJournalUnitSectorBytes, u.first[i]);
      for (uint32_t k = 0; k < u.sectors; ++k) {
        // Sector numbers count from the start of the image: first sector 100 with k = 3 and
        // 512-byte sectors gives byte 52736. Both images must reach past the last sector named.
        const size_t offset = (size_t{u.first[i]} + k) * sectorSize;
        // One running index serves check values and contents, so both lie in unit order: with 4
        // sectors per unit, sector 3 of unit 2 is number 11.
        const size_t n = size_t{i} * u.sectors + k;
        Put64(checks + n * kJournalWrittenCheckBytes, Crc64(after.data() + offset, sectorSize));
        memcpy(contents + n * sectorSize, before.data() + offset, sectorSize);
      }
    }
    Seal(&whole, start, newLength);
  }
  return whole;
}
