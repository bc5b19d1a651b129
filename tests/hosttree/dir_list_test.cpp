// The directory list, walked through the directory listing of volumes made by mkfs.fat and
// mtools: post-order, listing order, what is left out and why.
#include <string>
#include <vector>

#include "hosttree/hosttree_support.h"
#include "platform/platform.h"
#include "platform/posix/faults.h"

namespace {

using Paths = std::vector<std::string>;

// The list is made as a run makes it: over the volume's layout, with the record of the run's
// path resolution open, which finds where each listed directory lies.
class DirListTest : public VolumeTest, public ::testing::WithParamInterface<VolumeKind> {
 protected:
  void SetUp() override {
    VolumeTest::SetUp();
    image = dir + "/vol.img";
    MakeVolume(image, GetParam().fatBits, GetParam().sizeKiB, "-s 1");
    std::string report;
    ASSERT_TRUE(OpenSorterOn(image, &report)) << report;
    ResetFaults();
  }

  // Makes the directories, in the order given, in one mmd call.
  void Mmd(std::initializer_list<std::string> paths) {
    std::string arguments;
    for (const std::string& path : paths) arguments += " " + ShellQuote("::/" + path);
    std::string output;
    ASSERT_EQ(Mtools(image, "mmd", arguments, &output), 0) << output;
  }

  // Collects the directories from start (UTF-8); gives the list, with the console text in
  // *console.
  Paths Collect(const std::string& start, std::string* console = nullptr) {
    std::u16string wide = Wide(start);
    OpenDirectoryRecord();
    StartCapture();
    CollectDirectories(wide.c_str());
    std::string text = StopCapture();
    ReleaseDirectoryRecord();
    if (console != nullptr) *console = text;
    return ListedPaths();
  }

