// The host directory tree inside whole runs: the "DIR: " lines that the short path and the
// directory list give, in process through RunSorter and through the built program, and the runs
// that sort nothing because the start directory has no short path.
#include <unistd.h>

#include <string>
#include <vector>

#include "hosttree/hosttree_support.h"
#include "platform/platform.h"
#include "platform/posix/faults.h"
#include "support/e2e_support.h"
#include "support/fat_reader.h"
#include "support/trace.h"

namespace {

const char kBanner[] = "Orvel Audio file sorter v1.0\n";
const char kPrompt[] = "\nPress any key to continue\n";

std::string DirLines(std::initializer_list<const char*> paths) {
  std::string text;
  for (const char* path : paths) text += std::string("DIR: ") + path + " ... done\n";
  return text;
}

class StartDirectoryRun : public VolumeTest, public ::testing::WithParamInterface<VolumeKind> {
 protected:
  void SetUp() override {
    VolumeTest::SetUp();
    if (!LetGoOfTheTerminal()) GTEST_SKIP() << "cannot leave the controlling terminal";
    image = dir + "/vol.img";
    MakeVolume(image, GetParam().fatBits, GetParam().sizeKiB, "-s 1");
    // Made out of order, so that a sort of any of these directories would change it.
    std::string arguments;
    for (const char* path : {"Other", "Music", "Music/Album Two", "Music/Album One",
                             "Music/Album One/CD 2", "Music/Album One/CD 1", "Music/Motörhead"})
      arguments += " " + ShellQuote(std::string("::/") + path);
    ASSERT_EQ(Mtools(image, "mmd", arguments), 0);
    report = ExpectedLayoutReport(MustOpenFatImage(image).geometry);
    ResetFaults();
  }

  // Runs the sorter as Windows would start it from programPath (UTF-8) with the image as E:.
  std::string Run(const std::string& programPath) {
    ReleaseDirList();  // of a run before, which the next one forgets
    RegisterVolume(u'E', image);
    std::u16string path = Wide(programPath);
    const char16_t* argv[] = {path.c_str(), nullptr};
    StartCapture();
    EXPECT_EQ(RunSorter(1, argv), 0);
    return StopCapture();
  }

