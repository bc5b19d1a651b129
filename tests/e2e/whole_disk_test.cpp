// End to end: the built program on images of whole disks (MBR and GPT tables made by sfdisk, FAT
// partitions formatted by mkfs.fat --offset and filled by mtools) and on a loop device with
// partitions. The partition is judged by the tests' own reader on a copy of its sectors.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e/program_run.h"
#include "support/e2e_support.h"
#include "support/fat_reader.h"
#include "support/support.h"

namespace {

constexpr int kDiskMiB = 96;
constexpr uint64_t kFatStart = 4096;
constexpr uint64_t kFatSectors = 81920;  // 40 MiB
constexpr uint64_t kOtherStart = 86016;
constexpr uint64_t kOtherSectors = 100000;

// Albums copied out of order, with long names, deleted files and a directory left to the digit
// rule, so that a run changes several directories.
std::vector<TreeStep> Albums() {
  return {
      {TreeStep::MakeDir, "Music", {}},
      {TreeStep::MakeDir, "Music/Zephyr", {}},
      {TreeStep::MakeDir, "Music/Kestrel", {}},
      {TreeStep::PutFiles, "Music/Zephyr", {"Night Trains.mp3", "Harbour Lights.mp3", "gone.mp3"}},
      {TreeStep::DeleteFile, "Music/Zephyr/gone.mp3", {}},
      {TreeStep::PutFiles, "Music/Kestrel", {"Waterfall.mp3", "Morning Mist.mp3", "ECHO.MP3"}},
      {TreeStep::MakeDir, "Numbered", {}},
      {TreeStep::PutFiles, "Numbered", {"02 Two.mp3", "01 One.mp3"}},
      {TreeStep::PutFiles, "", {"readme.txt", "Cover.jpg"}},
  };
}

// Fills sectors [first, first + count) of the disk with bytes that no run would write.
void FillSectors(const std::string& disk, uint64_t first, uint64_t count) {
  MustRun("head -c " + std::to_string(count * 512) + " /dev/urandom | dd status=none bs=512 of=" +
          ShellQuote(disk) + " seek=" + std::to_string(first) + " conv=notrunc");
}

// Byte ranges of the disk at which two images of it differ.
std::vector<std::pair<uint64_t, uint64_t>> Differences(const std::vector<uint8_t>& a,
                                                       const std::vector<uint8_t>& b) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] == b[i]) continue;
    size_t end = i;
    while (end < a.size() && a[end] != b[end]) ++end;
    out.push_back({i, end});
    i = end;
  }
  return out;
}

// Every listed directory of the volume copy is sorted, every sector that changed against the
// copy taken before belongs to one of them, and fsck.fat finds the copy clean.
void JudgeSortedVolume(const std::string& before, const std::string& after) {
  FatImage was, now;
  std::string error;
  ASSERT_TRUE(OpenFatImage(before, &was, &error)) << error;
  ASSERT_TRUE(OpenFatImage(after, &now, &error)) << error;
  RawDirectory root;
  std::vector<RawDirectory> list;
  ASSERT_TRUE(FindDirectory(was, "", &root, &error)) << error;
  ASSERT_TRUE(CollectTree(was, root, true, &list, &error)) << error;
  std::vector<ByteRange> sortedRanges;
  for (const RawDirectory& d : list) {
    RawDirectory again;
    ASSERT_TRUE(d.firstCluster == 0 ? ReadRootDirectory(now, &again, &error)
                                    : ReadChainDirectory(now, d.firstCluster, &again, &error))
        << error;
    again.isRoot = d.isRoot;
    if (DigitRuleHolds(d)) {
      EXPECT_TRUE(again.bytes == d.bytes) << d.longPath << " was left to the digit rule";
      continue;
    }
    std::string why;
    EXPECT_TRUE(CheckSortedDirectory(again, &why)) << d.longPath << ": " << why;
    EXPECT_EQ(LiveGroups(again), LiveGroups(d)) << d.longPath;
    sortedRanges.insert(sortedRanges.end(), d.ranges.begin(), d.ranges.end());
  }
  std::vector<uint64_t> changed;
  ASSERT_TRUE(ChangedSectors(before, after, was.geometry.bytesPerSector, &changed, &error))
      << error;
  EXPECT_FALSE(changed.empty());
  for (uint64_t sector : changed)
    EXPECT_TRUE(InsideRanges(sortedRanges, sector * was.geometry.bytesPerSector,
                             was.geometry.bytesPerSector))
        << "sector " << sector << " of the partition changed outside every sorted directory";
  std::string fsck;
  EXPECT_EQ(CheckVolume(after, &fsck), 0) << fsck;
}