  std::string image;
};

TEST_P(DirListTest, ChildrenComeBeforeTheirParentInListingOrder) {
  Mmd({"MUSIC", "MUSIC/ROCK", "MUSIC/POP", "MUSIC/ROCK/LIVE", "OTHER"});
  PutFile(image, "MUSIC/ROCK/SONG.MP3", "files are not looked at");
  std::string console;
  EXPECT_EQ(Collect("E:\\MUSIC", &console), (Paths{"E:\\MUSIC\\ROCK\\LIVE\\", "E:\\MUSIC\\ROCK\\",
                                                   "E:\\MUSIC\\POP\\", "E:\\MUSIC\\"}));
  EXPECT_EQ(console, "");
}

TEST_P(DirListTest, TheRootAsStartDirectory) {
  Mmd({"Music", "Music/Album One", "lower", "Motörhead", "VOL.1", "VOL.1/Inner", "Empty"});
  PutFile(image, "FILE.TXT", "x");
  ASSERT_EQ(Mtools(image, "mattrib", "+h +s ::/VOL.1"), 0);
  EXPECT_EQ(Collect("E:"), (Paths{
                               "E:\\MUSIC\\ALBUMO~1\\",
                               "E:\\MUSIC\\",
                               "E:\\lower\\",         // no short name of its own: the long name
                               "E:\\MOT\x99RH~1\\",   // the bytes on disk
                               "E:\\VOL.1\\INNER\\",  // hidden and system directories are walked
                               "E:\\VOL.1\\",
                               "E:\\EMPTY\\",  // only "." and ".."
                               "E:\\",
                           }));
}

TEST_P(DirListTest, AStartDirectoryWithoutSubdirectoriesIsTheOnlyNode) {
  Mmd({"ALBUM"});
  PutFile(image, "ALBUM/01.MP3", "x");
  PutFile(image, "ALBUM/02.MP3", "x");
  EXPECT_EQ(Collect("E:\\ALBUM"), (Paths{"E:\\ALBUM\\"}));
}

// Only the first character of the long name is tested: HIDDEN~1 is left out with its subtree.
TEST_P(DirListTest, ADirectoryWithALeadingFullStopIsLeftOutWithEverythingBelowIt) {
  Mmd({".hidden", ".hidden/SUB", "SHOWN", "SHOWN/.git", "SHOWN/KEPT"});
  ASSERT_GE(FindShortEntry(MustReadDirectory(MustOpenFatImage(image), 0), "HIDDEN~1   "), 0);
  EXPECT_EQ(Collect("E:"), (Paths{"E:\\SHOWN\\KEPT\\", "E:\\SHOWN\\", "E:\\"}));
}

TEST_P(DirListTest, ADirectoryThatCannotBeListedIsLeftOutWithItsSubtree) {
  Mmd({"A", "A/A1", "B", "B/B1", "C"});
  // The listings: E:, A, A1, B (refused), C.
  FailCalls(LayerCall::FindFirst, 4, 5);
  std::string console;
  EXPECT_EQ(Collect("E:", &console), (Paths{"E:\\A\\A1\\", "E:\\A\\", "E:\\C\\", "E:\\"}));
  EXPECT_EQ(console, "Find first error: 5\n");
}

TEST_P(DirListTest, AStartDirectoryThatCannotBeListedGivesAnEmptyList) {
  std::string console;
  EXPECT_EQ(Collect("E:\\ABSENT", &console), Paths{});
  EXPECT_EQ(console, "Find first error: 3\n");
  EXPECT_EQ(dirListHead, nullptr);
  EXPECT_EQ(dirListTail, nullptr);
}

// The limits of the buffers: a wide path of 257 characters is walked, one of 258 is left out
// with everything below it, and nothing is cut.
TEST_P(DirListTest, PathsBeyondTheBuffersAreLeftOutWhole) {
  // "E:" and 28 levels of "\DDDDDDDD" make 254 characters.
  std::string deep;
  std::vector<std::string> levels;
  for (int i = 0; i < 28; ++i) {
    deep += (i == 0 ? "" : "/") + std::string("D") + std::to_string(1000000 + i);
    levels.push_back(deep);
  }
  levels.push_back(deep + "/AB");         // 257 characters
  levels.push_back(deep + "/ABC");        // 258
  levels.push_back(deep + "/ABC/UNDER");  // below it
  levels.push_back(deep + "/AB/X");       // 259
  std::string arguments;
  for (const std::string& level : levels) arguments += " " + ShellQuote("::/" + level);
  ASSERT_EQ(Mtools(image, "mmd", arguments), 0);

  std::string wideDeep = "E:\\" + deep;
  for (char& c : wideDeep)
    if (c == '/') c = '\\';
  ASSERT_EQ(wideDeep.size(), 254u);
  std::string console;
  Paths paths = Collect("E:", &console);
  EXPECT_EQ(console, "Path too long, directory left out: " + wideDeep + "\\AB\\X\n" +
                         "Path too long, directory left out: " + wideDeep + "\\ABC\n");
  ASSERT_EQ(paths.size(), 30u);
  EXPECT_EQ(paths[0], wideDeep + "\\AB\\");
  EXPECT_EQ(paths[1], wideDeep + "\\");
  EXPECT_EQ(paths.back(), "E:\\");

  // A start directory beyond the limit is not listed at all.
  ReleaseDirList();
  ResetFaults();
  std::string tooLong = wideDeep + "\\ABC";
  EXPECT_EQ(Collect(tooLong, &console), Paths{});
  EXPECT_EQ(console, "Path too long, directory left out: " + tooLong + "\n");
  EXPECT_EQ(CallCount(LayerCall::FindFirst), 0u);
}

TEST_P(DirListTest, APathWithoutAnEightBitFormIsLeftOut) {
  std::string console;
  EXPECT_EQ(Collect("E:\\日本", &console), Paths{});
  EXPECT_EQ(console, "Name not convertible, directory left out: E:\\日本\n");
  EXPECT_EQ(CallCount(LayerCall::FindFirst), 0u);
}

// A damaged entry whose name holds a backslash would name another directory.
TEST_P(DirListTest, ANameWithABackslashIsLeftOut) {
  Mmd({"AXB", "AXB/SUB", "OK"});
  RenameShortEntry(image, 0, "AXB        ", "A\\B        ");
  std::string console;
  EXPECT_EQ(Collect("E:", &console), (Paths{"E:\\OK\\", "E:\\"}));
  EXPECT_EQ(console, "Name not usable in a path, directory left out: E:\\A\\B\n");
}

TEST_P(DirListTest, ANodeThatCannotBeAllocatedIsLeftOut) {
  Mmd({"A", "B"});
  // Each node takes two allocations, its path and itself; A's path ("E:\\A\\") is the first
  // allocation of 6 bytes that a walk makes.
  Collect("E:");
  ReleaseDirList();
  uint32_t allocations = 0, nodeOfA = 0;
  for (const TracedCall& call : CallTrace()) {
    if (call.kind != LayerCall::Allocate) continue;
    ++allocations;
    if (nodeOfA == 0 && call.size == 6) nodeOfA = allocations + 1;
  }
  ASSERT_NE(nodeOfA, 0u);
  ResetFaults();
  FailCalls(LayerCall::Allocate, nodeOfA, 8);
  std::string console;
  EXPECT_EQ(Collect("E:", &console), (Paths{"E:\\B\\", "E:\\"}));
  EXPECT_EQ(console, "Memory allocation error\n");
}

// Entries that lead the walk back up the tree, or two entries that name one directory: each
// directory is listed once, by the path it is met by first, and the walk never goes round. A
// directory that leads back is left out in one line. (A FAT16 entry cannot name the root by a
// cluster: the FAT32 rows alone have entries that lead back to it.)
TEST_P(DirListTest, EachDirectoryIsListedOnceAndNoneLeadsRound) {
  const bool fat32 = GetParam().fatBits == 32;
  Mmd({"A", "A/SUB", "A/SUB/HOME", "A/LOOP", "TWIN1", "TWIN1/IN", "TWIN2", "UP"});
  const FatImage v = MustOpenFatImage(image);
  const uint32_t a = SubdirectoryCluster(v, 0, "A          ");
  const uint32_t sub = SubdirectoryCluster(v, a, "SUB        ");
  const uint32_t twin1 = SubdirectoryCluster(v, 0, "TWIN1      ");
  const uint32_t root = fat32 ? v.geometry.rootCluster : a;  // FAT16: UP and HOME lead to A
  SetEntryFirstCluster(v, ShortEntryOffset(v, a, "LOOP       "), a);
  SetEntryFirstCluster(v, ShortEntryOffset(v, 0, "TWIN2      "), twin1);
  SetEntryFirstCluster(v, ShortEntryOffset(v, 0, "UP         "), root);
  SetEntryFirstCluster(v, ShortEntryOffset(v, sub, "HOME       "), root);
  ASSERT_FALSE(HasFailure());

  struct Row {
    const char* start;
    Paths paths;
    const char* console;
  };
  const Row rows[] = {
      {"E:",
       {"E:\\A\\SUB\\", "E:\\A\\", "E:\\TWIN1\\IN\\", "E:\\TWIN1\\", "E:\\"},
       "Directory met twice, left out: E:\\A\\SUB\\HOME\n"
       "Directory met twice, left out: E:\\A\\LOOP\n"
       "Directory met twice, left out: E:\\TWIN2\n"
       "Directory met twice, left out: E:\\UP\n"},
      // The directories above the start count as met: HOME leads back to the root (FAT32) or
      // to A itself (FAT16).
      {"E:\\A",
       {"E:\\A\\SUB\\", "E:\\A\\"},
       "Directory met twice, left out: E:\\A\\SUB\\HOME\n"
       "Directory met twice, left out: E:\\A\\LOOP\n"},
      {"E:\\A\\SUB", {"E:\\A\\SUB\\"}, "Directory met twice, left out: E:\\A\\SUB\\HOME\n"},
      // A start directory that is another's twin is listed by its own path.
      {"E:\\TWIN2", {"E:\\TWIN2\\IN\\", "E:\\TWIN2\\"}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.start);
    ReleaseDirList();
    runOutcome = RunOutcome{};
    std::string console;
    EXPECT_EQ(Collect(row.start, &console), row.paths);
    EXPECT_EQ(console, row.console);
    uint32_t lines = 0;
    for (const char* c = row.console; *c != 0; ++c) lines += *c == '\n';
    EXPECT_EQ(runOutcome.directoriesLeftOut, lines);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, DirListTest, ::testing::ValuesIn(kVolumeKinds),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

}  // namespace
