#include "support/journal_edit.h"

#include <cstring>

#include "ondisk/bytes.h"
#include "ondisk/crc32.h"
#include "ondisk/journal_format.h"

namespace {

// Puts the CRC-32 of the length bytes from offset behind them.
void Seal(std::vector<uint8_t>* bytes, size_t offset, size_t length) {
  const size_t body = length - kJournalCrcBytes;
  Put32(bytes->data() + offset + body, Crc32(bytes->data() + offset, body));
}

}  // namespace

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

std::vector<uint8_t> AsJournalVersion1(const std::vector<uint8_t>& journal) {
  const uint32_t headerBytes = Get32(journal.data() + kJournalHeaderLengthOffset);
  const uint32_t sectorSize = Get32(journal.data() + kJournalSectorSizeOffset);
  std::vector<uint8_t> old(journal.begin(), journal.begin() + headerBytes);
  memcpy(old.data(), kJournalMagicVersion1, sizeof kJournalMagicVersion1);
  Seal(&old, 0, headerBytes);
  for (size_t at : JournalRecordOffsets(journal)) {
    const uint8_t* record = journal.data() + at;
    const uint32_t length = Get32(record + kJournalRecordLengthOffset);
    const size_t start = old.size();
    if (memcmp(record, kJournalDirectoryMagic, 4) != 0) {
      old.insert(old.end(), record, record + length);
      continue;
    }
    const uint32_t units = Get32(record + kJournalUnitsOffset);
    const uint32_t unitSectors = Get32(record + kJournalUnitSectorsOffset);
    const size_t list = kJournalRecordHeaderBytes + size_t{units} * kJournalUnitSectorBytes;
    const size_t checks = JournalWrittenChecksBytes(kJournalVersion, uint64_t{units} * unitSectors);
    const uint32_t oldLength =
        static_cast<uint32_t>(JournalDirectoryRecordBytes(1, units, unitSectors, sectorSize));
    old.insert(old.end(), record, record + list);
    old.insert(old.end(), record + list + checks, record + length);
    Put32(old.data() + start + kJournalRecordLengthOffset, oldLength);
    Seal(&old, start, oldLength);
  }
  return old;
}