struct DiskCase {
  const char* name;
  const char* label;  // sfdisk's label: dos or gpt
  const char* fatType;
  const char* otherType;
  int fatBits;
};

void PrintTo(const DiskCase& c, std::ostream* os) { *os << c.name; }

const DiskCase kDisks[] = {
    {"MbrFat32", "dos", "c", "83", 32},
    {"MbrFat16", "dos", "6", "83", 16},
    {"MbrFat12", "dos", "1", "83", 12},
    {"GptFat32", "gpt", "EBD0A0A2-B9E5-4433-87C0-68B9B4D1F4C7",
     "0FC63DAF-8483-4772-8E79-3D69D8477DE4", 32},
};

class WholeDisk : public TempFolderTest, public ::testing::WithParamInterface<DiskCase> {};

// The one FAT partition beside a partition of another kind: the run works inside it as on the
// same volume on its own (the same console text after the partition's line, the same bytes),
// and no byte outside it changes.
TEST_P(WholeDisk, RunSortsTheFatPartitionAndNothingOutsideIt) {
  const DiskCase& c = GetParam();
  const std::string disk = dir + "/disk.img";
  const std::string alone = dir + "/alone.img";
  const std::string partitionBefore = dir + "/partition-before.img";
  const std::string partitionAfter = dir + "/partition-after.img";
  MakeDisk(disk, kDiskMiB,
           "label: " + std::string(c.label) + "\nstart=" + std::to_string(kFatStart) +
               ", size=" + std::to_string(kFatSectors) + ", type=" + c.fatType +
               "\nstart=" + std::to_string(kOtherStart) +
               ", size=" + std::to_string(kOtherSectors) + ", type=" + c.otherType + "\n");
  FillSectors(disk, kOtherStart, kOtherSectors);
  FillSectors(disk, 2048, kFatStart - 2048);  // the gap in front of the partition
  FormatPartition(disk, c.fatBits, kFatStart, static_cast<int>(kFatSectors / 2),
                  c.fatBits == 32 ? "-s 1" : "");
  BuildTree(PartitionSpec(disk, kFatStart), Albums(), dir + "/source");
  ASSERT_FALSE(HasFailure()) << "the disk could not be made";
  CopySectors(disk, kFatStart, kFatSectors, partitionBefore);
  CopyImage(partitionBefore, alone);
  const std::vector<uint8_t> diskBefore = ReadBytes(disk);

  const std::string partitionLine = "Partition 1: sectors " + std::to_string(kFatStart) + " to " +
                                    std::to_string(kFatStart + kFatSectors - 1) + ".\n";
  // A listing names the partition in a line of its own; a check or a run in its heading.
  const auto onThePartition = [&](const std::string& out) {
    return out.compare(0, alone.size(), alone) == 0
               ? disk + ", partition 1" + out.substr(alone.size())
               : "(no heading) " + out;
  };
  for (const char* mode : {"--list", "--check"}) {
    const ProgramResult onDisk = RunOrvelSort({mode, disk});
    const ProgramResult onItsOwn = RunOrvelSort({mode, alone});
    EXPECT_EQ(onDisk.status, onItsOwn.status) << mode;
    EXPECT_EQ(onDisk.out, std::string(mode) == "--list" ? partitionLine + onItsOwn.out
                                                        : onThePartition(onItsOwn.out))
        << mode;
    EXPECT_EQ(onDisk.err, "") << mode;
  }
  EXPECT_TRUE(ReadBytes(disk) == diskBefore) << "a listing or a check changed the disk";

  const ProgramResult onItsOwn = RunOrvelSort({alone});
  ASSERT_EQ(onItsOwn.status, 0) << onItsOwn.out << onItsOwn.err;
  const ProgramResult onDisk = RunOrvelSort({disk});
  EXPECT_EQ(onDisk.status, 0) << onDisk.out << onDisk.err;
  // Each run names its own journal, and the volume as the command line gave it.
  EXPECT_EQ(WithoutJournalLine(onDisk.out), WithoutJournalLine(onThePartition(onItsOwn.out)));
  EXPECT_EQ(LastLine(onDisk.out), LastLine(JournalLine(NewestJournal(), disk)));
  EXPECT_EQ(onDisk.err, "");

  const std::vector<uint8_t> diskAfter = ReadBytes(disk);
  ASSERT_EQ(diskAfter.size(), diskBefore.size());
  for (const auto& [from, to] : Differences(diskBefore, diskAfter))
    EXPECT_TRUE(from >= kFatStart * 512 && to <= (kFatStart + kFatSectors) * 512)
        << "bytes " << from << " to " << to << " changed outside the partition";
  CopySectors(disk, kFatStart, kFatSectors, partitionAfter);
  EXPECT_TRUE(ReadBytes(partitionAfter) == ReadBytes(alone))
      << "the partition was not sorted as the same volume on its own";
  JudgeSortedVolume(partitionBefore, partitionAfter);
}

