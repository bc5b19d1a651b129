// The journal of a sorting run (see journal.h): its header, one record for each directory before
// the directory is written, the end record, and the reader that --undo and --repair-boot trust
// only when every record checks out.
#include "platform/posix/journal.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/platform.h"
#include "platform/posix/bytes.h"
#include "platform/posix/fat_listing.h"
#include "platform/posix/partitions.h"
#include "platform/posix/posix_layer.h"

namespace {

// Header fields.
constexpr char kHeaderMagic[8] = {'O', 'R', 'V', 'E', 'L', 'J', '0', '1'};
constexpr unsigned kHeaderLengthOffset = 8;      // 32-bit, the whole header with its CRC
constexpr unsigned kSectorSizeOffset = 12;       // 32-bit
constexpr unsigned kVolumeSectorsOffset = 16;    // 64-bit
constexpr unsigned kPartitionOffsetOffset = 24;  // 64-bit
constexpr unsigned kIdOffset = 32;               // 64-bit
constexpr unsigned kSerialOffset = 40;           // 32-bit
constexpr unsigned kGeometryOffset = 44;  // bytes per sector (16), sectors per cluster (8), FAT
                                          // count (8), reserved sectors (16), root entries (16),
                                          // total sectors (32), sectors per FAT (32), root
                                          // cluster (32), FAT32 (8), 3 bytes of zeros
constexpr unsigned kSector0Offset = 68;
constexpr uint32_t kMinSectorSize = 512;
constexpr uint32_t kMaxSectorSize = 4096;

// Record fields.
constexpr char kDirectoryMagic[4] = {'O', 'D', 'I', 'R'};
constexpr char kEndMagic[4] = {'O', 'E', 'N', 'D'};
constexpr unsigned kRecordLengthOffset = 4;  // 32-bit, the whole record with its CRC
constexpr unsigned kSequenceOffset = 8;      // 32-bit, from 1
constexpr unsigned kUnitsOffset = 12;        // 32-bit
constexpr unsigned kUnitSectorsOffset = 16;  // 32-bit
constexpr unsigned kRecordIdOffset = 24;     // 64-bit
constexpr unsigned kRecordHeaderBytes = 32;
constexpr unsigned kEndPayloadBytes = 12;  // done (32), failed (32), sector 0 restored (32)
constexpr unsigned kCrcBytes = 4;
// A directory holds at most 2 MiB; a record of more is not one of ours.
constexpr uint64_t kMaxRecordBytes = 4u << 20;

// The journal of the run in hand.
struct OpenJournal {
  int fd = -1;
  std::string path;
  uint32_t sectorSize = 0;
  uint64_t id = 0;
  uint32_t nextSequence = 1;
  uint64_t size = 0;              // bytes of the sound journal: the header and whole records
  bool broken = false;            // a failed append could not be taken back out of the file
  std::vector<uint8_t> sector0;   // as the header holds it
  bool sector0Confirmed = false;  // read again from the volume at the first record
  std::u16string devicePath;
};
OpenJournal journal;

std::string Errno(const char* what) { return std::string(what) + ": " + strerror(errno); }

bool WriteAll(int fd, const uint8_t* bytes, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Flushes the folder that holds path, so that the file's name in it is on stable storage too.
bool FlushFolder(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : path.substr(0, slash);
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool flushed = fsync(fd) == 0;
  close(fd);
  return flushed;
}

uint64_t NewJournalId() {
  uint64_t id = 0;
  if (getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id))
    id = static_cast<uint64_t>(time(nullptr)) << 20 ^ static_cast<uint64_t>(getpid());
  return id;
}

// Reads sector 0 of the volume at devicePath into *sector: its first 512 bytes, and, when they
// are a FAT boot sector of larger sectors, the whole sector. *volumeBytes receives the size of
// the volume.
bool ReadVolumeStart(const std::u16string& devicePath, std::vector<uint8_t>* sector,
                     uint64_t* volumeBytes, std::string* problem) {
  const DeviceHandle device = OpenDevice(devicePath.c_str());
  sector->assign(kMinSectorSize, 0);
  bool read = DeviceSize(device, volumeBytes) && SeekDevice(device, 0) &&
              ReadDevice(device, sector->data(), kMinSectorSize);
  if (read && IsFatBootSector(sector->data())) {
    const uint32_t size = Get16(sector->data() + kBootBytesPerSectorOffset);
    if (size > kMinSectorSize) {
      sector->assign(size, 0);
      read = SeekDevice(device, 0) && ReadDevice(device, sector->data(), size);
    }
  }
  if (!read)
    *problem =
        "sector 0 of the volume cannot be read (error " + std::to_string(LastErrorCode()) + ")";
  CloseDevice(device);
  return read;
}

// A record's bytes in front of its CRC: the header fields, then what the caller fills in.
std::vector<uint8_t> NewRecord(const char* magic, uint32_t length, uint32_t units,
                               uint32_t unitSectors) {
  std::vector<uint8_t> record(length, 0);
  memcpy(record.data(), magic, 4);
  Put32(record.data() + kRecordLengthOffset, length);
  Put32(record.data() + kSequenceOffset, journal.nextSequence);
  Put32(record.data() + kUnitsOffset, units);
  Put32(record.data() + kUnitSectorsOffset, unitSectors);
  Put64(record.data() + kRecordIdOffset, journal.id);
  return record;
}

// Appends a finished record (its CRC is filled in here) and flushes it to stable storage. A record
// that fails is cut off the file again, so that a record appended later (the end record) follows
// the last sound one: behind a record cut short, a sound one would make the reader refuse the
// whole journal. When it cannot be cut off, nothing more is appended.
bool AppendRecord(std::vector<uint8_t>* record, std::string* problem) {
  if (journal.broken) {
    *problem = journal.path +
               ": a record that could not be written is still in the file, and nothing more is "
               "appended behind it";
    return false;
  }
  const size_t body = record->size() - kCrcBytes;
  Put32(record->data() + body, Crc32(record->data(), body));
  if (!WriteAll(journal.fd, record->data(), record->size()) || fsync(journal.fd) != 0) {
    *problem = Errno(journal.path.c_str());
    const off_t sound = static_cast<off_t>(journal.size);
    if (ftruncate(journal.fd, sound) != 0 || lseek(journal.fd, sound, SEEK_SET) != sound)
      journal.broken = true;
    return false;
  }
  journal.size += record->size();
  ++journal.nextSequence;
  return true;
}

}  // namespace

