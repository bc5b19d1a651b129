// Whole disks in the POSIX layer: the partition tables that sfdisk makes, read and checked (and
// the hostile ones refused, by the reader and by the program), and the volume device and the
// listing stand-in working inside a partition.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "e2e/program_run.h"
#include "linux/disk/partitions.h"
#include "ondisk/crc32.h"
#include "platform/platform.h"
#include "platform/posix/faults.h"
#include "platform/posix/posix_layer.h"
#include "support/support.h"

namespace {

// Builds disk images with sfdisk and mkfs.fat and compares what the partition reader reports with
// tables of expected results. The hostile cases first read the sound image, then damage its bytes
// in memory, write them back, and expect the same refusal sentence from the reader and from the
// program in three modes. GPT damage that should get past the checksums is mended with the tests'
// own CRC-32, so the check under test is the one that fails. The last two tests register a byte
// range of an image as drive E: and go through the device and listing calls.
constexpr int kDiskMiB = 64;
// One MiB is 2048 sectors of 512 bytes, so the disk has 131072 sectors, the number that the
// expected refusals quote.
constexpr uint64_t kDiskSectors = kDiskMiB * 2048;
// Two partitions, as the tables below place them.
constexpr uint64_t kFirstStart = 2048;
constexpr uint64_t kFirstSectors = 40960;  // 20 MiB
// The second partition begins right behind the first: 2048 + 40960 = 43008. Moving its start down
// by even one sector makes the two overlap.
constexpr uint64_t kSecondStart = 43008;
// It ends at sector 112639, which leaves 18432 sectors free behind it.
constexpr uint64_t kSecondSectors = 69632;  // 34 MiB

// The starts and sizes are spelled out in sectors and repeat the constants above, so both must be
// changed together. The types are MBR type bytes in hexadecimal, such as "c" or "83".
std::string MbrScript(const char* firstType, const char* secondType) {
  return "label: dos\nstart=2048, size=40960, type=" + std::string(firstType) +
         "\nstart=43008, size=69632, type=" + secondType + "\n";
}
// Same placement as the MBR script, but the types are GUIDs.
std::string GptScript(const char* firstType, const char* secondType) {
  return "label: gpt\nstart=2048, size=40960, type=" + std::string(firstType) +
         "\nstart=43008, size=69632, type=" + secondType + "\n";
}
constexpr char kGptBasicData[] = "EBD0A0A2-B9E5-4433-87C0-68B9B4D1F4C7";
constexpr char kGptLinux[] = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";

// The tests' own CRC-32 (bit by bit), to mend the tables they damage on purpose.
uint32_t BitwiseCrc32(const uint8_t* bytes, size_t size) {
  // The register starts as all ones and is inverted at the end, so zero bytes of input give 0, the
  // same as Crc32 is expected to give.
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) {
    crc ^= bytes[i];
    // 0u - (crc & 1) is all ones when the low bit is set and 0 otherwise, so the reflected
    // polynomial is mixed in only when a 1 is shifted out.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
  // Little-endian: the bytes 78 56 34 12 give 0x12345678. The top byte is widened to unsigned
  // before its shift, because a value of 0x80 or more shifted by 24 does not fit in an int.
  return static_cast<uint32_t>(b[at] | (b[at + 1] << 8) | (b[at + 2] << 16)) |
         (static_cast<uint32_t>(b[at + 3]) << 24);
}
// Overwrites four bytes in place and never grows the vector, so at + 4 must not exceed its size.
void Put32(std::vector<uint8_t>* b, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) (*b)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(std::vector<uint8_t>* b, size_t at, uint64_t v) {
  for (size_t i = 0; i < 8; ++i) (*b)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The GPT of an image made by sfdisk: header at sector 1, 128 entries of 128 bytes at sector 2.
constexpr size_t kHeader = 512;
constexpr size_t kEntries = 1024;
// 16384 bytes are 32 sectors, so the entries fill sectors 2 to 33.
constexpr size_t kEntryBytes = 128 * 128;
// Partition numbers count from 1: Entry(1) is byte 1024 and Entry(2) is byte 1152. A number of 0
// would land at byte 896, inside the header's sector.
size_t Entry(int number) { return kEntries + static_cast<size_t>(number - 1) * 128; }

// Writes the CRC-32s of the entry array and of the header for the bytes as they are now.
void MendGpt(std::vector<uint8_t>* disk) {
  // The order matters: the CRC of the entries is stored inside the header, so it has to be in
  // place before the header's own CRC is taken.
  Put32(disk, kHeader + 88, BitwiseCrc32(disk->data() + kEntries, kEntryBytes));
  // The header's CRC is defined with its own field counted as zero.
  Put32(disk, kHeader + 16, 0);
  // The length comes from the header's size field at offset 12, so a case that changes that field
  // gets a CRC over the size it claims. Only this first copy of the GPT is mended, not the backup
  // at the end of the disk.
  Put32(disk, kHeader + 16, BitwiseCrc32(disk->data() + kHeader, Get32(*disk, kHeader + 12)));
}

class PartitionTest : public VolumeTest {
 protected:
  // Uses EXPECT rather than ASSERT because a fatal assertion can't be used in a function that
  // returns a value. The result is the reader's own verdict, with the sentence in *problem when it
  // refuses.
  bool Read(const std::string& image, DiskLayout* layout, std::string* problem) {
    const int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << image;
    VolumeDevice disk;
    EXPECT_TRUE(VolumeOverDescriptor(fd, VolumeAccess{}, &disk)) << image;
    const bool ok = ReadDiskLayout(disk, 512, layout, problem);
    // The device works over this descriptor, so it is closed only after the layout has been read.
    close(fd);
    return ok;
  }
};

// 0xCBF43926 is the published check value of CRC-32 for the digits 1 to 9. Testing both
// implementations against it keeps the mended tables from resting on an error that the two share.
TEST(Crc32, KnownAnswers) {
  const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(Crc32(digits, sizeof digits), 0xCBF43926u);
  EXPECT_EQ(BitwiseCrc32(digits, sizeof digits), 0xCBF43926u);
  EXPECT_EQ(Crc32(digits, 0), 0u);
}

// The tables that sfdisk makes, with the partitions formatted by mkfs.fat --offset where the
// case says so.
struct TableCase {
  const char* name;
  std::function<void(const std::string&)> make;
  DiskKind kind;
  std::vector<DiskPartition> partitions;  // number, first sector, count, holds FAT, FAT32
  bool extendedSkipped;
};

// Googletest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes, so it must stay in the namespace of TableCase.
void PrintTo(const TableCase& c, std::ostream* os) { *os << c.name; }

const TableCase kTables[] = {
    {"MbrFatBesideLinux",
     [](const std::string& disk) {
       MakeDisk(disk, kDiskMiB, MbrScript("c", "83"));
       // The size is in KiB: 20480 KiB are the 40960 sectors of the first partition.
       FormatPartition(disk, 32, kFirstStart, 20480, "-s 1");
     },
     DiskKind::Mbr,
     {{1, kFirstStart, kFirstSectors, true, true}, {2, kSecondStart, kSecondSectors, false, false}},
     false},
    {"MbrTwoFat",
     [](const std::string& disk) {
       // Type 6 is formatted as FAT16 and type c as FAT32, so isFat32 has to differ between two
       // partitions of one disk.
       MakeDisk(disk, kDiskMiB, MbrScript("6", "c"));
       FormatPartition(disk, 16, kFirstStart, 20480);
       FormatPartition(disk, 32, kSecondStart, 34816, "-s 1");
     },
     DiskKind::Mbr,
     {{1, kFirstStart, kFirstSectors, true, false}, {2, kSecondStart, kSecondSectors, true, true}},
     false},
    {"MbrFatInsideExtendedIsNotFollowed",
     [](const std::string& disk) {
       // The third line is a logical partition inside the extended one, 2048 sectors behind its
       // start. It is formatted as FAT below, yet only partition 1 is expected, with
       // extendedSkipped set.
       MakeDisk(disk, kDiskMiB,
                "label: dos\nstart=2048, size=40960, type=83\nstart=43008, size=69632, "
                "type=5\nstart=45056, size=40960, type=6\n");
       FormatPartition(disk, 16, 45056, 20480);
     },
     DiskKind::Mbr,
     {{1, kFirstStart, kFirstSectors, false, false}},
     true},
    {"GptFatBesideLinux",
     [](const std::string& disk) {
       MakeDisk(disk, kDiskMiB, GptScript(kGptLinux, kGptBasicData));
       // 34816 KiB fill the 69632 sectors of the second partition. With the FAT volume second, its
       // number must stay 2 though the first holds no FAT.
       FormatPartition(disk, 16, kSecondStart, 34816);
     },
     DiskKind::Gpt,
     {{1, kFirstStart, kFirstSectors, false, false},
      {2, kSecondStart, kSecondSectors, true, false}},
     false},
    {"FatVolumeWithoutTable",
     [](const std::string& disk) { MakeVolume(disk, 32, 40000); },
     DiskKind::Volume,
     {},
     false},
    {"Fat12VolumeIsNoTable",
     [](const std::string& disk) { MakeVolume(disk, 12, 1024); },
     DiskKind::Volume,
     {},
     false},
    {"EmptyTableIsNoTable",
     [](const std::string& disk) {
       std::vector<uint8_t> bytes(1 << 20, 0);
       // Only the boot signature is set and all four entries are zero, so the signature alone must
       // not make the disk an MBR one.
       bytes[510] = 0x55;
       bytes[511] = 0xAA;
       WriteBytes(disk, bytes);
     },
     DiskKind::Volume,
     {},
     false},
};

class DiskTables : public PartitionTest, public ::testing::WithParamInterface<TableCase> {};

TEST_P(DiskTables, PartitionsAndTheirFileSystemsAreFound) {
  const TableCase& c = GetParam();
  const std::string disk = dir + "/disk.img";
  c.make(disk);
  // A failure inside a helper does not end the test by itself, so this stops before a half-made
  // image is read.
  ASSERT_FALSE(HasFailure());
  DiskLayout layout;
  std::string problem;
  ASSERT_TRUE(Read(disk, &layout, &problem)) << problem;
  EXPECT_EQ(layout.kind, c.kind);
  EXPECT_EQ(layout.extendedSkipped, c.extendedSkipped);
  // Fatal, because the loop below indexes the layout's partitions by the expected count.
  ASSERT_EQ(layout.partitions.size(), c.partitions.size());
  for (size_t i = 0; i < c.partitions.size(); ++i) {
    const DiskPartition& got = layout.partitions[i];
    const DiskPartition& want = c.partitions[i];
    EXPECT_EQ(got.number, want.number) << i;
    EXPECT_EQ(got.firstSector, want.firstSector) << i;
    EXPECT_EQ(got.sectorCount, want.sectorCount) << i;
    EXPECT_EQ(got.holdsFat, want.holdsFat) << i;
    EXPECT_EQ(got.isFat32, want.isFat32) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Sfdisk, DiskTables, ::testing::ValuesIn(kTables),
                         [](const ::testing::TestParamInfo<TableCase>& table) {
                           // The name becomes part of the test's name, so it must be unique in the
                           // table and made of letters and digits.
                           return std::string(table.param.name);
                         });

// A table damaged on purpose: the reader refuses it in one sentence, and the program says so in
// one line, exits with 1 and writes nothing, whatever the mode.
struct HostileCase {
  const char* name;
  bool gpt;
  // Gets the bytes of the whole disk and changes them in place.
  std::function<void(std::vector<uint8_t>*)> damage;
  // The exact sentence, without the program's name or the path. The test puts those in front for
  // the program's output.
  std::string problem;
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

// MBR entries start at byte 446 and take 16 bytes each. An entry holds its first sector at offset
// 8 and its sector count at offset 12, so a count of 131072 from sector 43008 ends at 174079, and
// a start of 43000 shares 8 sectors with partition 1.
constexpr size_t kMbrEntry2 = 446 + 16;

const HostileCase kHostile[] = {
    {"MbrPartitionPastTheEnd", false,
     [](std::vector<uint8_t>* d) { Put32(d, kMbrEntry2 + 12, kDiskSectors); },
     "MBR partition 2 (sectors 43008 to 174079) reaches past the end of the disk (131072 "
     "sectors)."},
    {"MbrPartitionsOverlap", false,
     [](std::vector<uint8_t>* d) { Put32(d, kMbrEntry2 + 8, kFirstStart + kFirstSectors - 8); },
     "MBR partitions 1 and 2 overlap."},
    {"MbrPartitionOverTheTable", false, [](std::vector<uint8_t>* d) { Put32(d, 446 + 8, 0); },
     "MBR partition 1 begins at sector 0, inside the partition table itself."},
    {"GptHeaderFailsItsCrc", true, [](std::vector<uint8_t>* d) { (*d)[kHeader + 56] ^= 1; },
     "The GPT header fails its CRC-32 check."},
    {"GptEntriesFailTheirCrc", true, [](std::vector<uint8_t>* d) { (*d)[Entry(1) + 56] ^= 1; },
     "The GPT partition entries fail their CRC-32 check."},
    {"GptPartitionPastTheEnd", true,
     [](std::vector<uint8_t>* d) {
       // Offset 40 holds the last sector itself, not a count, so 131072 + 100 appears in the
       // sentence unchanged.
       Put64(d, Entry(2) + 40, kDiskSectors + 100);
       MendGpt(d);
     },
     "GPT partition 2 (sectors 43008 to 131172) reaches past the end of the disk (131072 "
     "sectors)."},
    {"GptPartitionsOverlap", true,
     [](std::vector<uint8_t>* d) {
       // Offset 32 is the entry's first sector. 2148 lies inside partition 1, which runs from 2048
       // to 43007.
       Put64(d, Entry(2) + 32, kFirstStart + 100);
       MendGpt(d);
     },
     "GPT partitions 1 and 2 overlap."},
    {"GptPartitionOverTheEntries", true,
     [](std::vector<uint8_t>* d) {
       // Sector 10 lies among the entries in sectors 2 to 33.
       Put64(d, Entry(1) + 32, 10);
       MendGpt(d);
     },
     "GPT partition 1 begins at sector 10, inside the partition table itself."},
    {"GptEntriesOutsideTheDisk", true,
     [](std::vector<uint8_t>* d) {
       // Offset 72 says where the entries begin. Sector 131068 is still on the disk, but 32
       // sectors from there run past the last one, 131071.
       Put64(d, kHeader + 72, kDiskSectors - 4);
       MendGpt(d);
     },
     "The GPT partition entries (from sector 131068) lie outside the disk."},
    {"GptHeaderMissing", true,
     [](std::vector<uint8_t>* d) { std::fill(d->begin() + kHeader, d->begin() + 1024, 0); },
     "The protective MBR announces a GPT, but sector 1 holds no GPT header (looked for at byte "
     "512 and, for sectors of 4096 bytes, at byte 4096)."},
    {"GptHeaderTooLarge", true,
     [](std::vector<uint8_t>* d) {
       // 600 bytes are more than the header's 512-byte sector. The mended CRC covers all 600, so
       // the size itself is what gets refused.
       Put32(d, kHeader + 12, 600);
       MendGpt(d);
     },
     "The GPT header gives a header size of 600 bytes."},
};

class HostileTables : public PartitionTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileTables, AreRefusedAndNothingIsWritten) {
  const HostileCase& c = GetParam();
  const std::string disk = dir + "/disk.img";
  if (c.gpt)
    MakeDisk(disk, kDiskMiB, GptScript(kGptBasicData, kGptLinux));
  else
    MakeDisk(disk, kDiskMiB, MbrScript("c", "83"));
  // Partition 1 is given the FAT type in both kinds of table, so one call serves them both.
  FormatPartition(disk, 32, kFirstStart, 20480, "-s 1");
  ASSERT_FALSE(HasFailure());
  std::vector<uint8_t> bytes = ReadBytes(disk);
  if (c.gpt) {
    // The table as sfdisk made it passes the tests' own CRC-32, so that a mended one is sound.
    std::vector<uint8_t> header(bytes.begin() + kHeader, bytes.begin() + kHeader + 92);
    // Done on a copy, so the disk's bytes keep the stored CRC that the next line compares with.
    Put32(&header, 16, 0);
    ASSERT_EQ(BitwiseCrc32(header.data(), header.size()), Get32(bytes, kHeader + 16));
  }
  DiskLayout layout;
  std::string problem;
  // Shows that the refusal below comes from the damage and not from the image as it was made.
  ASSERT_TRUE(Read(disk, &layout, &problem)) << "the undamaged table: " << problem;
  c.damage(&bytes);
  WriteBytes(disk, bytes);

  EXPECT_FALSE(Read(disk, &layout, &problem));
  EXPECT_EQ(problem, c.problem);
  for (const char* mode : {"", "--check", "--list"}) {
    std::vector<std::string> arguments = {disk};
    // The option goes before the disk's path; the empty mode stands for a run without an option.
    if (*mode != 0) arguments.insert(arguments.begin(), mode);
    const ProgramResult run = RunOrvelSort(arguments);
    EXPECT_EQ(run.status, 1) << mode;
    EXPECT_EQ(run.out, "") << mode;
    EXPECT_EQ(run.err, "orvel-sort: " + disk + ": partition table refused: " + c.problem + "\n")
        << mode;
  }
  // Compared with the damaged bytes, which are what was on the disk when the program ran.
  // EXPECT_TRUE keeps a failure from printing two images of 64 MiB.
  EXPECT_TRUE(ReadBytes(disk) == bytes) << "a refused disk was changed";
}

INSTANTIATE_TEST_SUITE_P(Damaged, HostileTables, ::testing::ValuesIn(kHostile),
                         [](const ::testing::TestParamInfo<HostileCase>& table) {
                           return std::string(table.param.name);
                         });

// The volume device inside a partition of a file: offsets from the partition's start, the
// partition's end as the volume's end, and no byte outside it read or written.
TEST_F(PartitionTest, DeviceWorksInsideThePartitionOnly) {
  const std::string file = dir + "/disk.img";
  std::vector<uint8_t> bytes(65536);
  // i * 31 alone repeats every 256 bytes; adding i >> 8 makes each such block differ. The file
  // starts with 0 and the partition with 64, so a read that forgot the partition's offset is
  // noticed.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 31 + (i >> 8));
  WriteBytes(file, bytes);
  constexpr uint64_t kStart = 16384;
  constexpr uint64_t kLength = 8192;
  // Start and length are in bytes: the partition covers bytes 16384 to 24575 of the file. The
  // leading false leaves it writable.
  RegisterVolume(u'E', file, {false, kStart, kLength});
  const char16_t drive[] = u"\\\\.\\E:";

  DeviceHandle device = OpenDevice(drive);
  ASSERT_NE(device, kInvalidDevice) << LastErrorCode();
  std::vector<uint8_t> buffer(512);
  ASSERT_TRUE(SeekDevice(device, 0));
  ASSERT_TRUE(ReadDevice(device, buffer.data(), 512));
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), bytes.begin() + kStart));
  ASSERT_TRUE(SeekDevice(device, kLength - 512));
  EXPECT_TRUE(ReadDevice(device, buffer.data(), 512)) << "the partition's last sector";
  // One transfer straddles the end (7936 + 512 is 8448, past 8192), one begins at it and one lies
  // beyond it. All of them fall inside the 65536-byte file, so only the partition's bound can make
  // them fail.
  const struct {
    int64_t at;
    uint32_t size;
  } crossing[] = {{kLength - 256, 512}, {kLength, 512}, {kLength + 4096, 512}};
  for (const auto& c : crossing) {
    ASSERT_TRUE(SeekDevice(device, c.at));
    EXPECT_FALSE(ReadDevice(device, buffer.data(), c.size)) << c.at;
    EXPECT_EQ(LastErrorCode(), kErrorSectorNotFound) << c.at;
    // Seeks again so that the write starts from the same place whatever the failed read did to the
    // position.
    ASSERT_TRUE(SeekDevice(device, c.at));
    EXPECT_FALSE(WriteDevice(device, buffer.data(), c.size)) << c.at;
    EXPECT_EQ(LastErrorCode(), kErrorSectorNotFound) << c.at;
  }
  const std::vector<uint8_t> ones(1024, 0xFF);
  // Ends exactly on the partition's last byte, the furthest a write may reach.
  ASSERT_TRUE(SeekDevice(device, kLength - 1024));
  ASSERT_TRUE(WriteDevice(device, ones.data(), 1024));
  CloseDevice(device);
  // The expected change is bytes 23552 to 24575 of the file. The comparison below also catches a
  // refused write that stored the part lying inside the partition.
  std::copy(ones.begin(), ones.end(), bytes.begin() + kStart + kLength - 1024);
  EXPECT_TRUE(ReadBytes(file) == bytes) << "a write reached outside its place";