INSTANTIATE_TEST_SUITE_P(Tables, WholeDisk, ::testing::ValuesIn(kDisks),
                         [](const ::testing::TestParamInfo<DiskCase>& disk) {
                           return std::string(disk.param.name);
                         });

class WholeDiskTest : public TempFolderTest {};

// Two FAT partitions: the program lists them and stops; --partition picks each one, and the run
// changes that one only.
TEST_F(WholeDiskTest, PartitionOptionPicksEachOfTwo) {
  const std::string disk = dir + "/disk.img";
  MakeDisk(disk, kDiskMiB,
           "label: dos\nstart=4096, size=81920, type=c\nstart=86016, size=100000, type=6\n");
  FormatPartition(disk, 32, kFatStart, static_cast<int>(kFatSectors / 2), "-s 1");
  FormatPartition(disk, 16, kOtherStart, static_cast<int>(kOtherSectors / 2));
  BuildTree(PartitionSpec(disk, kFatStart), Albums(), dir + "/first");
  BuildTree(PartitionSpec(disk, kOtherStart), Albums(), dir + "/second");
  ASSERT_FALSE(HasFailure()) << "the disk could not be made";
  const std::vector<uint8_t> before = ReadBytes(disk);

  ProgramResult run = RunOrvelSort({disk});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "orvel-sort: " + disk +
                         " holds several FAT partitions; choose one with --partition:\n"
                         "  Partition 1: sectors 4096 to 86015 (FAT32)\n"
                         "  Partition 2: sectors 86016 to 186015 (FAT16)\n");
  EXPECT_TRUE(ReadBytes(disk) == before);

  const struct {
    const char* number;
    uint64_t start;
    uint64_t sectors;
    const char* fileSystem;
  } picks[] = {{"1", kFatStart, kFatSectors, "FAT32"}, {"2", kOtherStart, kOtherSectors, "FAT16"}};
  for (const auto& p : picks) {
    const std::string copy = dir + "/disk-" + p.number + ".img";
    CopyImage(disk, copy);
    const std::vector<uint8_t> copyBefore = ReadBytes(copy);
    run = RunOrvelSort({"--partition", p.number, "--check", "-v", copy});
    EXPECT_EQ(run.status, 3) << run.err;
    EXPECT_NE(run.out.find("\n" + std::string(p.fileSystem) + ", 512-byte sectors, "),
              std::string::npos)
        << run.out;
    run = RunOrvelSort({copy, "-p", p.number});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    const std::string heading = copy + ", partition " + p.number + ":";
    EXPECT_EQ(run.out.compare(0, heading.size(), heading), 0) << run.out;
    const std::vector<uint8_t> after = ReadBytes(copy);
    const auto changed = Differences(copyBefore, after);
    EXPECT_FALSE(changed.empty()) << "partition " << p.number << " was not sorted";
    for (const auto& [from, to] : changed)
      EXPECT_TRUE(from >= p.start * 512 && to <= (p.start + p.sectors) * 512)
          << "partition " << p.number << ": bytes " << from << " to " << to << " changed";
  }

  const struct {
    std::vector<std::string> arguments;
    std::string message;
  } refused[] = {
      {{"-p", "3", disk}, "orvel-sort: " + disk + " has no partition 3\n"},
      {{"-p", "1", dir + "/first"},
       "orvel-sort: " + dir +
           "/first is a folder, not a volume: VOLUME is an image file or a block device (lsblk "
           "lists the devices)\n"},
  };
  for (const auto& r : refused) {
    run = RunOrvelSort(r.arguments);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, r.message);
  }
  // A FAT volume without a table has no partition to pick, nor has a disk without FAT partitions.
  const std::string plain = dir + "/plain.img";
  MakeVolume(plain, 16, 20000);
  run = RunOrvelSort({"-p", "1", plain});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "orvel-sort: " + plain + " holds no partition table, so it has no partition 1\n");
  const std::string linux = dir + "/linux.img";
  MakeDisk(linux, 8, "label: dos\nstart=2048, type=83\n");
  run = RunOrvelSort({linux});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "orvel-sort: sector 0 of partition 1 of " + linux +
                         " is blank (all zeros): it holds no file system, or its boot sector is "
                         "lost. For a FAT volume, orvel-sort --repair-boot " +
                         linux +
                         " brings the boot sector back from the FAT32 backup or from a journal; "
                         "see orvel-sort(1), \"A LOST BOOT SECTOR\"\n");
  run = RunOrvelSort({"-p", "1", linux});
  EXPECT_EQ(run.err, "orvel-sort: partition 1 of " + linux +
                         " holds no FAT12, FAT16 or FAT32 file system\n");
}