// --- Boot sector identity --------------------------------------------------------------------

BootIdentity IdentifyBootSector(const uint8_t* boot) {
  BootIdentity id;
  id.isFat = IsFatBootSector(boot);
  if (!id.isFat) return id;
  id.bytesPerSector = Get16(boot + kBootBytesPerSectorOffset);
  id.sectorsPerCluster = boot[kBootSectorsPerClusterOffset];
  id.reservedSectors = Get16(boot + kBootReservedSectorsOffset);
  id.fatCount = boot[kBootFatCountOffset];
  id.rootEntries = Get16(boot + kBootRootEntriesOffset);
  id.media = boot[kBootMediaOffset];
  const uint16_t total16 = Get16(boot + kBootTotalSectors16Offset);
  id.totalSectors = total16 != 0 ? total16 : Get32(boot + kBootTotalSectors32Offset);
  const uint16_t fat16Size = Get16(boot + kBootFatSize16Offset);
  id.isFat32 = fat16Size == 0;
  id.sectorsPerFat = id.isFat32 ? Get32(boot + kBootFatSize32Offset) : fat16Size;
  id.rootCluster = id.isFat32 ? Get32(boot + kBootRootClusterOffset) : 0;
  id.backupSector = id.isFat32 ? Get16(boot + kBootBackupOffset) : 0;
  id.serial = Get32(boot + (id.isFat32 ? kBootSerial32Offset : kBootSerial16Offset));
  const uint8_t* label = boot + (id.isFat32 ? kBootLabel32Offset : kBootLabel16Offset);
  size_t length = kBootLabelLength;
  while (length > 0 && label[length - 1] == ' ') --length;
  id.label = OemToUtf8(reinterpret_cast<const char*>(label), length);
  return id;
}

