// One whole run: RunSorter in this process from a program path, and the built program with its
// Linux command line, on volumes made by mkfs.fat. The run's own lines are checked exactly; the
// lines of the directories between the layout report and the closing prompt are not.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/faults.h"
#include "platform/posix/posix_layer.h"
#include "sorter.h"
#include "support/support.h"

namespace {

const char kBanner[] = "Orvel Audio file sorter v1.0\n";
const char kPrompt[] = "\nPress any key to continue\n";
const char kNoFat[] = "No FAT16/FAT32 file system found.\n";

// The layout report that the boot sector of an image implies.
std::string ReportOf(const std::string& image) {
  const std::vector<uint8_t> bytes = ReadBytes(image);
  if (bytes.size() < 512) return "(no boot sector)";
  const uint8_t* b = bytes.data();
  const uint32_t bytesPerSector = Load16(b + 11);
  const uint32_t reserved = Load16(b + 14);
  const uint32_t fatSize = Load16(b + 22) != 0 ? Load16(b + 22) : Load32(b + 36);
  const bool isFat32 = memcmp(b + 82, "FAT3", 4) == 0;
  const uint32_t rootStart = reserved + b[16] * fatSize;
  const uint32_t rootSectors =
      isFat32 ? 0 : (Load16(b + 17) * 32u + bytesPerSector - 1) / bytesPerSector;
  char text[512];
  snprintf(text, sizeof text,
           "Drive open OK.\nFile system: %s\nSector size: %u\nCluster size: %u\n"
           "FAT table start: %u\nFAT table size: %u\nRoot dir start sector: %u\n"
           "Root dir size: %u\n",
           isFat32 ? "FAT32" : "FAT16", bytesPerSector, static_cast<unsigned>(b[13]), reserved,
           fatSize, rootStart, rootSectors);
  return text;
}

bool StartsWith(const std::string& text, const std::string& start) {
  return text.compare(0, start.size(), start) == 0;
}
bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool AnyWrite() {
  for (const TracedCall& call : CallTrace())
    if (call.kind == LayerCall::Write) return true;
  return false;
}
bool AnyOpen() {
  for (const TracedCall& call : CallTrace())
    if (call.kind == LayerCall::Open) return true;
  return false;
}

std::u16string Wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// startDir as the run left it: the walk of the short path appends a backslash to it.
std::u16string StartDirectory() {
  std::u16string dir(startDir);
  if (!dir.empty() && dir.back() == u'\\') dir.pop_back();
  return dir;
}

// --- RunSorter in this process ------------------------------------------------------------------

class RunTest : public VolumeTest {
 protected:
  void SetUp() override {
    VolumeTest::SetUp();
    if (!LetGoOfTheTerminal()) GTEST_SKIP() << "cannot leave the controlling terminal";
    image = dir + "/vol.img";
  }

  // Runs the sorter as Windows would start it from programPath, with the image as drive E:,
  // and gives what it printed; *exitCode receives its result.
  std::string Run(const std::u16string& programPath, int* exitCode = nullptr,
                  const std::vector<std::u16string>& more = {}) {
    RegisterVolume(u'E', image);
    std::vector<const char16_t*> argv = {programPath.c_str()};
    for (const std::u16string& arg : more) argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    StartCapture();
    int code = RunSorter(static_cast<int>(argv.size() - 1), argv.data());
    std::string output = StopCapture();
    if (exitCode != nullptr) *exitCode = code;
    EXPECT_EQ(code, 0);
    EXPECT_EQ(savedBootSector, nullptr);
    EXPECT_EQ(clusterBuffer, nullptr);
    return output;
  }