// A loop device with partitions: while its first partition (ext2) is mounted, the whole disk is
// refused for a sorting run, by its device and by its image, and allowed for a check with a
// warning; its FAT partition on its own is not mounted and is sorted.
TEST_F(WholeDiskTest, MountedPartitionRefusesTheDisk) {
  const std::string disk = dir + "/disk.img";
  const std::string mountPoint = dir + "/mnt";
  MakeDisk(disk, kDiskMiB,
           "label: dos\nstart=4096, size=81920, type=83\nstart=86016, size=100000, type=c\n");
  FormatPartition(disk, 32, kOtherStart, static_cast<int>(kOtherSectors / 2), "-s 1");
  BuildTree(PartitionSpec(disk, kOtherStart), Albums(), dir + "/source");
  ASSERT_FALSE(HasFailure()) << "the disk could not be made";

  LoopDevice loop;
  std::string why;
  if (!loop.Attach(disk, "-P", &why)) GTEST_SKIP() << why;
  const std::string first = loop.Partition(1);
  const std::string second = loop.Partition(2);
  if (first.empty() || second.empty())
    GTEST_SKIP() << "the loop device " << loop.path << " shows no partitions here";
  std::string output;
  MustRun("mkdir " + ShellQuote(mountPoint));
  Mounted mounted;
  if (RunCommand("PATH=$PATH:/usr/sbin:/sbin; mkfs.ext2 -q -F " + first + " && mount " + first +
                     " " + ShellQuote(mountPoint),
                 &output) != 0)
    GTEST_SKIP() << "cannot mount a partition here: " << output;
  mounted.point = mountPoint;

  // The kernel may write to the mounted ext2 partition at any time: the judge of "nothing
  // written" looks at every byte of the disk but that partition's.
  const size_t mountedFrom = size_t{4096} * 512;
  const size_t mountedTo = size_t{4096 + 81920} * 512;
  auto outsideTheMounted = [&]() {
    std::vector<uint8_t> bytes = ReadBytes(disk);
    if (bytes.size() >= mountedTo)
      std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(mountedFrom),
                bytes.begin() + static_cast<std::ptrdiff_t>(mountedTo), uint8_t{0});
    return bytes;
  };
  for (const std::string& volume : {loop.path, disk}) {
    const std::vector<uint8_t> before = outsideTheMounted();
    ProgramResult run = RunOrvelSort({volume});
    EXPECT_EQ(run.status, 1) << volume;
    EXPECT_EQ(run.out, "") << volume;
    EXPECT_EQ(run.err, "orvel-sort: " + first + ", on the same disk as " + volume +
                           ", is mounted on " + mountPoint + "; unmount it first\n");
    run = RunOrvelSort({"--check", "--verbose", volume});
    EXPECT_EQ(run.status, 3) << volume << "\n" << run.out << run.err;
    EXPECT_EQ(run.err, "orvel-sort: " + first + ", on the same disk as " + volume +
                           ", is mounted on " + mountPoint +
                           "; what the kernel has not yet written to it is not seen\n");
    EXPECT_EQ(run.out.compare(0, 36, "Partition 2: sectors 86016 to 186015"), 0) << run.out;
    EXPECT_TRUE(outsideTheMounted() == before) << volume;
  }
  const ProgramResult run = RunOrvelSort({second});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");
}

