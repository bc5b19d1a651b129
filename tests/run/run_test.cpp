// One whole run: RunSorter in this process from a program path, and the built program with its
// Linux command line, on volumes made by mkfs.fat. The run's own lines are checked exactly; the
// lines of the directories between the layout report and the closing prompt are not.
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "linux/disk/mounts.h"
#include "platform/platform.h"
#include "platform/posix/faults.h"
#include "platform/posix/posix_layer.h"
#include "sorter.h"
#include "support/e2e_support.h"
#include "support/fat_reader.h"
#include "support/linux_card.h"
#include "support/support.h"
#include "support/trace.h"

namespace {

const char kBanner[] = "Orvel Audio file sorter v1.0\n";
const char kPrompt[] = "\nPress any key to continue\n";
const char kNoFat[] = "No FAT16/FAT32 file system found.\n";

// The layout report that the boot sector of an image implies, by the tests' own reader.
std::string ReportOf(const std::string& image) {
  FatImage fat;
  std::string error;
  if (!OpenFatImage(image, &fat, &error)) return "(" + error + ")";
  return ExpectedLayoutReport(fat.geometry);
}

bool StartsWith(const std::string& text, const std::string& start) {
  return text.compare(0, start.size(), start) == 0;
}
bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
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

const VolumeKind kVolumes[] = {kFat16, kFat16Sector2048, kFat32, kFat32Cluster4K};

class RunOnVolume : public RunTest, public ::testing::WithParamInterface<VolumeKind> {};

// Banner, layout report, the closing prompt, exit code 0, and no byte of the fresh volume
// changed (sorted, its directories stay as they are).
TEST_P(RunOnVolume, PrintsBannerReportAndPromptAndChangesNothing) {
  MakeVolume(image, GetParam());
  const std::vector<uint8_t> before = ReadBytes(image);
  const std::string output = Run(u"E:\\orvel-sort.exe");
  EXPECT_TRUE(StartsWith(output, kBanner + ReportOf(image))) << output;
  EXPECT_TRUE(EndsWith(output, kPrompt)) << output;
  EXPECT_EQ(ReadBytes(image), before);
}

INSTANTIATE_TEST_SUITE_P(Volumes, RunOnVolume, ::testing::ValuesIn(kVolumes),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// A FAT12 volume ends the run after the banner and the refusal: nothing is allocated, nothing
// written, and the volume is byte-identical.
TEST_F(RunTest, Fat12VolumeIsRefusedAndLeftAlone) {
  MakeVolume(image, 12, 1024);
  const std::vector<uint8_t> before = ReadBytes(image);
  EXPECT_EQ(Run(u"E:\\orvel-sort.exe"), kBanner + std::string(kNoFat) + kPrompt);
  EXPECT_FALSE(AnyTraced(LayerCall::Write));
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
  EXPECT_FALSE(AnyTraced(LayerCall::Write));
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
  EXPECT_FALSE(AnyTraced(LayerCall::Open));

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

// The Windows program over a card: the first run writes the directories it reorders; a second
// run finds each one in order, writes nothing to the device (not even sector 0) and still ends
// each directory's line in "done".
TEST_F(RunTest, ASecondRunOverASortedVolumeWritesNothing) {
  MakeVolume(image, kFat32);
  BuildTree(image, CardSteps(CardAlbums()), dir + "/source");
  ASSERT_FALSE(HasFailure()) << "the card could not be made";
  ResetFaults();
  Run(u"E:\\orvel-sort.exe");
  ReleaseDirList();
  EXPECT_GT(CountTraced(LayerCall::Write), 0);
  const std::vector<uint8_t> sorted = ReadBytes(image);

  ResetFaults();
  const std::string output = Run(u"E:\\orvel-sort.exe");
  ReleaseDirList();
  EXPECT_EQ(CountTraced(LayerCall::Write), 0) << TraceText(TraceOf::Transfers);
  EXPECT_EQ(ReadBytes(image), sorted);
  size_t lines = 0, done = 0;
  std::istringstream text(output);
  for (std::string line; std::getline(text, line);) {
    lines += line.compare(0, 5, "DIR: ") == 0;
    done += line.size() > 9 && line.compare(line.size() - 9, 9, " ... done") == 0;
  }
  EXPECT_EQ(lines, CardAlbums().size() + 1) << output;
  EXPECT_EQ(done, lines) << output;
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
    EXPECT_FALSE(AnyTraced(LayerCall::Write));
  }
  EXPECT_EQ(ReadBytes(image), before);
}

// --- Interruptions ------------------------------------------------------------------------------

const char kInterrupted[] =
    "\nThe run was interrupted: the directories sorted so far stay sorted, the others are as they "
    "were, and the volume is whole.\n";

struct InterruptedAt {
  const char* name;
  LayerCall kind;
  // Which call of kind the signal comes right before, from the calls of a whole run.
  uint32_t (*nth)(const std::vector<TracedCall>& whole);
  const char* lines;  // the "DIR:" lines the interrupted run prints
};

void PrintTo(const InterruptedAt& c, std::ostream* os) { *os << c.name; }

uint32_t First(const std::vector<TracedCall>&) { return 1; }
// The data write of the second directory: its guard has blanked sector 0.
uint32_t SecondDirectoryData(const std::vector<TracedCall>& whole) {
  uint32_t writes = 0;
  for (const TracedCall& c : whole) writes += c.kind == LayerCall::Write;
  return writes < 5 ? 0 : 5;  // blank, data, restore of the first directory; then blank, data
}
// The final restore, the last write of the run.
uint32_t FinalRestore(const std::vector<TracedCall>& whole) {
  uint32_t writes = 0;
  for (const TracedCall& c : whole) writes += c.kind == LayerCall::Write;
  return writes;
}

const InterruptedAt kInterruptions[] = {
    {"BeforeTheListing", LayerCall::FindFirst, First, ""},
    {"AtTheFirstWrite", LayerCall::Write, First, "DIR: E:\\B\\ ... done\n"},
    {"InTheSecondDirectory", LayerCall::Write, SecondDirectoryData,
     "DIR: E:\\B\\ ... done\nDIR: E:\\A\\ ... done\n"},
    {"AtTheFinalRestore", LayerCall::Write, FinalRestore,
     "DIR: E:\\B\\ ... done\nDIR: E:\\A\\ ... done\nDIR: E:\\ ... done\n"},
};

class RunInterrupted : public RunTest, public ::testing::WithParamInterface<InterruptedAt> {};

// A signal noted at a call of the run: the directory in hand is finished, the next one is not
// begun (nor listed, when the listing is under way), the final restore is made, and the closing
// prompt gives way to the line that tells the volume is whole.
TEST_P(RunInterrupted, FinishesTheDirectoryInHandAndSaysSo) {
  const InterruptedAt& c = GetParam();
  MakeVolume(image, kFat16);
  BuildTree(image,
            {{TreeStep::MakeDir, "B", {}},
             {TreeStep::MakeDir, "A", {}},
             {TreeStep::PutFiles, "B", {"Zulu.mp3", "Alpha.mp3"}},
             {TreeStep::PutFiles, "A", {"Yankee.mp3", "Bravo.mp3"}},
             {TreeStep::PutFiles, "", {"Zebra.txt", "Apple.txt"}}},
            dir + "/source");
  const std::string copy = dir + "/copy.img";
  CopyImage(image, copy);
  ResetFaults();
  Run(u"E:\\orvel-sort.exe");
  const std::vector<TracedCall> whole = CallTrace();
  ReleaseDirList();
  const uint32_t nth = c.nth(whole);
  ASSERT_GT(nth, 0u);
  CopyImage(copy, image);

  ResetFaults();
  WatchForInterruptions();
  ArmFault(FaultAction::Interrupt, c.kind, nth, 1, SIGTERM);
  const std::string output = Run(u"E:\\orvel-sort.exe");
  EXPECT_EQ(output, kBanner + ReportOf(image) + c.lines + kInterrupted);
  EXPECT_TRUE(runOutcome.interrupted);
  EXPECT_EQ(InterruptingSignal(), SIGTERM);
  const std::vector<uint8_t> now = ReadBytes(image);
  const std::vector<uint8_t> was = ReadBytes(copy);
  EXPECT_TRUE(std::equal(now.begin(), now.begin() + 512, was.begin())) << "sector 0 differs";
  if (c.lines[0] == 0) {
    EXPECT_FALSE(AnyTraced(LayerCall::Write));
    EXPECT_EQ(CountTraced(LayerCall::FindFirst), 1) << "the listing went on";
  }
}

INSTANTIATE_TEST_SUITE_P(Points, RunInterrupted, ::testing::ValuesIn(kInterruptions),
                         [](const ::testing::TestParamInfo<InterruptedAt>& caseInfo) {
                           return std::string(caseInfo.param.name);
                         });

// The final restore does not hold and the run was interrupted: the last line does not call the
// volume whole.
TEST_F(RunTest, InterruptedRunWithoutItsBootSectorSaysSo) {
  MakeVolume(image, kFat16);
  BuildTree(image, {{TreeStep::PutFiles, "", {"Zebra.txt", "Apple.txt"}}}, dir + "/source");
  ResetFaults();
  WatchForInterruptions();
  // One directory: blank, data, restore; the final restore's four attempts.
  ArmFault(FaultAction::Interrupt, LayerCall::Write, 2, 1, SIGINT);
  DropWrites(3, 5);
  const std::string output = Run(u"E:\\orvel-sort.exe");
  EXPECT_TRUE(runOutcome.bootSectorNotRestored);
  EXPECT_TRUE(EndsWith(output,
                       "back.\n\nThe run was interrupted, and the boot sector could not be "
                       "restored (see above).\n"))
      << output;
  const std::vector<uint8_t> now = ReadBytes(image);
  EXPECT_TRUE(std::all_of(now.begin(), now.begin() + 512, [](uint8_t b) { return b == 0; }));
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

class ProgramOnVolume : public ProgramTest, public ::testing::WithParamInterface<VolumeKind> {};

// A freshly formatted volume: its root is empty, and the run says so; with -v, the banner and
// the layout report come first.
TEST_P(ProgramOnVolume, ReportsAnEmptyRootAndChangesNothing) {
  const std::string image = dir + "/vol.img";
  MakeVolume(image, GetParam());
  const std::vector<uint8_t> before = ReadBytes(image);
  const std::string kind = GetParam().fatBits == 32 ? "FAT32" : "FAT16";
  const std::string report =
      "vol.img: " + kind + ", 1 directory\n" + ReportLine("/", "empty") + "1 directory: empty\n";
  ProgramRun run = RunProgram("vol.img");
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, report);
  EXPECT_EQ(run.err, "");
  run = RunProgram("-v vol.img");
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, ExpectedLinuxLayout(MustOpenFatImage(image).geometry) + report);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(ReadBytes(image), before);
}

INSTANTIATE_TEST_SUITE_P(Volumes, ProgramOnVolume, ::testing::ValuesIn(kVolumes),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// The Linux program sorts FAT12, which the Windows program refuses (RunTest above): a fresh one
// is named as FAT12 and left byte for byte as it was.
TEST_F(ProgramTest, Fat12VolumeIsTakenAndLeftByteIdentical) {
  const std::string image = dir + "/vol.img";
  MakeVolume(image, 12, 1024);
  const std::vector<uint8_t> before = ReadBytes(image);
  ProgramRun run = RunProgram("vol.img");
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out,
            "vol.img: FAT12, 1 directory\n" + ReportLine("/", "empty") + "1 directory: empty\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(ReadBytes(image), before);
}

// A volume that opens but holds no boot sector says what it is, in every mode; the exit status
// is that of a volume that cannot be used.
TEST_F(ProgramTest, EmptyVolumeSaysWhatItIs) {
  WriteBytes(dir + "/empty.img", {});
  for (const char* mode : {"", "--check ", "--list "}) {
    ProgramRun run = RunProgram(std::string(mode) + "empty.img");
    EXPECT_EQ(run.exitCode, 1) << mode;
    EXPECT_EQ(run.out, "") << mode;
    EXPECT_EQ(run.err, "orvel-sort: empty.img is empty: it holds no file system\n") << mode;
  }
  EXPECT_EQ(ReadBytes(dir + "/empty.img").size(), 0u);
}

// The run starts at the directory given as DIRECTORY: the "DIR: " lines are those of its subtree,
// children first, and only its directories' sectors change, while the directories beside and
// above it, out of order as well, stay as they were. A start directory that is not on the volume
// ends the run after the layout report, with nothing written and exit status 4, since nothing it
// was asked to sort was sorted.
TEST_F(ProgramTest, DirectoryArgumentStartsTheRunThere) {
  const std::string image = dir + "/vol.img";
  MakeVolume(image, kFat16);
  const std::vector<std::string> unordered = {"Zulu song.mp3", "Alpha song.mp3", "MIKE.MP3"};
  std::vector<TreeStep> steps;
  for (const char* path : {"Music", "Music/Album 1", "Music/Album 1/CD 2", "Music/Album 1/CD 1",
                           "Music/Album 2", "Other"}) {
    steps.push_back({TreeStep::MakeDir, path, {}});
    steps.push_back({TreeStep::PutFiles, path, unordered});
  }
  BuildTree(image, steps, dir + "/source");
  const FatImage fat = MustOpenFatImage(image);
  RawDirectory root, start;
  std::vector<RawDirectory> all, subtree;
  std::string error, why;
  ASSERT_TRUE(ReadRootDirectory(fat, &root, &error)) << error;
  ASSERT_TRUE(CollectTree(fat, root, true, &all, &error)) << error;
  ASSERT_TRUE(FindDirectory(fat, "Music/Album 1", &start, &error)) << error;
  ASSERT_TRUE(CollectTree(fat, start, true, &subtree, &error)) << error;
  ASSERT_EQ(subtree.size(), 3u);
  for (const RawDirectory& d : all) {
    if (!d.isRoot) {
      ASSERT_FALSE(CheckSortedDirectory(d, &why)) << d.shortPath << " is in order";
    }
  }
  const std::string before = dir + "/before.img";
  CopyImage(image, before);

  ProgramRun run = RunProgram("--order short " + ShellQuote(image) + " 'Music/Album 1'");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, ExpectedReport(image, fat, MustOpenFatImage(image), subtree) +
                         JournalLine(NewestJournal(), image));
  EXPECT_EQ(run.err, "");
  std::vector<ByteRange> ranges;
  for (const RawDirectory& d : subtree) {
    RawDirectory now = MustReadDirectory(fat, d.firstCluster);
    EXPECT_TRUE(CheckSortedDirectory(now, &why)) << d.shortPath << ": " << why;
    ranges.insert(ranges.end(), d.ranges.begin(), d.ranges.end());
  }
  std::vector<uint64_t> changed;
  ASSERT_TRUE(ChangedSectors(before, image, fat.geometry.bytesPerSector, &changed, &error))
      << error;
  EXPECT_FALSE(changed.empty());
  for (uint64_t sector : changed)
    EXPECT_TRUE(
        InsideRanges(ranges, sector * fat.geometry.bytesPerSector, fat.geometry.bytesPerSector))
        << "sector " << sector << " lies outside the start directory's subtree";
  std::string fsck;
  EXPECT_EQ(CheckVolume(image, &fsck), 0) << fsck;

  CopyImage(image, before);
  run = RunProgram(ShellQuote(image) + " 'Music/Album 3'");
  EXPECT_EQ(run.exitCode, 4);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "orvel-sort: no directory /Music/Album 3 on the volume; not found\n");
  ASSERT_TRUE(ChangedSectors(before, image, fat.geometry.bytesPerSector, &changed, &error))
      << error;
  EXPECT_TRUE(changed.empty()) << changed.size() << " sectors changed";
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
  EXPECT_EQ(run.out, "orvel-sort 1.1\n");
  EXPECT_EQ(run.err, "");
}