bool SameVolume(const BootIdentity& a, const BootIdentity& b) {
  return a.isFat && b.isFat && a.isFat32 == b.isFat32 && a.serial == b.serial &&
         a.bytesPerSector == b.bytesPerSector && a.sectorsPerCluster == b.sectorsPerCluster &&
         a.fatCount == b.fatCount && a.reservedSectors == b.reservedSectors &&
         a.rootEntries == b.rootEntries && a.totalSectors == b.totalSectors &&
         a.sectorsPerFat == b.sectorsPerFat && a.rootCluster == b.rootCluster;
}

std::string DescribeBootSector(const BootIdentity& id) {
  char text[256];
  const uint64_t bytes = uint64_t{id.totalSectors} * id.bytesPerSector;
  const uint64_t mib = bytes >> 20;
  snprintf(text, sizeof text,
           "%s, %u-byte sectors, %u sector%s per cluster, %u sectors (%llu %s), serial "
           "%04X-%04X, label \"%s\"",
           id.isFat32 ? "FAT32" : "FAT16", id.bytesPerSector, id.sectorsPerCluster,
           id.sectorsPerCluster == 1 ? "" : "s", id.totalSectors,
           static_cast<unsigned long long>(mib != 0 ? mib : bytes >> 10), mib != 0 ? "MiB" : "KiB",
           id.serial >> 16, id.serial & 0xFFFF, id.label.c_str());
  return text;
}

// --- Writing ---------------------------------------------------------------------------------

bool BeginJournal(const std::string& path, const std::u16string& devicePath,
                  uint64_t partitionOffset, std::string* problem) {
  std::vector<uint8_t> sector0;
  uint64_t volumeBytes = 0;
  if (!ReadVolumeStart(devicePath, &sector0, &volumeBytes, problem)) return false;
  const uint32_t sectorSize = static_cast<uint32_t>(sector0.size());
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    *problem = Errno(path.c_str());
    return false;
  }
  const uint32_t headerBytes = kSector0Offset + sectorSize + kCrcBytes;
  std::vector<uint8_t> header(headerBytes, 0);
  uint8_t* h = header.data();
  memcpy(h, kHeaderMagic, sizeof kHeaderMagic);
  Put32(h + kHeaderLengthOffset, headerBytes);
  Put32(h + kSectorSizeOffset, sectorSize);
  Put64(h + kVolumeSectorsOffset, volumeBytes / sectorSize);
  Put64(h + kPartitionOffsetOffset, partitionOffset);
  const uint64_t id = NewJournalId();
  Put64(h + kIdOffset, id);
  const BootIdentity boot = IdentifyBootSector(sector0.data());
  Put32(h + kSerialOffset, boot.serial);
  uint8_t* g = h + kGeometryOffset;
  Put16(g, boot.bytesPerSector);
  g[2] = boot.sectorsPerCluster;
  g[3] = boot.fatCount;
  Put16(g + 4, boot.reservedSectors);
  Put16(g + 6, boot.rootEntries);
  Put32(g + 8, boot.totalSectors);
  Put32(g + 12, boot.sectorsPerFat);
  Put32(g + 16, boot.rootCluster);
  g[20] = boot.isFat32 ? 1 : 0;
  memcpy(h + kSector0Offset, sector0.data(), sectorSize);
  Put32(h + headerBytes - kCrcBytes, Crc32(h, headerBytes - kCrcBytes));
  if (!WriteAll(fd, h, headerBytes) || fsync(fd) != 0 || !FlushFolder(path)) {
    *problem = Errno(path.c_str());
    close(fd);
    unlink(path.c_str());
    return false;
  }
  journal = OpenJournal{};
  journal.fd = fd;
  journal.path = path;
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
  std::vector<uint8_t> record =
      NewRecord(kEndMagic, kRecordHeaderBytes + kEndPayloadBytes + kCrcBytes, 0, 0);
  Put32(record.data() + kRecordHeaderBytes, directoriesDone);
  Put32(record.data() + kRecordHeaderBytes + 4, directoriesFailed);
  Put32(record.data() + kRecordHeaderBytes + 8, bootRestored ? 1 : 0);
  const bool written = AppendRecord(&record, problem);
  close(journal.fd);
  journal.fd = -1;
  return written;
}