// A copy of a card made a few sectors short: the partition reaches past the end of the image,
// the file system inside it does not. The refusal says so and gives the way on, and the dd
// command it gives brings out a file system that the program takes.
TEST_F(WholeDiskTest, AShortCopyOfADiskSaysHowToReachItsFileSystem) {
  const std::string disk = dir + "/disk.img";
  MakeDisk(disk, kDiskMiB, "label: dos\nstart=4096, size=81920, type=c\n");
  FormatPartition(disk, 32, kFatStart, static_cast<int>((kFatSectors - 16) / 2), "-s 1");
  BuildTree(PartitionSpec(disk, kFatStart), Albums(), dir + "/source");
  // The file system's own size, as mkfs.fat rounded it: its boot sector's 32-bit total.
  const std::vector<uint8_t> image = ReadBytes(disk);
  const uint8_t* total = image.data() + kFatStart * 512 + 32;
  uint64_t fsSectors = 0;
  for (int b = 3; b >= 0; --b) fsSectors = fsSectors << 8 | total[b];
  ASSERT_LT(fsSectors, kFatSectors);
  const uint64_t kept = kFatStart + fsSectors + 4;
  ASSERT_EQ(truncate(disk.c_str(), static_cast<off_t>(kept * 512)), 0);
  const std::vector<uint8_t> was = ReadBytes(disk);
  const ProgramResult run = RunOrvelSort({disk});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  const std::string dd =
      "dd bs=512 skip=" + std::to_string(kFatStart) + " count=" + std::to_string(fsSectors);
  EXPECT_NE(
      run.err.find("MBR partition 1 (sectors 4096 to 86015) reaches past the end of the disk (" +
                   std::to_string(kept) +
                   " sectors). The FAT32 file system at its start ends "
                   "at sector " +
                   std::to_string(kFatStart + fsSectors - 1) +
                   ", within the disk: the disk looks like a copy made a few sectors short. "
                   "Reach the file system alone through a loop device (losetup -f --show -o " +
                   std::to_string(kFatStart * 512) + " --sizelimit " +
                   std::to_string(fsSectors * 512) +
                   " on the disk, then orvel-sort on that "
                   "device), or copy it alone (" +
                   dd + ")."),
      std::string::npos)
      << run.err;
  EXPECT_TRUE(ReadBytes(disk) == was);
  const std::string alone = dir + "/alone.img";
  MustRun(dd + " status=none if=" + ShellQuote(disk) + " of=" + ShellQuote(alone));
  const ProgramResult check = RunOrvelSort({"--check", alone});
  EXPECT_TRUE(check.status == 0 || check.status == 3) << check.out << check.err;
}

