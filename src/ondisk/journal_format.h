// The layout of the journal of a sorting run (--journal FILE), named once: the seam's writer
// (JournalDirectory, src/platform/posix/journal.cpp), the Linux program's reader and the tests
// use it. All numbers little-endian.
//
//   header  "ORVELJ03" (the magic names the format's version), its length, the size of sector 0,
//           the volume's size in sectors, the partition offset in bytes, a random id of this
//           journal, the boot sector's serial number and geometry (as the copy of sector 0 gives
//           them, zeros when it is no FAT boot sector; the reader checks them against that
//           copy), the original sector 0, and a CRC-32 of all of it;
//   records one for each directory the run is about to write, on stable storage before the first
//           write to it: "ODIR", its length, its sequence number (from 1), the number of units
//           and their size in sectors, 4 zero bytes, the journal's id, the first sector of each
//           unit, the CRC-64 (ondisk/crc64.h) of what the run writes to each sector of the units,
//           the units' original contents, and a CRC-32 of the record;
//   marks   "OBAT" with the same header fields (no units), the sequence numbers of the first and
//           the last directory record of a batch, and a CRC-32: appended and flushed once every
//           write of the batch has reached the volume and the volume has been flushed. The
//           Linux program writes its directories in batches: the batch's directory records are
//           appended and flushed together, then its clusters written and the volume flushed
//           once, then the mark. Any of a batch's writes may have reached the volume while its
//           mark is missing (a power cut, a card pulled), in any order: each sector then holds
//           what the run found or what it wrote, which the CRC-64s tell apart;
//   end     "OEND" with the same header fields (no units), written when the run has come to its
//           end, with what it came to: directories done, failed, and whether the run's last
//           writes reached the volume whole (the run that blanks sector 0 while it writes: that
//           sector 0 was restored).
//
// The second version ("ORVELJ02") is the same but for its magic and the marks, which it has
// none of: each of its directories was written on its own, its record flushed before. The first
// ("ORVELJ01") also lacks the CRC-64s: its undo could not tell a sector that changed since the
// run from one the run left. The reader reads both, and an undo takes the first only when told
// to (--force=changed).
#pragma once

#include <cstdint>

#include "ondisk/boot_sector.h"

// --- Header ------------------------------------------------------------------------------------
constexpr uint32_t kJournalVersion = 3;
constexpr char kJournalMagic[8] = {'O', 'R', 'V', 'E', 'L', 'J', '0', '3'};
constexpr char kJournalMagicVersion2[8] = {'O', 'R', 'V', 'E', 'L', 'J', '0', '2'};
constexpr char kJournalMagicVersion1[8] = {'O', 'R', 'V', 'E', 'L', 'J', '0', '1'};
constexpr unsigned kJournalHeaderLengthOffset = 8;      // 32-bit, the whole header with its CRC
constexpr unsigned kJournalSectorSizeOffset = 12;       // 32-bit
constexpr unsigned kJournalVolumeSectorsOffset = 16;    // 64-bit
constexpr unsigned kJournalPartitionOffsetOffset = 24;  // 64-bit
constexpr unsigned kJournalIdOffset = 32;               // 64-bit
constexpr unsigned kJournalIdentityOffset = 40;  // serial (32), bytes per sector (16), sectors
                                                 // per cluster (8), FAT count (8), reserved
                                                 // sectors (16), root entries (16), total
                                                 // sectors (32), sectors per FAT (32), root
                                                 // cluster (32), the FAT's kind (8: 0
                                                 // FAT16, 1 FAT32, 2 FAT12), 3 bytes of zeros
constexpr unsigned kJournalIdentityBytes = 28;
constexpr unsigned kJournalSector0Offset = 68;  // the original sector 0, then the CRC-32
constexpr uint32_t kJournalMinSectorSize = 512;
constexpr uint32_t kJournalMaxSectorSize = 4096;
constexpr unsigned kJournalCrcBytes = 4;

// The bytes of the header of a journal of a volume of sectorSize-byte sectors.
constexpr uint32_t JournalHeaderBytes(uint32_t sectorSize) {
  return kJournalSector0Offset + sectorSize + kJournalCrcBytes;
}

// Writes the serial number and geometry of boot (zeros when it is no FAT boot sector) at
// identity, kJournalIdentityBytes bytes: the header's field at kJournalIdentityOffset.
void PutJournalIdentity(uint8_t* identity, const BootSector& boot);

