// The journal file as its reader takes it: journals written by the real writer over a volume made
// by mkfs.fat (registered as drive E:), with made-up directory records, then cut short, damaged or
// added to as a power cut, a failing disk or a careless copy would, and read with ReadJournal.
// A journal is trusted whole or not at all; the one exception is a last record cut short or
// damaged, which a power cut leaves while the record is appended, before its directory is
// touched.
#include "ondisk/journal_format.h"

#include <signal.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "linux/disk/partitions.h"
#include "linux/journal/journal.h"
#include "ondisk/boot_sector.h"
#include "ondisk/crc64.h"
#include "platform/platform.h"
#include "platform/posix/posix_layer.h"
#include "support/support.h"

namespace {

const char16_t kDrive[] = u"\\\\.\\E:";
constexpr uint32_t kSectorSize = 512;

// A directory as a run would hand it to the journal: the first sector of each unit, the sectors
// of a unit, and a seed for its made-up contents.
struct MadeUpDirectory {
  std::vector<int64_t> units;
  uint32_t unitSectors;
  uint8_t seed;
};

// A sub-directory of two clusters, the root region of FAT16, and a small directory near the end
// of the volume; the last is the smallest, so that cutting it at every byte stays quick.
const MadeUpDirectory kDirectories[] = {
    {{2000, 2008}, 4, 0x11},
    {{300}, 32, 0x22},
    {{39990, 39996}, 2, 0x33},
};
constexpr size_t kCount = sizeof kDirectories / sizeof kDirectories[0];

std::vector<uint8_t> Contents(const MadeUpDirectory& d, uint8_t step = 7) {
  std::vector<uint8_t> bytes(d.units.size() * d.unitSectors * kSectorSize);
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<uint8_t>(d.seed + i * step + (i >> 9));
  return bytes;
}
// What the run writes over the contents.
std::vector<uint8_t> Written(const MadeUpDirectory& d) { return Contents(d, 11); }

std::vector<uint8_t> Slice(const std::vector<uint8_t>& bytes, uint64_t from, uint64_t to) {
  return std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                              bytes.begin() + static_cast<std::ptrdiff_t>(to));
}