// Where a user is stuck, the program says what it found and the way on: a blank sector 0 of a
// volume or of the only partition of a disk names --repair-boot, a disk whose partition table
// is gone names the file system that still stands at 2048 and losetup, a file too short for a
// boot sector says what it is; and --repair-boot on a whole disk names the
// disk's sector that it wrote. Nothing is written by the refusals.
TEST_F(WholeDiskTest, PointersWhereTheUserIsStuck) {
  const std::string disk = dir + "/disk.img";
  MakeDisk(disk, kDiskMiB, "label: dos\nstart=4096, size=81920, type=c\n");
  FormatPartition(disk, 32, kFatStart, static_cast<int>(kFatSectors / 2), "-s 1");
  const std::string volume = dir + "/volume.img";
  MakeVolume(volume, 32, 40000, "-s 1");
  const std::string blank = dir + "/blank.img", noTable = dir + "/no-table.img",
                    blankPartition = dir + "/blank-partition.img", tiny = dir + "/tiny.img";
  std::vector<uint8_t> bytes = ReadBytes(volume);
  std::fill(bytes.begin(), bytes.begin() + 512, 0);
  WriteBytes(blank, bytes);
  bytes = ReadBytes(disk);
  std::vector<uint8_t> withoutTable = bytes;
  std::fill(withoutTable.begin(), withoutTable.begin() + 512, 0);
  // The file system of the partition, moved to sector 2048 of a disk without a table.
  std::copy(bytes.begin() + kFatStart * 512, bytes.begin() + (kFatStart + 2048) * 512,
            withoutTable.begin() + 2048 * 512);
  WriteBytes(noTable, withoutTable);
  std::fill(bytes.begin() + kFatStart * 512, bytes.begin() + kFatStart * 512 + 512, 0);
  WriteBytes(blankPartition, bytes);
  WriteBytes(tiny, std::vector<uint8_t>(100, 0xF6));

  const std::string repair =
      " brings the boot sector back from the FAT32 backup or from a "
      "journal; see orvel-sort(1), \"A LOST BOOT SECTOR\"\n";
  const struct {
    std::string image;
    std::string words;
  } cases[] = {
      {blank, "sector 0 of " + blank +
                  " is blank (all zeros): it holds no file system, or its boot sector is lost. "
                  "For a FAT volume, orvel-sort --repair-boot " +
                  blank + repair},
      {blankPartition, "sector 0 of partition 1 of " + blankPartition +
                           " is blank (all zeros): it holds no file system, or its boot sector "
                           "is lost. For a FAT volume, orvel-sort --repair-boot " +
                           blankPartition + repair},
      {noTable, "sector 0 of " + noTable +
                    " is blank (all zeros), and a FAT32 boot sector stands at sector 2048 (byte "
                    "1048576): the disk's partition table is missing. Make a partition table "
                    "with one partition from sector 2048, or reach the file system through a "
                    "loop device: losetup -f --show -o 1048576 " +
                    noTable + "\n"},
      {tiny, tiny + " holds 100 bytes, fewer than the 512 of a boot sector: it holds no file "
                    "system\n"},
  };
  for (const auto& c : cases) {
    const std::vector<uint8_t> was = ReadBytes(c.image);
    for (const char* mode : {"--check", "--list", ""}) {
      std::vector<std::string> arguments = {c.image};
      if (*mode != 0) arguments.insert(arguments.begin(), mode);
      const ProgramResult run = RunOrvelSort(arguments);
      EXPECT_EQ(run.status, 1) << c.image << " " << mode;
      EXPECT_EQ(run.out, "") << c.image << " " << mode;
      EXPECT_EQ(run.err, "orvel-sort: " + c.words) << c.image << " " << mode;
    }
    EXPECT_TRUE(ReadBytes(c.image) == was) << c.image;
  }

  // The repair on the whole disk takes partition 1's backup and says where it wrote.
  const ProgramResult run = RunOrvelSort({"--repair-boot", blankPartition});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("Sector 0 of partition 1 is sector 4096 of " + blankPartition + ".\n"),
            std::string::npos)
      << run.out;
  EXPECT_TRUE(ReadBytes(blankPartition) == ReadBytes(disk)) << "the repair wrote otherwise";
}

// A disk of 4096-byte logical sectors, through a loop device: the GPT header is found at sector 1
// of that size, and the partition is named and reached in those sectors. An image of the same
// disk, which the program counts in sectors of 512 bytes, has no header at byte 512: the header
// is found at byte 4096, and the image is sorted as the device is. An image with neither is
// refused with words that say where the header was looked for.
struct LargeSectorTable {
  const char* name;
  const char* script;  // for sfdisk, in sectors of 4096 bytes
  bool gpt;
};

void PrintTo(const LargeSectorTable& c, std::ostream* os) { *os << c.name; }