// --- Records -----------------------------------------------------------------------------------
constexpr char kJournalDirectoryMagic[4] = {'O', 'D', 'I', 'R'};
constexpr char kJournalEndMagic[4] = {'O', 'E', 'N', 'D'};
constexpr char kJournalBatchMagic[4] = {'O', 'B', 'A', 'T'};
// The first version whose records carry the CRC-64s of what the run writes; the first whose
// journals hold batch marks.
constexpr uint32_t kJournalFirstCheckedVersion = 2;
constexpr uint32_t kJournalFirstBatchVersion = 3;
constexpr unsigned kJournalRecordLengthOffset = 4;  // 32-bit, the whole record with its CRC
constexpr unsigned kJournalSequenceOffset = 8;      // 32-bit, from 1
constexpr unsigned kJournalUnitsOffset = 12;        // 32-bit
constexpr unsigned kJournalUnitSectorsOffset = 16;  // 32-bit
constexpr unsigned kJournalRecordZeroOffset = 20;   // 32-bit, always 0
constexpr unsigned kJournalRecordIdOffset = 24;     // 64-bit
constexpr unsigned kJournalRecordHeaderBytes = 32;  // then, in a directory record, the units'
                                                    // first sectors (32-bit each), the CRC-64 of
                                                    // what the run writes to each of their
                                                    // sectors (64-bit each; none in version 1),
                                                    // their original contents
constexpr unsigned kJournalUnitSectorBytes = 4;
constexpr unsigned kJournalWrittenCheckBytes = 8;
// The end record's payload: directories done (32), failed (32), sector 0 restored (32).
constexpr unsigned kJournalEndDoneOffset = kJournalRecordHeaderBytes;
constexpr unsigned kJournalEndFailedOffset = kJournalRecordHeaderBytes + 4;
constexpr unsigned kJournalEndRestoredOffset = kJournalRecordHeaderBytes + 8;
constexpr unsigned kJournalEndPayloadBytes = 12;
constexpr uint32_t kJournalEndRecordBytes =
    kJournalRecordHeaderBytes + kJournalEndPayloadBytes + kJournalCrcBytes;
// The batch mark's payload: the sequence numbers of the batch's first and last directory record.
constexpr unsigned kJournalBatchFirstOffset = kJournalRecordHeaderBytes;
constexpr unsigned kJournalBatchLastOffset = kJournalRecordHeaderBytes + 4;
constexpr unsigned kJournalBatchPayloadBytes = 8;
constexpr uint32_t kJournalBatchRecordBytes =
    kJournalRecordHeaderBytes + kJournalBatchPayloadBytes + kJournalCrcBytes;
// The bytes of the check values of what the run writes to sectors sectors, in a journal of the
// version: none in version 1.
constexpr uint64_t JournalWrittenChecksBytes(uint32_t version, uint64_t sectors) {
  return version == 1 ? 0 : sectors * kJournalWrittenCheckBytes;
}

// The bytes of a directory record of units units of unitSectors sectors of sectorSize bytes, in
// a journal of the version.
constexpr uint64_t JournalDirectoryRecordBytes(uint32_t version, uint32_t units,
                                               uint32_t unitSectors, uint32_t sectorSize) {
  return kJournalRecordHeaderBytes + uint64_t{units} * kJournalUnitSectorBytes +
         JournalWrittenChecksBytes(version, uint64_t{units} * unitSectors) +
         uint64_t{units} * unitSectors * sectorSize + kJournalCrcBytes;
}

// The largest directory a record holds: a FAT directory holds at most 2 MiB, an exFAT one 256 MiB.
constexpr uint64_t kJournalMaxDirectoryBytes = uint64_t{256} << 20;
// The largest record, that of the largest directory in units of one 512-byte sector; a record of
// more is not one of ours. (Journals written while the bound was 4 MiB hold smaller ones.)
constexpr uint64_t kJournalMaxRecordBytes = JournalDirectoryRecordBytes(
    kJournalVersion, static_cast<uint32_t>(kJournalMaxDirectoryBytes / kJournalMinSectorSize), 1,
    kJournalMinSectorSize);
// The most sectors a record covers: each is of kJournalMinSectorSize bytes at least.
constexpr uint64_t kJournalMaxRecordSectors = kJournalMaxRecordBytes / kJournalMinSectorSize;