  std::string image;
  std::string report;  // the layout report that the image's boot sector implies
};

TEST_P(StartDirectoryRun, ANestedStartDirectoryGivesItsSubtreeChildrenFirst) {
  EXPECT_EQ(Run("E:\\Music\\orvel-sort.exe"),
            kBanner + report +
                DirLines({"E:\\MUSIC\\ALBUMT~1\\", "E:\\MUSIC\\ALBUMO~1\\CD2~1\\",
                          "E:\\MUSIC\\ALBUMO~1\\CD1~1\\", "E:\\MUSIC\\ALBUMO~1\\",
                          "E:\\MUSIC\\MOTÖRH~1\\", "E:\\MUSIC\\"}) +
                kPrompt);
  ResetFaults();
  EXPECT_EQ(Run("E:\\Music\\Album One\\CD 1\\orvel-sort.exe"),
            kBanner + report + DirLines({"E:\\MUSIC\\ALBUMO~1\\CD1~1\\"}) + kPrompt);
}

TEST_P(StartDirectoryRun, TheRootGivesTheWholeVolumeAndComesLast) {
  std::string console = Run("E:\\orvel-sort.exe");
  EXPECT_EQ(console,
            kBanner + report +
                DirLines({"E:\\OTHER\\", "E:\\MUSIC\\ALBUMT~1\\", "E:\\MUSIC\\ALBUMO~1\\CD2~1\\",
                          "E:\\MUSIC\\ALBUMO~1\\CD1~1\\", "E:\\MUSIC\\ALBUMO~1\\",
                          "E:\\MUSIC\\MOTÖRH~1\\", "E:\\MUSIC\\", "E:\\"}) +
                kPrompt);
  std::string output;
  EXPECT_EQ(RunCommand("fsck.fat -n " + ShellQuote(image), &output), 0) << output;
}

// A start directory with no complete short path: the reason in one line before the layout
// report, then the prompt; nothing is listed and nothing is written.
TEST_P(StartDirectoryRun, AStartDirectoryWithoutAShortPathSortsNothing) {
  const std::vector<uint8_t> before = ReadBytes(image);
  struct Case {
    const char* programPath;
    uint32_t failedFindFirst;  // 0: none
    const char* lines;
  } cases[] = {
      {"E:\\music\\orvel-sort.exe", 0,
       "No short path for the start directory E:\\music: no directory is named music\n"},
      {"E:\\MUSIC\\ALBUMO~1\\orvel-sort.exe", 0,
       "No short path for the start directory E:\\MUSIC\\ALBUMO~1: no directory is named "
       "MUSIC\n"},
      {"E:\\Music\\Album Three\\orvel-sort.exe", 0,
       "No short path for the start directory E:\\Music\\Album Three: no directory is named "
       "Album Three\n"},
      {"E:\\Music\\Album One\\orvel-sort.exe", 2,
       "Find first error: 21\n"
       "No short path for the start directory E:\\Music\\Album One: the directory that holds "
       "Album One cannot be listed\n"},
  };
  for (const Case& c : cases) {
    ResetFaults();
    if (c.failedFindFirst != 0) FailCalls(LayerCall::FindFirst, c.failedFindFirst, 21);
    EXPECT_EQ(Run(c.programPath), kBanner + std::string(c.lines) + report + kPrompt);
    EXPECT_FALSE(AnyTraced(LayerCall::Write)) << c.programPath;
  }
  EXPECT_EQ(ReadBytes(image), before);
}

// The directory list's listings follow the short path's: from Music, one listing of the root.
TEST_P(StartDirectoryRun, ListingFailuresOfTheDirectoryListComeAfterTheLayoutReport) {
  // The listings: E: (short path), then Music, Album Two, Album One (refused), Motörhead.
  FailCalls(LayerCall::FindFirst, 4, 5);
  EXPECT_EQ(Run("E:\\Music\\orvel-sort.exe"),
            kBanner + report + "Find first error: 5\n" +
                DirLines({"E:\\MUSIC\\ALBUMT~1\\", "E:\\MUSIC\\MOTÖRH~1\\", "E:\\MUSIC\\"}) +
                kPrompt);

  // The start directory itself cannot be listed: no "DIR: " line at all.
  ResetFaults();
  FailCalls(LayerCall::FindFirst, 2, 5);
  EXPECT_EQ(Run("E:\\Music\\orvel-sort.exe"), kBanner + report + "Find first error: 5\n" + kPrompt);
}

INSTANTIATE_TEST_SUITE_P(Kinds, StartDirectoryRun, ::testing::ValuesIn(kVolumeKinds),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// The built program, given the start directory by long names on its Linux command line.
class StartDirectoryProgram : public VolumeTest {};

// DIRECTORY names a directory as FAT matches names: by its long name, by its 8.3 name as a
// listing shows it, and by either in another letter case; a name that finds nothing stops the
// program before anything is said about the run.
TEST_F(StartDirectoryProgram, TheProgramStartsAtTheDirectoryItIsGiven) {
  const std::string image = dir + "/vol.img";
  MakeVolume(image, 32, 40000, "-s 1");
  ASSERT_EQ(Mtools(image, "mmd", "::/Music '::/Music/Album One' '::/Music/Album One/CD 1'"), 0);
  const std::string report = image + ": FAT32, 2 directories\n" +
                             ReportLine("/Music/Album One/", "already in order") +
                             ReportLine("/Music/Album One/CD 1/", "already in order") +
                             "2 directories: 2 already in order\n";

  const std::vector<uint8_t> before = ReadBytes(image);
  for (const char* named : {"Music/Album One", "Music/ALBUMO~1", "music/album one",
                            "MUSIC/albumo~1", "/Music//Album One/"}) {
    std::string console, errors;
    EXPECT_EQ(RunSorterProgram(image, named, &console, &errors), 0) << named << errors;
    EXPECT_EQ(console, report) << named;
    EXPECT_EQ(errors, "") << named;
  }
  std::string console, errors;
  EXPECT_EQ(RunSorterProgram(image, "Music/Album Two", &console, &errors), 4);
  EXPECT_EQ(console, "");
  EXPECT_EQ(errors, "orvel-sort: no directory /Music/Album Two on the volume; not found\n");
  EXPECT_EQ(RunSorterProgram(image, "Music/Album One/CD 1/x", &console, &errors), 4);
  EXPECT_EQ(errors, "orvel-sort: no directory /Music/Album One/CD 1/x on the volume; not found\n");
  EXPECT_EQ(ReadBytes(image), before);
}

}  // namespace