  std::string image;
};

struct VolumeCase {
  const char* name;
  int fatBits;
  int sizeKiB;
  const char* options;
};

void PrintTo(const VolumeCase& c, std::ostream* os) { *os << c.name; }

const VolumeCase kVolumes[] = {
    {"Fat16", 16, 16 * 1024, ""},
    {"Fat16Sector2048", 16, 64 * 1024, "-S 2048 -s 1"},
    {"Fat32", 32, 64 * 1024, ""},
    {"Fat32Cluster8", 32, 300 * 1024, "-s 8"},
};

class RunOnVolume : public RunTest, public ::testing::WithParamInterface<VolumeCase> {};

// Banner, layout report, the closing prompt, exit code 0, and no byte of the fresh volume
// changed (sorted, its directories stay as they are).
TEST_P(RunOnVolume, PrintsBannerReportAndPromptAndChangesNothing) {
  const VolumeCase& c = GetParam();
  MakeVolume(image, c.fatBits, c.sizeKiB, c.options);
  const std::vector<uint8_t> before = ReadBytes(image);
  const std::string output = Run(u"E:\\orvel-sort.exe");
  EXPECT_TRUE(StartsWith(output, kBanner + ReportOf(image))) << output;
  EXPECT_TRUE(EndsWith(output, kPrompt)) << output;
  EXPECT_EQ(ReadBytes(image), before);
}

INSTANTIATE_TEST_SUITE_P(Volumes, RunOnVolume, ::testing::ValuesIn(kVolumes),
                         [](const ::testing::TestParamInfo<VolumeCase>& caseInfo) {
                           return std::string(caseInfo.param.name);
                         });

// A FAT12 volume ends the run after the banner and the refusal: nothing is allocated, nothing
// written, and the volume is byte-identical.
TEST_F(RunTest, Fat12VolumeIsRefusedAndLeftAlone) {
  MakeVolume(image, 12, 1024);
  const std::vector<uint8_t> before = ReadBytes(image);
  EXPECT_EQ(Run(u"E:\\orvel-sort.exe"), kBanner + std::string(kNoFat) + kPrompt);
  EXPECT_FALSE(AnyWrite());
  EXPECT_EQ(CallCount(LayerCall::Allocate), 0u);
  EXPECT_EQ(ReadBytes(image), before);
}

struct EarlyExit {
  const char* name;
  const char16_t* programPath;
  const char* volume;  // "fat16", "missing" or "empty"
  LayerCall failing;   // LayerCall::Count: no fault armed
  const char* message;
};

void PrintTo(const EarlyExit& c, std::ostream* os) { *os << c.name; }

const EarlyExit kEarlyExits[] = {
    {"VolumeMissing", u"E:\\orvel-sort.exe", "missing", LayerCall::Count,
     "Set pointer error 6. Boot sector.\n"},
    {"DriveNotAVolume", u"Q:\\orvel-sort.exe", "fat16", LayerCall::Count,
     "Set pointer error 6. Boot sector.\n"},
    {"EmptyVolume", u"E:\\orvel-sort.exe", "empty", LayerCall::Count,
     "Read sectors error 27. Boot sector\n"},
    {"BootSectorUnreadable", u"E:\\orvel-sort.exe", "fat16", LayerCall::Read,
     "Read sectors error 30. Boot sector\n"},
    {"BootSectorSeekFails", u"E:\\orvel-sort.exe", "fat16", LayerCall::Seek,
     "Set pointer error 30. Boot sector.\n"},
    {"PathWithoutABackslash", u"orvel-sort.exe", "fat16", LayerCall::Count,
     "The program path names no directory.\n"},
    {"EmptyPath", u"", "fat16", LayerCall::Count, "The program path names no directory.\n"},
};

class RunEndsEarly : public RunTest, public ::testing::WithParamInterface<EarlyExit> {};

// The reason follows the banner, then the closing prompt; nothing is written.
TEST_P(RunEndsEarly, PrintsTheReasonAndThePrompt) {
  const EarlyExit& c = GetParam();
  if (strcmp(c.volume, "fat16") == 0) MakeVolume(image, 16, 16 * 1024);
  if (strcmp(c.volume, "empty") == 0) WriteBytes(image, {});
  const std::vector<uint8_t> before = ReadBytes(image);
  ResetFaults();
  if (c.failing != LayerCall::Count) FailCalls(c.failing, 1, kErrorReadFault);
  EXPECT_EQ(Run(c.programPath), kBanner + std::string(c.message) + kPrompt);
  EXPECT_FALSE(AnyWrite());
  EXPECT_EQ(ReadBytes(image), before);
}

INSTANTIATE_TEST_SUITE_P(EarlyExits, RunEndsEarly, ::testing::ValuesIn(kEarlyExits),
                         [](const ::testing::TestParamInfo<EarlyExit>& caseInfo) {
                           return std::string(caseInfo.param.name);
                         });

// startDir takes at most 259 characters: a longer directory part ends the run before the
// volume is opened.
TEST_F(RunTest, StartDirectoryOf260CharactersIsTooLong) {
  MakeVolume(image, 16, 16 * 1024);
  const std::string tooLong = "E:\\" + std::string(257, 'A');  // 260 characters
  ResetFaults();
  EXPECT_EQ(
      Run(Wide(tooLong + "\\orvel-sort.exe")),
      kBanner + std::string("The program path is too long for the start directory.\n") + kPrompt);
  EXPECT_FALSE(AnyOpen());

  const std::string longest = "E:\\" + std::string(256, 'A');  // 259 characters
  const std::string output = Run(Wide(longest + "\\orvel-sort.exe"));
  EXPECT_NE(output.find(ReportOf(image)), std::string::npos) << output;
  EXPECT_EQ(output.find("too long"), std::string::npos) << output;
  EXPECT_TRUE(EndsWith(output, kPrompt));
  EXPECT_EQ(StartDirectory(), Wide(longest));
}

// The device is named by the first two characters of the program path, whatever follows, and
// the start directory is the path up to its last backslash.
TEST_F(RunTest, ProgramPathGivesTheVolumeAndTheStartDirectory) {
  MakeVolume(image, 32, 64 * 1024);
  const std::string report = kBanner + ReportOf(image);

  std::string output = Run(u"E:\\orvel-sort.exe");
  EXPECT_TRUE(StartsWith(output, report)) << output;
  EXPECT_EQ(std::u16string(volumePath), u"\\\\.\\E:");
  EXPECT_EQ(StartDirectory(), u"E:");

  // Messages of the short path, if any, stand between the banner and the report.
  output = Run(u"e:\\Music\\Album 1\\orvel-sort.exe");
  EXPECT_TRUE(StartsWith(output, kBanner)) << output;
  EXPECT_NE(output.find(ReportOf(image)), std::string::npos) << output;
  EXPECT_EQ(std::u16string(volumePath), u"\\\\.\\e:");
  EXPECT_EQ(StartDirectory(), u"e:\\Music\\Album 1");
}

// Arguments after the first are not read.
TEST_F(RunTest, FurtherArgumentsAreIgnored) {
  MakeVolume(image, 16, 16 * 1024);
  const std::string alone = Run(u"E:\\orvel-sort.exe");
  const std::string withMore = Run(u"E:\\orvel-sort.exe", nullptr, {u"Q:\\", u"--help", u""});
  EXPECT_EQ(withMore, alone);
}

// Either buffer of the run cannot be allocated: the message follows the report, the run goes to
// its end, and the buffer that was obtained is released.
TEST_F(RunTest, BufferAllocationFailureEndsTheRun) {
  MakeVolume(image, 16, 64 * 1024, "-S 2048 -s 4");
  const std::vector<uint8_t> before = ReadBytes(image);
  const std::string report = kBanner + ReportOf(image);

  // The two buffers: one sector, then one cluster, allocated one after the other.
  ResetFaults();
  Run(u"E:\\orvel-sort.exe");
  std::vector<uint32_t> sizes;
  for (const TracedCall& call : CallTrace())
    if (call.kind == LayerCall::Allocate) sizes.push_back(call.size);
  uint32_t sector = 0;
  while (sector + 1 < sizes.size() && !(sizes[sector] == 2048 && sizes[sector + 1] == 8192))
    ++sector;
  ASSERT_LT(sector + 1, sizes.size()) << "no allocation of the two buffers";

  for (uint32_t failing : {sector + 1, sector + 2}) {
    ResetFaults();
    FailCalls(LayerCall::Allocate, failing, kErrorNotEnoughMemory);
    const std::string output = Run(u"E:\\orvel-sort.exe");
    EXPECT_TRUE(EndsWith(output, report + "Memory allocation error\n" + kPrompt)) << output;
    EXPECT_FALSE(AnyWrite());
  }
  EXPECT_EQ(ReadBytes(image), before);
}

// --- The built program -------------------------------------------------------------------------

struct ProgramRun {
  int exitCode;
  std::string out;
  std::string err;
};

class ProgramTest : public VolumeTest {
 protected:
  // Runs the built program with the arguments (already quoted for the shell) in a session of
  // its own, without a controlling terminal, so that the closing wait ends at once.
  ProgramRun RunProgram(const std::string& arguments) {
    const std::string out = dir + "/stdout";
    const std::string err = dir + "/stderr";
    ProgramRun run;
    run.exitCode =
        RunCommand("cd " + ShellQuote(dir) + " && setsid -w " + ShellQuote(ORVEL_BINARY) + " " +
                   arguments + " >" + ShellQuote(out) + " 2>" + ShellQuote(err) + " </dev/null");
    const std::vector<uint8_t> o = ReadBytes(out);
    const std::vector<uint8_t> e = ReadBytes(err);
    run.out.assign(o.begin(), o.end());
    run.err.assign(e.begin(), e.end());
    return run;
  }
};

class ProgramOnVolume : public ProgramTest, public ::testing::WithParamInterface<VolumeCase> {};

TEST_P(ProgramOnVolume, PrintsBannerReportAndPromptAndChangesNothing) {
  const VolumeCase& c = GetParam();
  const std::string image = dir + "/vol.img";
  MakeVolume(image, c.fatBits, c.sizeKiB, c.options);
  const std::vector<uint8_t> before = ReadBytes(image);
  ProgramRun run = RunProgram(ShellQuote(image));
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_TRUE(StartsWith(run.out, kBanner + ReportOf(image))) << run.out;
  EXPECT_TRUE(EndsWith(run.out, kPrompt)) << run.out;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(ReadBytes(image), before);
}

INSTANTIATE_TEST_SUITE_P(Volumes, ProgramOnVolume, ::testing::ValuesIn(kVolumes),
                         [](const ::testing::TestParamInfo<VolumeCase>& caseInfo) {
                           return std::string(caseInfo.param.name);
                         });

TEST_F(ProgramTest, Fat12VolumeIsRefusedAndLeftByteIdentical) {
  const std::string image = dir + "/vol.img";
  MakeVolume(image, 12, 1024);
  const std::vector<uint8_t> before = ReadBytes(image);
  ProgramRun run = RunProgram(ShellQuote(image));
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, kBanner + std::string(kNoFat) + kPrompt);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(ReadBytes(image), before);
}