std::vector<uint8_t> Joined(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> all;
  for (const std::vector<uint8_t>& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Where the parts of a journal of kDirectories lie, from the reader of the sound journal.
struct Layout {
  uint64_t headerBytes = 0;
  std::vector<uint64_t> recordOffset;  // the directory records, then the end record
  std::vector<uint64_t> recordEnd;
};

class JournalFormat : public VolumeTest {
 protected:
  void SetUp() override {
    VolumeTest::SetUp();
    image = dir + "/volume.img";
    MakeVolume(image, kFat16);
    RegisterVolume(u'E', image);
    volumeSectors = ReadBytes(image).size() / kSectorSize;
    damaged = dir + "/read.journal";
  }
  void TearDown() override {
    std::string ignored;
    if (JournalOpen()) EndJournal(0, 0, false, &ignored);
    VolumeTest::TearDown();
  }

  // Writes a journal of the directories through the real writer, ended as a run ends with what
  // it came to; gives the journal's bytes.
  std::vector<uint8_t> Write(const std::string& name,
                             const std::vector<MadeUpDirectory>& directories, uint32_t done = 3,
                             uint32_t failed = 0, bool restored = true,
                             uint64_t partitionOffset = 0) {
    const std::string path = dir + "/" + name;
    std::string problem;
    EXPECT_TRUE(CreateJournal(path, kDrive, partitionOffset, &problem)) << problem;
    for (const MadeUpDirectory& d : directories) {
      const std::vector<uint8_t> contents = Contents(d);
      const std::vector<uint8_t> written = Written(d);
      const char* refused =
          JournalDirectory(d.units.data(), static_cast<uint32_t>(d.units.size()), d.unitSectors,
                           kSectorSize, contents.data(), written.data());
      EXPECT_EQ(refused, nullptr) << refused;
    }
    EXPECT_TRUE(EndJournal(done, failed, restored, &problem)) << problem;
    return ReadBytes(path);
  }
  std::vector<uint8_t> WriteAll(const std::string& name) {
    return Write(name, {kDirectories, kDirectories + kCount});
  }

  // Reads bytes as a journal file; false with *problem when the reader refuses them.
  bool Read(const std::vector<uint8_t>& bytes, JournalContents* journal, std::string* problem) {
    WriteBytes(damaged, bytes);
    problem->clear();
    return ReadJournal(damaged, journal, problem);
  }

  Layout LayoutOf(const std::vector<uint8_t>& sound) {
    JournalContents journal;
    std::string problem;
    Layout layout;
    EXPECT_TRUE(Read(sound, &journal, &problem)) << problem;
    EXPECT_EQ(journal.records.size(), kCount);
    if (journal.records.size() != kCount) return layout;
    layout.headerBytes = journal.records[0].recordOffset;
    for (const JournalRecord& r : journal.records) {
      layout.recordOffset.push_back(r.recordOffset);
      layout.recordEnd.push_back(r.recordOffset + r.recordBytes);
    }
    layout.recordOffset.push_back(layout.recordEnd.back());  // the end record
    layout.recordEnd.push_back(sound.size());
    return layout;
  }

  // The records of journal are the first `count` of kDirectories, and their contents read back.
  void ExpectDirectories(const JournalContents& journal, size_t count) {
    ASSERT_EQ(journal.records.size(), count);
    for (size_t i = 0; i < count; ++i) {
      const JournalRecord& r = journal.records[i];
      const MadeUpDirectory& d = kDirectories[i];
      EXPECT_EQ(r.sequence, i + 1);
      EXPECT_EQ(r.unitSectors, d.unitSectors);
      EXPECT_EQ(r.unitSector, std::vector<uint32_t>(d.units.begin(), d.units.end()));
      // The CRC-64 of what the run writes, sector by sector.
      const std::vector<uint8_t> written = Written(d);
      std::vector<uint64_t> checks;
      for (size_t at = 0; at < written.size(); at += kSectorSize)
        checks.push_back(Crc64(written.data() + at, kSectorSize));
      EXPECT_EQ(r.written, checks) << "the check values of record " << i + 1;
      std::vector<uint8_t> contents;
      std::string problem;
      EXPECT_TRUE(ReadRecordContents(damaged, r, &contents, &problem)) << problem;
      EXPECT_TRUE(contents == Contents(d)) << "the contents of record " << i + 1;
    }
  }

  std::string image;
  std::string damaged;  // the file that Read writes and reads
  uint64_t volumeSectors = 0;
};

TEST_F(JournalFormat, ReadsBackWhatTheWriterWrote) {
  const std::vector<uint8_t> bytes =
      Write("sound.journal", {kDirectories, kDirectories + kCount}, 2, 1, false, 1048576);
  JournalContents journal;
  std::string problem;
  ASSERT_TRUE(Read(bytes, &journal, &problem)) << problem;
  const std::vector<uint8_t> volume = ReadBytes(image);
  EXPECT_EQ(journal.version, kJournalVersion);
  EXPECT_EQ(journal.sectorSize, kSectorSize);
  EXPECT_EQ(journal.volumeSectors, volumeSectors);
  EXPECT_EQ(journal.partitionOffset, 1048576u);
  EXPECT_TRUE(journal.sector0 == Slice(volume, 0, kSectorSize));
  const BootSector boot = ClassifyBootSector(volume.data());
  EXPECT_TRUE(journal.boot.IsFat());
  EXPECT_TRUE(SameVolume(journal.boot, boot));
  EXPECT_EQ(journal.boot.serial, boot.serial);
  EXPECT_TRUE(journal.ended);
  EXPECT_EQ(journal.endDone, 2u);
  EXPECT_EQ(journal.endFailed, 1u);
  EXPECT_FALSE(journal.endRestored);
  EXPECT_FALSE(journal.tailDamaged);
  ExpectDirectories(journal, kCount);

  // Two journals of one volume are told apart by their ids.
  JournalContents other;
  ASSERT_TRUE(Read(WriteAll("other.journal"), &other, &problem)) << problem;
  EXPECT_NE(other.id, journal.id);
  EXPECT_TRUE(other.endRestored);
}

// A record that changes in the file after the journal was checked is not handed out.
TEST_F(JournalFormat, RecordChangedAfterTheCheckIsRefused) {
  const std::vector<uint8_t> bytes = WriteAll("sound.journal");
  JournalContents journal;
  std::string problem;
  ASSERT_TRUE(Read(bytes, &journal, &problem)) << problem;
  std::vector<uint8_t> changed = bytes;
  changed[journal.records[1].contentsOffset + 100] ^= 0x01;
  WriteBytes(damaged, changed);
  std::vector<uint8_t> contents;
  EXPECT_FALSE(ReadRecordContents(damaged, journal.records[1], &contents, &problem));
  EXPECT_NE(problem.find("has changed since the journal was checked"), std::string::npos)
      << problem;
  std::string fine;
  EXPECT_TRUE(ReadRecordContents(damaged, journal.records[0], &contents, &fine)) << fine;
}

// A journal cut at every byte inside its last record, as a power cut leaves it while that record
// is appended: the record is passed over (tailDamaged, at its offset), and every record before it
// is read as written. Cut at the record's start or end, the journal is simply shorter or whole.
// The last record is the end record of a run that came to its end, or the last directory's record
// of a run that was killed before its end.
TEST_F(JournalFormat, CutInsideTheLastRecordPassesOverItAlone) {
  const std::vector<uint8_t> sound = WriteAll("sound.journal");
  const Layout layout = LayoutOf(sound);
  ASSERT_EQ(layout.recordOffset.size(), kCount + 1);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;  // the journal up to the end of its last record
    size_t last;                 // which record is the last (index in the layout)
  };
  const Case cases[] = {
      {"the end record", sound, kCount},
      {"the last directory's record, with no end record behind it",
       Slice(sound, 0, layout.recordEnd[kCount - 1]), kCount - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t start = layout.recordOffset[c.last];
    const uint64_t end = layout.recordEnd[c.last];
    for (uint64_t cut = start; cut <= end; ++cut) {
      JournalContents journal;
      std::string problem;
      ASSERT_TRUE(Read(Slice(c.bytes, 0, cut), &journal, &problem))
          << "cut at byte " << cut << ": " << problem;
      const bool inside = cut != start && cut != end;
      ASSERT_EQ(journal.tailDamaged, inside) << "cut at byte " << cut;
      if (inside) {
        ASSERT_EQ(journal.tailOffset, start) << "cut at byte " << cut;
      }
      const bool wholeEnd = c.last == kCount && cut == end;
      ASSERT_EQ(journal.ended, wholeEnd) << "cut at byte " << cut;
      const size_t directories = c.last == kCount || cut == end ? kCount : kCount - 1;
      ASSERT_EQ(journal.records.size(), directories) << "cut at byte " << cut;
      for (size_t i = 0; i < directories; ++i)
        ASSERT_EQ(journal.records[i].recordOffset, layout.recordOffset[i]) << "cut at " << cut;
    }
    // The records before the cut read back as written.
    JournalContents journal;
    std::string problem;
    ASSERT_TRUE(Read(Slice(c.bytes, 0, start + 1), &journal, &problem)) << problem;
    ExpectDirectories(journal, c.last == kCount ? kCount : kCount - 1);
  }
}

// A header cut short is no journal: at every length from nothing to one byte short of it.
TEST_F(JournalFormat, CutInsideTheHeaderIsRefused) {
  const std::vector<uint8_t> sound = WriteAll("sound.journal");
  const Layout layout = LayoutOf(sound);
  ASSERT_GT(layout.headerBytes, kSectorSize);
  for (uint64_t cut = 0; cut < layout.headerBytes; ++cut) {
    JournalContents journal;
    std::string problem;
    EXPECT_FALSE(Read(Slice(sound, 0, cut), &journal, &problem)) << "cut at byte " << cut;
    EXPECT_FALSE(problem.empty());
  }
  JournalContents journal;
  std::string problem;
  EXPECT_TRUE(Read(Slice(sound, 0, layout.headerBytes), &journal, &problem)) << problem;
  EXPECT_TRUE(journal.records.empty());
}

// One flipped bit in the header or in a record that has sound records behind it refuses the
// whole journal: in each field of the header and of a directory record, in its unit list, in its
// contents and in its CRC-32.
struct Flip {
  const char* name;
  int part;        // -1: the journal's header; else the record (0: the first directory's)
  int64_t offset;  // from the start of the part, or from its end when negative
};
const Flip kFlips[] = {
    {"header magic", -1, 0},
    {"header length", -1, kJournalHeaderLengthOffset},
    {"header sector size", -1, kJournalSectorSizeOffset + 1},
    {"header volume size", -1, kJournalVolumeSectorsOffset},
    {"header partition offset", -1, kJournalPartitionOffsetOffset},
    {"header id", -1, kJournalIdOffset},
    {"header serial number", -1, kJournalIdentityOffset},
    {"header geometry", -1, kJournalIdentityOffset + 4},
    {"header's sector 0, its sector size", -1, kJournalSector0Offset + kBootBytesPerSectorOffset},
    {"header's sector 0, its signature", -1, kJournalSector0Offset + 510},
    {"header CRC-32", -1, -1},
    {"record magic", 0, 0},
    {"record length", 0, kJournalRecordLengthOffset},
    {"record length, high byte", 0, kJournalRecordLengthOffset + 3},
    {"record sequence", 0, kJournalSequenceOffset},
    {"record unit count", 0, kJournalUnitsOffset},
    {"record unit sectors", 0, kJournalUnitSectorsOffset},
    {"record's unused bytes", 0, kJournalRecordZeroOffset},
    {"record's journal id", 0, kJournalRecordIdOffset},
    {"first unit's sector", 0, kJournalRecordHeaderBytes},
    {"second unit's sector", 0, kJournalRecordHeaderBytes + kJournalUnitSectorBytes},
    {"first check value of what the run writes", 0, 40},
    {"last check value of what the run writes", 0, 40 + 8 * 8 - 1},
    {"first byte of the contents", 0, 40 + 8 * 8},
    {"contents, second unit", 0, 40 + 8 * 8 + 4 * 512 + 17},
    {"last byte of the contents", 0, -5},
    {"record CRC-32, low byte", 0, -4},
    {"record CRC-32, high byte", 0, -1},
    {"middle record's magic", 1, 0},
    {"middle record's contents", 1, 5000},
    {"last directory's contents, the end record behind it", 2, 100},
};

TEST_F(JournalFormat, FlippedBitBeforeSoundRecordsIsRefused) {
  const std::vector<uint8_t> sound = WriteAll("sound.journal");
  const Layout layout = LayoutOf(sound);
  ASSERT_EQ(layout.recordOffset.size(), kCount + 1);
  for (const Flip& f : kFlips) {
    const uint64_t start = f.part < 0 ? 0 : layout.recordOffset[static_cast<size_t>(f.part)];
    const uint64_t end =
        f.part < 0 ? layout.headerBytes : layout.recordEnd[static_cast<size_t>(f.part)];
    const uint64_t at = f.offset >= 0 ? start + static_cast<uint64_t>(f.offset)
                                      : end - static_cast<uint64_t>(-f.offset);
    ASSERT_LT(at, end) << f.name;
    for (uint8_t bit : {uint8_t{0x01}, uint8_t{0x80}}) {
      std::vector<uint8_t> bytes = sound;
      bytes[at] ^= bit;
      JournalContents journal;
      std::string problem;
      EXPECT_FALSE(Read(bytes, &journal, &problem))
          << f.name << " (byte " << at << ", bit " << int{bit} << ") was not noticed";
      EXPECT_FALSE(problem.empty());
    }
  }
}

// A whole record of another journal (of the same volume, with the same layout) where this
// journal's records stand is refused: it cannot be a record of this run. At the very end of a
// journal without its end record it is passed over as the damaged last record: a power cut can
// leave old blocks of a deleted journal in the space that the file had just been given, and no
// directory was touched behind this run's last sound record, since each record is on stable
// storage before its directory is written. Behind the end record nothing belongs at all.
TEST_F(JournalFormat, RecordOfAnotherJournal) {
  const std::vector<uint8_t> sound = WriteAll("sound.journal");
  const std::vector<uint8_t> other = WriteAll("other.journal");
  const Layout layout = LayoutOf(sound);
  ASSERT_EQ(layout.recordOffset.size(), kCount + 1);
  ASSERT_EQ(other.size(), sound.size());
  auto record = [&](const std::vector<uint8_t>& bytes, size_t i) {
    return Slice(bytes, layout.recordOffset[i], layout.recordEnd[i]);
  };
  const std::vector<uint8_t> head = Slice(sound, 0, layout.recordOffset[0]);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool read;  // passed over as the damaged last record
  };
  const Case cases[] = {
      {"in place of the second record",
       Joined({head, record(sound, 0), record(other, 1), record(sound, 2), record(sound, 3)}),
       false},
      {"between the first and second record",
       Joined({head, record(sound, 0), record(other, 1), record(sound, 1), record(sound, 2)}),
       false},
      {"its end record in place of this one's",
       Joined({head, record(sound, 0), record(sound, 1), record(sound, 2), record(other, 3)}),
       true},
      {"a directory record of it at the end of a journal without its end record",
       Joined({head, record(sound, 0), record(sound, 1), record(sound, 2), record(other, 2)}),
       true},
      {"behind the end record", Joined({sound, record(other, 3)}), false},
  };
  for (const Case& c : cases) {
    JournalContents journal;
    std::string problem;
    EXPECT_EQ(Read(c.bytes, &journal, &problem), c.read) << c.name << ": " << problem;
    if (!c.read) {
      EXPECT_FALSE(problem.empty()) << c.name;
      continue;
    }
    EXPECT_TRUE(journal.tailDamaged) << c.name;
    EXPECT_FALSE(journal.ended) << c.name;
    ExpectDirectories(journal, kCount);
  }
}

// A sound record of this very journal out of its place is no power cut's doing: a record missing
// or repeated refuses the journal, wherever it stands, for an undo without that record would not
// give back the volume as it was.
TEST_F(JournalFormat, RecordOutOfSequenceIsRefused) {
  const std::vector<uint8_t> sound = WriteAll("sound.journal");
  const Layout layout = LayoutOf(sound);
  ASSERT_EQ(layout.recordOffset.size(), kCount + 1);
  auto record = [&](size_t i) { return Slice(sound, layout.recordOffset[i], layout.recordEnd[i]); };
  const std::vector<uint8_t> head = Slice(sound, 0, layout.recordOffset[0]);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"the second record left out, the end record behind",
       Joined({head, record(0), record(2), record(3)})},
      {"the second record left out, no end record", Joined({head, record(0), record(2)})},
      {"the last record left out before the end record",
       Joined({head, record(0), record(1), record(3)})},
      {"the second and third swapped", Joined({head, record(0), record(2), record(1)})},
      {"the first repeated at the end", Joined({head, record(0), record(1), record(2), record(0)})},
      {"the last repeated", Joined({head, record(0), record(1), record(2), record(2)})},
  };
  for (const Case& c : cases) {
    JournalContents journal;
    std::string problem;
    EXPECT_FALSE(Read(c.bytes, &journal, &problem))
        << c.name << ": read with " << journal.records.size() << " records";
  }
}

