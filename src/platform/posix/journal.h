// The journal of a sorting run (--journal FILE): the original contents of every sector that the
// run changes, kept in a file off the volume so that --undo can put the volume back exactly as it
// was, whether the run finished, failed or was cut off at any point. Linux only; the sorter
// reaches it through JournalDirectory (platform.h).
//
// The file, all numbers little-endian:
//   header  "ORVELJ01", its length, the size of sector 0, the volume's size in sectors, the
//           partition offset in bytes, a random id of this journal, the boot sector's serial
//           number and geometry, the original sector 0, and a CRC-32 of all of it;
//   records one for each directory the run is about to write, appended and flushed to stable
//           storage before the first write to it: "ODIR", its length, its sequence number (from
//           1), the number of units and their size in sectors, the journal's id, the first
//           sector of each unit, the units' original contents, and a CRC-32 of the record;
//   end     "OEND", written when the run has come to its end, with what it came to.
// A record cut short or damaged at the very end of the file is what a power cut leaves while a
// record is appended: its directory had not been touched yet, and the record is passed over.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The fields of a boot sector that tell one FAT volume from another.
struct BootIdentity {
  bool isFat = false;  // the sector is a FAT16 or FAT32 boot sector at all
  bool isFat32 = false;
  uint32_t serial = 0;
  uint16_t bytesPerSector = 0;
  uint8_t sectorsPerCluster = 0;
  uint8_t fatCount = 0;
  uint16_t reservedSectors = 0;
  uint16_t rootEntries = 0;
  uint8_t media = 0;
  uint32_t totalSectors = 0;
  uint32_t sectorsPerFat = 0;
  uint32_t rootCluster = 0;   // FAT32
  uint16_t backupSector = 0;  // FAT32: the sector that holds the copy of the boot sector
  std::string label;          // the volume label of the boot sector, blanks at its end removed
};

// Reads the identity of a boot sector (at least 512 bytes).
BootIdentity IdentifyBootSector(const uint8_t* boot);
// True when the two name the same volume: the same kind, serial number and geometry.
bool SameVolume(const BootIdentity& a, const BootIdentity& b);
// "FAT32, 512-byte sectors, 8 sectors per cluster, 1048576 sectors (512 MiB), serial
// 1A2B-3C4D, label "MUSIC"".
std::string DescribeBootSector(const BootIdentity& identity);

// --- Writing -----------------------------------------------------------------------------------

// Creates the journal at path, which must not exist yet (O_EXCL), with its header: the size of
// the volume at devicePath (\\.\E:) in sectors, its partition offset, and its sector 0, read
// here through the volume device. The file and its folder are flushed to stable storage. From
// then on JournalDirectory appends a record for each directory, and its first call reads sector
// 0 again: it must not have changed. False with *problem, and no file left behind.
bool BeginJournal(const std::string& path, const std::u16string& devicePath,
                  uint64_t partitionOffset, std::string* problem);
// True while a journal is open for the run; the directory records appended so far.
bool JournalOpen();
uint32_t JournalRecordsWritten();
// Appends the end record (directories done and failed, and whether sector 0 was restored) and
// closes the journal. False with *problem when it cannot be written; the journal is closed all
// the same and still undoes the run.
bool EndJournal(uint32_t directoriesDone, uint32_t directoriesFailed, bool bootRestored,
                std::string* problem);

// --- Reading -----------------------------------------------------------------------------------

// One directory record: where it lies in the journal file and which sectors it covers.
struct JournalRecord {
  uint32_t sequence = 0;
  uint32_t unitSectors = 0;          // sectors of each unit
  std::vector<uint32_t> unitSector;  // first sector of each unit
  uint64_t contentsOffset = 0;       // where the units' contents begin in the file
  uint64_t contentsBytes = 0;
  uint32_t crc = 0;           // the record's CRC-32, to check the contents again when read
  uint64_t recordOffset = 0;  // where the record begins in the file
  uint32_t recordBytes = 0;
};

struct JournalContents {
  uint32_t sectorSize = 0;
  uint64_t volumeSectors = 0;
  uint64_t partitionOffset = 0;
  uint64_t id = 0;
  std::vector<uint8_t> sector0;
  BootIdentity boot;  // read from sector0
  std::vector<JournalRecord> records;
  bool ended = false;        // the end record is there: the run came to its end
  bool endRestored = false;  // the end record says sector 0 was restored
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
// Reads a record's contents from the journal at path into *contents and checks its CRC-32 again.
bool ReadRecordContents(const std::string& path, const JournalRecord& record,
                        std::vector<uint8_t>* contents, std::string* problem);