// A volume that opens but holds no boot sector is the sorter's to report, on standard output;
// the exit status is that of a volume that cannot be used.
TEST_F(ProgramTest, EmptyVolumeIsReportedByTheSorter) {
  WriteBytes(dir + "/empty.img", {});
  ProgramRun run = RunProgram("empty.img");
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, kBanner + std::string("Read sectors error 27. Boot sector\n") + kPrompt);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(ReadBytes(dir + "/empty.img").size(), 0u);
}

// A start directory that is not on the volume: the run still reports the layout and ends with
// the prompt, and exits with 4, since nothing it was asked to sort was sorted.
TEST_F(ProgramTest, DirectoryArgumentStartsTheRunThere) {
  const std::string image = dir + "/vol.img";
  MakeVolume(image, 16, 16 * 1024);
  const std::vector<uint8_t> before = ReadBytes(image);
  ProgramRun run = RunProgram(ShellQuote(image) + " 'Music/Album 1'");
  EXPECT_EQ(run.exitCode, 4);
  EXPECT_TRUE(StartsWith(run.out, kBanner)) << run.out;
  EXPECT_TRUE(EndsWith(run.out, kPrompt)) << run.out;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(ReadBytes(image), before);
}

TEST_F(ProgramTest, HelpAndVersion) {
  for (const char* option : {"--help", "-h"}) {
    ProgramRun run = RunProgram(option);
    EXPECT_EQ(run.exitCode, 0) << option;
    EXPECT_TRUE(StartsWith(run.out, "Usage: orvel-sort [OPTION]... VOLUME [DIRECTORY]\n"))
        << run.out;
    EXPECT_NE(run.out.find("--version"), std::string::npos);
    EXPECT_EQ(run.err, "");
  }
  // Help wins over the operands, wherever it stands.
  EXPECT_EQ(RunProgram("missing.img --help").exitCode, 0);
  ProgramRun run = RunProgram("--version");
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, "orvel-sort 1.0\n");
  EXPECT_EQ(run.err, "");
}