const LargeSectorTable kLargeSectorTables[] = {
    {"Gpt", "label: gpt\\nstart=256, size=10240, type=EBD0A0A2-B9E5-4433-87C0-68B9B4D1F4C7\\n",
     true},
    {"Mbr", "label: dos\\nstart=256, size=10240, type=6\\n", false},
};

class FourKilobyteSectors : public WholeDiskTest,
                            public ::testing::WithParamInterface<LargeSectorTable> {};

TEST_P(FourKilobyteSectors, AreFoundOnADeviceAndInAnImage) {
  const LargeSectorTable& c = GetParam();
  const std::string disk = dir + "/disk.img";
  const std::string image = dir + "/image.img";
  MustRun("truncate -s 64M " + ShellQuote(disk));
  LoopDevice loop;
  std::string why;
  if (!loop.Attach(disk, "--sector-size 4096", &why)) GTEST_SKIP() << why;
  std::string output;
  ASSERT_EQ(RunCommand("printf '" + std::string(c.script) +
                           "' | PATH=$PATH:/usr/sbin:/sbin sfdisk --no-reread -q " + loop.path,
                       &output),
            0)
      << output;
  const std::string partition = loop.Partition(1);
  if (partition.empty()) GTEST_SKIP() << "the loop device " << loop.path << " shows no partitions";
  MustRun("PATH=$PATH:/usr/sbin:/sbin mkfs.fat -F 16 -S 4096 -s 1 " + partition + " >/dev/null");
  ASSERT_EQ(Mtools(partition, "mmd", "::/B ::/A", &output), 0) << output;
  MustRun("sync && cp --sparse=always " + ShellQuote(disk) + " " + ShellQuote(image));

  for (const std::string& volume : {loop.path, image}) {
    ProgramResult run = RunOrvelSort({"--check", "-v", volume});
    EXPECT_EQ(run.status, 3) << volume << "\n" << run.out << run.err;
    EXPECT_EQ(run.out.compare(0, 35, "Partition 1: sectors 256 to 10495.\n"), 0) << run.out;
    EXPECT_NE(run.out.find("\nFAT16, 4,096-byte sectors, 4 KiB clusters (1 sector), "),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("\n" + ReportLine("/", "would be sorted") +
                           ReportLine("/B/", "already in order")),
              std::string::npos)
        << run.out;
    run = RunOrvelSort({volume});
    EXPECT_EQ(run.status, 0) << volume << "\n" << run.out << run.err;
    run = RunOrvelSort({"--check", volume});
    EXPECT_EQ(run.status, 0) << volume << "\n" << run.out << run.err;
  }
  ASSERT_EQ(Mtools(partition, "mdir", "-b ::/", &output), 0) << output;
  // mtools may warn first that a device gives no geometry.
  EXPECT_NE(output.find("::/A/\n::/B/\n"), std::string::npos) << output;
  const std::string partitionCopy = dir + "/partition.img";
  MustRun("dd status=none bs=4096 skip=256 count=10240 if=" + ShellQuote(image) +
          " of=" + ShellQuote(partitionCopy));
  ASSERT_EQ(Mtools(partitionCopy, "mdir", "-b ::/", &output), 0) << output;
  EXPECT_NE(output.find("::/A/\n::/B/\n"), std::string::npos) << output;
  if (!c.gpt) return;

  MustRun("dd status=none bs=4096 seek=1 count=1 conv=notrunc if=/dev/zero of=" +
          ShellQuote(image));
  const std::vector<uint8_t> before = ReadBytes(image);
  const ProgramResult run = RunOrvelSort({image});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "orvel-sort: " + image +
                         ": partition table refused: The protective MBR announces a GPT, but "
                         "sector 1 holds no GPT header (looked for at byte 512 and, for sectors "
                         "of 4096 bytes, at byte 4096).\n");
  EXPECT_TRUE(ReadBytes(image) == before);
}

INSTANTIATE_TEST_SUITE_P(Tables, FourKilobyteSectors, ::testing::ValuesIn(kLargeSectorTables),
                         [](const ::testing::TestParamInfo<LargeSectorTable>& caseInfo) {
                           return std::string(caseInfo.param.name);
                         });

}  // namespace