const char* JournalDirectory(const int32_t* unitSector, uint32_t units, uint32_t unitSectors,
                             uint32_t sectorSize, const uint8_t* contents) {
  static std::string problem;
  if (journal.fd < 0) return nullptr;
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
  const uint64_t length = kRecordHeaderBytes + uint64_t{units} * 4 + contentBytes + kCrcBytes;
  if (units == 0 || length > kMaxRecordBytes) {
    problem =
        "a directory of " + std::to_string(contentBytes) + " bytes is more than a record holds";
    return problem.c_str();
  }
  std::vector<uint8_t> record =
      NewRecord(kDirectoryMagic, static_cast<uint32_t>(length), units, unitSectors);
  uint8_t* at = record.data() + kRecordHeaderBytes;
  for (uint32_t i = 0; i < units; ++i, at += 4) Put32(at, static_cast<uint32_t>(unitSector[i]));
  memcpy(at, contents, contentBytes);
  if (!AppendRecord(&record, &problem)) return problem.c_str();
  return nullptr;
}

// --- Reading ---------------------------------------------------------------------------------

namespace {

// Reads the record at offset of the file (size bytes in all) and checks it whole: its header
// fields against the journal, its length against the file and its CRC-32. Gives the reason it is
// not sound, or "" when it is; *record and *isEnd describe it then. *misplaced tells a whole
// record of this journal that stands out of its sequence: no power cut leaves one.
std::string CheckRecord(int fd, uint64_t offset, uint64_t fileSize, const JournalContents& j,
                        uint32_t expectedSequence, JournalRecord* record, bool* isEnd,
                        uint8_t* endPayload, bool* misplaced) {
  *misplaced = false;
  if (fileSize - offset < kRecordHeaderBytes + kCrcBytes) return "it is cut short";
  uint8_t head[kRecordHeaderBytes];
  if (!ReadAt(fd, offset, head, sizeof head)) return "it cannot be read";
  const bool dir = memcmp(head, kDirectoryMagic, 4) == 0;
  const bool end = memcmp(head, kEndMagic, 4) == 0;
  if (!dir && !end) return "it does not begin as a record does";
  const uint32_t length = Get32(head + kRecordLengthOffset);
  const uint32_t units = Get32(head + kUnitsOffset);
  const uint32_t unitSectors = Get32(head + kUnitSectorsOffset);
  uint64_t expected = kRecordHeaderBytes + kEndPayloadBytes + kCrcBytes;
  if (dir)
    expected = kRecordHeaderBytes + uint64_t{units} * 4 +
               uint64_t{units} * unitSectors * j.sectorSize + kCrcBytes;
  if (length != expected || length > kMaxRecordBytes || (dir && (units == 0 || unitSectors == 0)))
    return "its length is not that of its contents";
  if (length > fileSize - offset) return "it is cut short";
  // The CRC-32 over everything in front of it, read in pieces.
  uint32_t crc = 0;
  std::vector<uint8_t> piece(64 * 1024);
  uint64_t done = 0;
  const uint64_t body = length - kCrcBytes;
  while (done < body) {
    const size_t n = static_cast<size_t>(body - done < piece.size() ? body - done : piece.size());
    if (!ReadAt(fd, offset + done, piece.data(), n)) return "it cannot be read";
    crc = Crc32Update(crc, piece.data(), n);
    done += n;
  }
  uint8_t stored[kCrcBytes];
  if (!ReadAt(fd, offset + body, stored, kCrcBytes)) return "it cannot be read";
  if (Get32(stored) != crc) return "it fails its CRC-32 check";
  if (Get64(head + kRecordIdOffset) != j.id) return "it belongs to another journal";
  if (Get32(head + kSequenceOffset) != expectedSequence) {
    *misplaced = true;
    return "it is record " + std::to_string(Get32(head + kSequenceOffset)) + " where record " +
           std::to_string(expectedSequence) + " belongs";
  }
  *isEnd = end;
  record->sequence = expectedSequence;
  record->recordOffset = offset;
  record->recordBytes = length;
  record->crc = crc;
  if (end) {
    if (!ReadAt(fd, offset + kRecordHeaderBytes, endPayload, kEndPayloadBytes))
      return "it cannot be read";
    return "";
  }
  record->unitSectors = unitSectors;
  record->unitSector.assign(units, 0);
  std::vector<uint8_t> list(uint64_t{units} * 4);
  if (!ReadAt(fd, offset + kRecordHeaderBytes, list.data(), list.size()))
    return "it cannot be read";
  for (uint32_t i = 0; i < units; ++i) record->unitSector[i] = Get32(list.data() + 4 * i);
  record->contentsOffset = offset + kRecordHeaderBytes + list.size();
  record->contentsBytes = uint64_t{units} * unitSectors * j.sectorSize;
  return "";
}

// Whether a sound record of this journal begins anywhere behind offset: the test that tells a
// record damaged in the middle of the journal from the last one, which a power cut cut short.
bool SoundRecordBehind(int fd, uint64_t offset, uint64_t fileSize, const JournalContents& j,
                       uint32_t sequence) {
  std::vector<uint8_t> block(1 << 20);
  for (uint64_t from = offset + 1; from + 4 <= fileSize;) {
    const size_t n =
        static_cast<size_t>(fileSize - from < block.size() ? fileSize - from : block.size());
    if (!ReadAt(fd, from, block.data(), n)) return true;  // unreadable: assume the worst
    for (size_t i = 0; i + 4 <= n; ++i) {
      if (memcmp(block.data() + i, kDirectoryMagic, 4) != 0 &&
          memcmp(block.data() + i, kEndMagic, 4) != 0)
        continue;
      const uint64_t at = from + i;
      uint8_t head[kRecordHeaderBytes];
      if (fileSize - at < sizeof head || !ReadAt(fd, at, head, sizeof head)) continue;
      if (Get64(head + kRecordIdOffset) != j.id) continue;
      const uint32_t seq = Get32(head + kSequenceOffset);
      if (seq < sequence) continue;
      JournalRecord record;
      bool isEnd = false;
      bool misplaced = false;
      uint8_t payload[kEndPayloadBytes];
      if (CheckRecord(fd, at, fileSize, j, seq, &record, &isEnd, payload, &misplaced).empty())
        return true;
    }
    if (n < 4) break;
    from += n - 3;  // a magic may straddle two blocks
  }
  return false;
}

}  // namespace