// A wrong command line: the usage on standard error, nothing on standard output, exit 2.
TEST_F(ProgramTest, UsageErrors) {
  const std::string usage = RunProgram("--help").out;
  const struct {
    const char* arguments;
    const char* first;
  } cases[] = {
      {"", "orvel-sort: missing VOLUME\n"},
      {"a.img b c", "orvel-sort: too many arguments\n"},
      {"-x a.img", "orvel-sort: unknown option -x\n"},
      {"--", "orvel-sort: missing VOLUME\n"},
  };
  for (const auto& c : cases) {
    ProgramRun run = RunProgram(c.arguments);
    EXPECT_EQ(run.exitCode, 2) << c.arguments;
    EXPECT_EQ(run.out, "") << c.arguments;
    EXPECT_EQ(run.err, c.first + usage) << c.arguments;
  }
}

// After "--" an operand that begins with a dash is a volume.
TEST_F(ProgramTest, OperandsAfterTheEndOfOptions) {
  MakeVolume(dir + "/-vol.img", 12, 1024);
  ProgramRun run = RunProgram("-- -vol.img");
  EXPECT_EQ(run.exitCode, 1) << run.err;
  EXPECT_EQ(run.out, kBanner + std::string(kNoFat) + kPrompt);
}

// A volume that cannot be opened for reading and writing: one line on standard error naming it
// and the reason, nothing on standard output, exit 1.
TEST_F(ProgramTest, VolumeThatCannotBeOpened) {
  const std::string missing = dir + "/missing.img";
  ProgramRun run = RunProgram(ShellQuote(missing));
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "orvel-sort: cannot open " + missing +
                         " for reading and writing: No such file or directory\n");

  run = RunProgram(ShellQuote(dir));
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "orvel-sort: cannot open " + dir + " for reading and writing: Is a directory\n");

  if (geteuid() != 0) {
    const std::string readOnly = dir + "/ro.img";
    MakeVolume(readOnly, 16, 16 * 1024);
    ASSERT_EQ(chmod(readOnly.c_str(), 0444), 0);
    run = RunProgram(ShellQuote(readOnly));
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "orvel-sort: cannot open " + readOnly +
                           " for reading and writing: Permission denied\n");
  }
}