// A wrong command line: one line that names the problem and one that points to the help, on
// standard error, nothing on standard output, exit 2.
TEST_F(ProgramTest, UsageErrors) {
  const std::string usage = "Try 'orvel-sort --help' for more information.\n";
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
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out,
            "-vol.img: FAT12, 1 directory\n" + ReportLine("/", "empty") + "1 directory: empty\n");
  EXPECT_EQ(run.err, "");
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
  EXPECT_EQ(run.err, "orvel-sort: " + dir +
                         " is a folder, not a volume: VOLUME is an image file or a block device "
                         "(lsblk lists the devices)\n");
}

// A volume that the system will not open for writing: one line on standard error naming it and
// the reason, nothing on standard output, exit 1, the volume unchanged. Without root, a file
// without write permission is refused; root passes over permission bits, so the file is made
// immutable instead, or attached to a read-only loop device, where this machine allows it.
TEST_F(ProgramTest, ReadOnlyVolumeCannotBeOpened) {
  std::string volume = dir + "/ro.img";
  MakeVolume(volume, kFat16);
  const std::vector<uint8_t> before = ReadBytes(volume);
  struct Undo {
    std::string immutable, loopDevice;
    ~Undo() {
      if (!immutable.empty()) RunCommand("chattr -i " + ShellQuote(immutable));
      if (!loopDevice.empty()) RunCommand("losetup -d " + ShellQuote(loopDevice));
    }
  } undo;
  std::string reason, output;
  if (geteuid() != 0) {
    ASSERT_EQ(chmod(volume.c_str(), 0444), 0);
    reason = "Permission denied";
  } else if (RunCommand("chattr +i " + ShellQuote(volume), &output) == 0) {
    undo.immutable = volume;
    reason = "Operation not permitted";
  } else if (RunCommand("PATH=$PATH:/usr/sbin:/sbin losetup -r -f --show " + ShellQuote(volume),
                        &output) == 0 &&
             output.rfind("/dev/", 0) == 0) {
    output.erase(output.find_last_not_of("\n") + 1);
    undo.loopDevice = volume = output;
    reason = "Read-only file system";
  } else {
    GTEST_SKIP() << "running as root, and neither the immutable attribute nor a read-only loop "
                    "device is to be had here: "
                 << output;
  }
  ProgramRun run = RunProgram(ShellQuote(volume));
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "orvel-sort: cannot open " + volume + " for reading and writing: " + reason + "\n");
  EXPECT_EQ(ReadBytes(dir + "/ro.img"), before);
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
    // The device and the way on: the image is told through its loop device.
    EXPECT_EQ(run.err, "orvel-sort: " + name + " is mounted on " + mountPoint +
                           (name == image ? " (through " + loopDevice + ")" : "") +
                           "; unmount it first (udisksctl unmount -b " + loopDevice +
                           ", or eject it in the file manager without pulling it out), then: "
                           "orvel-sort " +
                           name + "\n");
  }
}

}  // namespace