  // Registered for reading only: reads work, every write fails with access denied.
  RegisterVolume(u'E', file, {true, kStart, kLength});
  device = OpenDevice(drive);
  ASSERT_NE(device, kInvalidDevice) << LastErrorCode();
  ASSERT_TRUE(SeekDevice(device, 0));
  EXPECT_TRUE(ReadDevice(device, buffer.data(), 512));
  ASSERT_TRUE(SeekDevice(device, 0));
  // Offset 0 is well inside the partition, so the refusal comes from the read-only registration
  // and not from the range.
  EXPECT_FALSE(WriteDevice(device, ones.data(), 512));
  EXPECT_EQ(LastErrorCode(), kErrorAccessDenied);
  CloseDevice(device);
  EXPECT_TRUE(ReadBytes(file) == bytes) << "a read-only volume was written";
}

// The listing stand-in reads the same partition as the device: the directories of the FAT
// partition, not those of the disk's first sectors.
TEST_F(PartitionTest, ListingReadsThePartitionItIsGiven) {
  const std::string disk = dir + "/disk.img";
  MakeDisk(disk, kDiskMiB, MbrScript("6", "c"));
  FormatPartition(disk, 16, kFirstStart, 20480);
  FormatPartition(disk, 32, kSecondStart, 34816, "-s 1");
  std::string output;
  // One directory with a different name in each partition lets the listing show which of them it
  // read.
  ASSERT_EQ(Mtools(PartitionSpec(disk, kFirstStart), "mmd", "::/FIRST", &output), 0) << output;
  ASSERT_EQ(Mtools(PartitionSpec(disk, kSecondStart), "mmd", "::/SECOND", &output), 0) << output;

  const struct {
    uint64_t start;
    uint64_t sectors;
    const char16_t* name;
  } parts[] = {{kFirstStart, kFirstSectors, u"FIRST"}, {kSecondStart, kSecondSectors, u"SECOND"}};
  for (const auto& p : parts) {
    // Sectors become bytes here: the second partition starts at 43008 * 512 = 22020096.
    RegisterVolume(u'E', disk, {true, p.start * 512, p.sectors * 512});
    FindRecord record;
    FindHandle find = FindFirstEntry(u"E:\\*", &record);
    ASSERT_NE(find, kInvalidFind) << LastErrorCode();
    EXPECT_EQ(std::u16string(record.longName), p.name);
    // The root directory holds just the one directory made above, so a second entry would come
    // from elsewhere.
    EXPECT_FALSE(FindNextEntry(find, &record));
    FindEnd(find);
  }
  // The whole disk is no volume.
  RegisterVolume(u'E', disk);
  FindRecord record;
  // Without a range the volume begins at the disk's sector 0, which holds the MBR and not a FAT
  // boot sector.
  EXPECT_EQ(FindFirstEntry(u"E:\\*", &record), kInvalidFind);
  EXPECT_EQ(LastErrorCode(), 1005u);
}

}  // namespace