// --- Mounted volumes ----------------------------------------------------------------------------

class MountTable : public VolumeTest {
 protected:
  void SetUp() override {
    VolumeTest::SetUp();
    image = dir + "/vol.img";
    WriteBytes(image, std::vector<uint8_t>(4096, 0));
    table = dir + "/mounts";
  }
  void Table(const std::string& text) {
    std::ofstream out(table, std::ios::trunc);
    out << text;
  }
  bool Mounted(const std::string& path, std::string* where = nullptr) {
    std::string place;
    bool mounted = IsVolumeMounted(path, table, &place);
    if (where != nullptr) *where = place;
    return mounted;
  }

  std::string image;
  std::string table;
};

TEST_F(MountTable, ListedByPathIsMounted) {
  Table("proc /proc proc rw 0 0\n" + image + " /media/card vfat rw,relatime 0 0\n");
  std::string where;
  EXPECT_TRUE(Mounted(image, &where));
  EXPECT_EQ(where, "/media/card");
  // Another spelling of the same path, and a link to it.
  EXPECT_TRUE(Mounted(dir + "/./vol.img"));
  ASSERT_EQ(symlink(image.c_str(), (dir + "/link.img").c_str()), 0);
  EXPECT_TRUE(Mounted(dir + "/link.img"));
  // The table names the link.
  Table(dir + "/link.img /media/card vfat rw 0 0\n");
  EXPECT_TRUE(Mounted(image));
}

TEST_F(MountTable, EscapedBlanksInTheTable) {
  const std::string spaced = dir + "/my card.img";
  WriteBytes(spaced, std::vector<uint8_t>(4096, 0));
  std::string escaped = spaced;
  escaped.replace(escaped.find(' '), 1, "\\040");
  Table(escaped + " /media/my\\040card\\011x vfat rw 0 0\n");
  std::string where;
  EXPECT_TRUE(Mounted(spaced, &where));
  EXPECT_EQ(where, "/media/my card\tx");
  EXPECT_FALSE(Mounted(image));
}

