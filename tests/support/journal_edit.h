// Journals taken apart and put together again through the on-disk layout
// (src/ondisk/journal_format.h), for tests that hand --undo a journal whose CRCs are sound but
// whose contents lie, or a journal of the earlier format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

// Where each record (directory records and batch marks, then the end record) of the journal begins,
// by the length fields of the header and of each record.
std::vector<size_t> JournalRecordOffsets(const std::vector<uint8_t>& journal);

// Sets the first sector of unit `unit` of the directory record at recordOffset, and the record's
// CRC-32 to match.
void SetJournalUnitSector(std::vector<uint8_t>* journal, size_t recordOffset, uint32_t unit,
                          uint32_t sector);

// A directory's units as a journal of format 3 from before its records named sectors held them:
// its whole clusters in chain order (the FAT16 root region as one unit), by their first sectors.
struct WholeUnits {
  std::vector<uint32_t> first;
  uint32_t sectors = 0;
};
// The same journal as the program wrote it while its records held whole directories: each
// directory record made again of the directory's whole units (by the record's first sector in
// units), with the original contents from before and the check values of what the run wrote from
// after (the images of the volume before and after the run), each CRC-32 made again.
std::vector<uint8_t> AsWholeUnitJournal(const std::vector<uint8_t>& journal,
                                        const std::map<uint32_t, WholeUnits>& units,
                                        const std::vector<uint8_t>& before,
                                        const std::vector<uint8_t>& after);

// The same journal in the first format: its magic, no batch marks, and directory records without
// the check values of what the run wrote, each CRC-32 made again.
std::vector<uint8_t> AsJournalVersion1(const std::vector<uint8_t>& journal);
// The same journal in the second format: its magic, and no batch marks.
std::vector<uint8_t> AsJournalVersion2(const std::vector<uint8_t>& journal);