// The end record is the last thing a run writes: anything behind it refuses the journal.
TEST_F(JournalFormat, BytesBehindTheEndRecordAreRefused) {
  const std::vector<uint8_t> sound = WriteAll("sound.journal");
  const Layout layout = LayoutOf(sound);
  ASSERT_EQ(layout.recordOffset.size(), kCount + 1);
  struct Case {
    const char* name;
    std::vector<uint8_t> tail;
  };
  const Case cases[] = {
      {"one zero byte", std::vector<uint8_t>(1, 0)},
      {"a block of zeros", std::vector<uint8_t>(4096, 0)},
      {"a record's magic", {'O', 'D', 'I', 'R'}},
      {"the end record again", Slice(sound, layout.recordOffset[kCount], sound.size())},
      {"the first record again", Slice(sound, layout.recordOffset[0], layout.recordEnd[0])},
  };
  for (const Case& c : cases) {
    JournalContents journal;
    std::string problem;
    EXPECT_FALSE(Read(Joined({sound, c.tail}), &journal, &problem)) << c.name;
    EXPECT_NE(problem.find("behind its end record"), std::string::npos)
        << c.name << ": " << problem;
  }
}

// A sound record that names sector 0 (which only the header holds) or sectors past the end of
// the volume is refused, so that an undo never writes there; a unit that ends on the last sector
// is the volume's own.
TEST_F(JournalFormat, RecordNamingSectorsOutsideTheVolumeIsRefused) {
  const int64_t last = static_cast<int64_t>(volumeSectors - 1);
  struct Case {
    const char* name;
    MadeUpDirectory directory;
    bool read;
  };
  const Case cases[] = {
      {"sector 0", {{0}, 1, 0x44}, false},
      {"sector 0 as a second unit", {{2000, 0}, 1, 0x44}, false},
      {"a unit over the last sector", {{last}, 2, 0x44}, false},
      {"the first sector past the end", {{last + 1}, 1, 0x44}, false},
      {"the largest sector number", {{-1}, 1, 0x44}, false},
      {"a unit that ends on the last sector", {{last - 1}, 2, 0x44}, true},
  };
  for (const Case& c : cases) {
    const std::string name = std::string("outside-") + std::to_string(&c - cases) + ".journal";
    const std::vector<uint8_t> bytes = Write(name, {kDirectories[0], c.directory});
    JournalContents journal;
    std::string problem;
    EXPECT_EQ(Read(bytes, &journal, &problem), c.read) << c.name << ": " << problem;
    if (!c.read) {
      EXPECT_NE(problem.find("names sectors outside the volume"), std::string::npos)
          << c.name << ": " << problem;
    }
  }
}