TEST_F(MountTable, NotListedIsNotMounted) {
  Table("proc /proc proc rw 0 0\n" + dir + "/other.img /media/card vfat rw 0 0\nbroken\n\n");
  EXPECT_FALSE(Mounted(image));
  Table("");
  EXPECT_FALSE(Mounted(image));
  table = dir + "/no-such-table";
  EXPECT_FALSE(Mounted(image));
}

// A block device is the same volume as a listed one when their device numbers are equal, under
// whatever name. The nodes made here are never opened.
TEST_F(MountTable, BlockDeviceListedUnderAnotherName) {
  const std::string listed = dir + "/listed";
  const std::string alias = dir + "/alias";
  const std::string other = dir + "/other";
  if (mknod(listed.c_str(), S_IFBLK | 0600, makedev(7, 250)) != 0)
    GTEST_SKIP() << "cannot make device nodes here";
  ASSERT_EQ(mknod(alias.c_str(), S_IFBLK | 0600, makedev(7, 250)), 0);
  ASSERT_EQ(mknod(other.c_str(), S_IFBLK | 0600, makedev(7, 251)), 0);
  Table(listed + " /media/card vfat rw 0 0\n");
  EXPECT_TRUE(Mounted(alias));
  EXPECT_FALSE(Mounted(other));
  EXPECT_FALSE(Mounted(image));
}

// The system's own mount table: the block device of a mounted file system is in use.
TEST_F(MountTable, MountedBlockDeviceOfThisSystem) {
  std::ifstream mounts("/proc/self/mounts");
  std::string line;
  std::string device;
  while (device.empty() && std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string source;
    fields >> source;
    struct stat st {};
    if (!source.empty() && source[0] == '/' && stat(source.c_str(), &st) == 0 &&
        S_ISBLK(st.st_mode))
      device = source;
  }
  if (device.empty()) GTEST_SKIP() << "no mounted block device is visible";
  std::string where;
  EXPECT_TRUE(IsVolumeMounted(device, "/proc/self/mounts", &where)) << device;
  EXPECT_FALSE(where.empty());
  EXPECT_FALSE(IsVolumeMounted(image, "/proc/self/mounts", &where));
}

// A volume that is really mounted, through a loop device: the program refuses the image, the
// loop device and another node of that device, before it opens anything for writing.
TEST_F(ProgramTest, MountedVolumeIsRefused) {
  const std::string image = dir + "/mounted.img";
  const std::string mountPoint = dir + "/mnt";
  MustRun("truncate -s 8M " + ShellQuote(image) + " && mkdir " + ShellQuote(mountPoint));
  std::string output;
  if (geteuid() != 0 ||
      RunCommand("PATH=$PATH:/usr/sbin:/sbin; mkfs.ext2 -q -F " + ShellQuote(image) +
                     " && mount -o loop " + ShellQuote(image) + " " + ShellQuote(mountPoint),
                 &output) != 0)
    GTEST_SKIP() << "cannot mount a volume here: " << output;
  struct Unmount {
    std::string point;
    ~Unmount() { RunCommand("umount " + ShellQuote(point)); }
  } unmount{mountPoint};

  std::string loopDevice;
  {
    std::ifstream mounts("/proc/self/mounts");
    std::string line;
    while (std::getline(mounts, line)) {
      std::istringstream fields(line);
      std::string source, target;
      fields >> source >> target;
      if (target == mountPoint) loopDevice = source;
    }
  }
  const std::string alias = dir + "/alias";
  struct stat st {};
  const bool haveAlias = !loopDevice.empty() && stat(loopDevice.c_str(), &st) == 0 &&
                         mknod(alias.c_str(), S_IFBLK | 0600, st.st_rdev) == 0;

  std::vector<std::string> names = {image, loopDevice};
  if (haveAlias) names.push_back(alias);
  for (const std::string& name : names) {
    ProgramRun run = RunProgram(ShellQuote(name));
    EXPECT_EQ(run.exitCode, 1) << name;
    EXPECT_EQ(run.out, "") << name;
    EXPECT_EQ(run.err,
              "orvel-sort: " + name + " is mounted on " + mountPoint + "; unmount it first\n");
  }
}

}  // namespace