bool ReadJournal(const std::string& path, JournalContents* j, std::string* problem) {
  *j = JournalContents{};
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *problem = Errno(path.c_str());
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *problem = path + " is not a journal file";
    close(fd);
    return false;
  }
  const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
  auto refuse = [&](const std::string& why) {
    *problem = path + ": " + why;
    close(fd);
    return false;
  };

  uint8_t start[kSector0Offset];
  if (fileSize < sizeof start || !ReadAt(fd, 0, start, sizeof start))
    return refuse("the journal's header is cut short");
  if (memcmp(start, kHeaderMagic, sizeof kHeaderMagic) != 0)
    return refuse("this is not a journal of orvel-sort");
  const uint32_t sectorSize = Get32(start + kSectorSizeOffset);
  const uint32_t headerBytes = Get32(start + kHeaderLengthOffset);
  if (sectorSize < kMinSectorSize || sectorSize > kMaxSectorSize ||
      (sectorSize & (sectorSize - 1)) != 0 ||
      headerBytes != kSector0Offset + sectorSize + kCrcBytes)
    return refuse("the journal's header is damaged");
  if (fileSize < headerBytes) return refuse("the journal's header is cut short");
  std::vector<uint8_t> header(headerBytes);
  if (!ReadAt(fd, 0, header.data(), headerBytes)) return refuse("the header cannot be read");
  if (Crc32(header.data(), headerBytes - kCrcBytes) !=
      Get32(header.data() + headerBytes - kCrcBytes))
    return refuse("the journal's header fails its CRC-32 check");
  j->sectorSize = sectorSize;
  j->volumeSectors = Get64(header.data() + kVolumeSectorsOffset);
  j->partitionOffset = Get64(header.data() + kPartitionOffsetOffset);
  j->id = Get64(header.data() + kIdOffset);
  j->sector0.assign(header.begin() + kSector0Offset, header.begin() + kSector0Offset + sectorSize);
  j->boot = IdentifyBootSector(j->sector0.data());

  uint64_t offset = headerBytes;
  uint32_t sequence = 1;
  while (offset < fileSize) {
    if (j->ended) return refuse("the journal goes on behind its end record");
    JournalRecord record;
    bool isEnd = false;
    bool misplaced = false;
    uint8_t payload[kEndPayloadBytes];
    const std::string why =
        CheckRecord(fd, offset, fileSize, *j, sequence, &record, &isEnd, payload, &misplaced);
    if (misplaced)
      return refuse("record " + std::to_string(sequence) + " (at byte " + std::to_string(offset) +
                    ") is out of place: " + why + ", so a record is missing or repeated");
    if (!why.empty()) {
      if (SoundRecordBehind(fd, offset, fileSize, *j, sequence))
        return refuse("record " + std::to_string(sequence) + " (at byte " + std::to_string(offset) +
                      ") is damaged: " + why + ", and sound records follow it");
      j->tailDamaged = true;
      j->tailOffset = offset;
      break;
    }
    if (isEnd) {
      j->ended = true;
      j->endDone = Get32(payload);
      j->endFailed = Get32(payload + 4);
      j->endRestored = Get32(payload + 8) != 0;
    } else {
      for (uint32_t first : record.unitSector)
        if (first == 0 || first + uint64_t{record.unitSectors} > j->volumeSectors)
          return refuse("record " + std::to_string(sequence) + " names sectors outside the volume");
      j->records.push_back(record);
    }
    offset += record.recordBytes;
    ++sequence;
  }
  close(fd);
  return true;
}

bool ReadRecordContents(const std::string& path, const JournalRecord& record,
                        std::vector<uint8_t>* contents, std::string* problem) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *problem = Errno(path.c_str());
    return false;
  }
  std::vector<uint8_t> bytes(record.recordBytes);
  const bool read = ReadAt(fd, record.recordOffset, bytes.data(), bytes.size());
  close(fd);
  if (!read || Crc32(bytes.data(), bytes.size() - kCrcBytes) != record.crc ||
      Get32(bytes.data() + bytes.size() - kCrcBytes) != record.crc) {
    *problem = path + ": record " + std::to_string(record.sequence) +
               " has changed since the journal was checked";
    return false;
  }
  const uint64_t from = record.contentsOffset - record.recordOffset;
  contents->assign(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                   bytes.begin() + static_cast<std::ptrdiff_t>(from + record.contentsBytes));
  return true;
}