// A journal write that fails halfway through a record (here the file size limit cuts the write
// short) stops the run before the directory is touched; the end record that the run's end then
// appends must leave a journal that still undoes what the run wrote before.
TEST_F(JournalFormat, RecordCutShortByAWriteErrorLeavesAJournalThatReads) {
  const std::string path = dir + "/failing.journal";
  std::string problem;
  ASSERT_TRUE(CreateJournal(path, kDrive, 0, &problem)) << problem;
  const std::vector<uint8_t> first = Contents(kDirectories[0]);
  const std::vector<uint8_t> firstWritten = Written(kDirectories[0]);
  ASSERT_EQ(JournalDirectory(kDirectories[0].units.data(), 2, kDirectories[0].unitSectors,
                             kSectorSize, first.data(), firstWritten.data()),
            nullptr);
  const uint64_t size = ReadBytes(path).size();

  rlimit was{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &was), 0);
  rlimit limited = was;
  limited.rlim_cur = size + 100;  // the next record stops after 100 bytes
  const sighandler_t handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  const std::vector<uint8_t> second = Contents(kDirectories[1]);
  const std::vector<uint8_t> secondWritten = Written(kDirectories[1]);
  const char* refused =
      JournalDirectory(kDirectories[1].units.data(), 1, kDirectories[1].unitSectors, kSectorSize,
                       second.data(), secondWritten.data());
  setrlimit(RLIMIT_FSIZE, &was);
  signal(SIGXFSZ, handler);
  ASSERT_NE(refused, nullptr) << "the write was not cut short";
  EndJournal(1, 1, true, &problem);

  damaged = path;
  JournalContents journal;
  ASSERT_TRUE(ReadJournal(path, &journal, &problem)) << problem;
  ExpectDirectories(journal, 1);
  EXPECT_FALSE(journal.tailDamaged);
  EXPECT_TRUE(journal.ended);
  EXPECT_EQ(journal.endFailed, 1u);
}

}  // namespace
