// The short path of the start directory, made through the directory listing of volumes made by
// mkfs.fat and mtools.
#include <string>

#include "hosttree/hosttree_support.h"
#include "platform/platform.h"
#include "platform/posix/faults.h"

namespace {

class ShortPathTest : public VolumeTest {
 protected:
  void SetUp() override {
    VolumeTest::SetUp();
    image = dir + "/vol.img";
    MakeVolume(image, 32, 40000, "-s 1");
    RegisterVolume(u'E', image);
    for (const char* path : {"Music", "Music/Album One", "Music/Album One/CD 1", "MUSIC2", "lower",
                             ".hidden", "Motörhead"})
      ASSERT_EQ(Mtools(image, "mmd", ShellQuote(std::string("::/") + path)), 0);
    PutFile(image, "Music/Album", "a file with a directory's name");
  }

  // Runs MakeShortPath on start (UTF-8); gives shortStartDir, with the console text in *console.
  std::string ShortPathOf(const std::string& start, std::string* console = nullptr) {
    std::u16string wide = Wide(start);
    for (size_t i = 0; i <= wide.size(); ++i) startDir[i] = wide[i];
    StartCapture();
    MakeShortPath(shortStartDir);
    std::string text = StopCapture();
    if (console != nullptr) *console = text;
    return Utf8(shortStartDir);
  }

  std::string image;
};

TEST_F(ShortPathTest, TheRootNeedsNoListing) {
  std::string console;
  EXPECT_EQ(ShortPathOf("E:", &console), "E:");
  EXPECT_EQ(console, "");
  EXPECT_EQ(CallCount(LayerCall::FindFirst), 0u);
  EXPECT_EQ(Utf8(startDir), "E:\\") << "the backslash appended stays";
}

TEST_F(ShortPathTest, EachLongNameBecomesItsShortName) {
  struct Case {
    const char* start;
    const char* shortPath;
  } cases[] = {
      {"E:\\MUSIC2", "E:\\MUSIC2"},  // its own short name
      {"E:\\lower", "E:\\lower"},    // its own short name, in the letter case of the listing
      {"E:\\Music", "E:\\MUSIC"},
      {"E:\\Music\\Album One", "E:\\MUSIC\\ALBUMO~1"},
      {"E:\\Music\\Album One\\CD 1", "E:\\MUSIC\\ALBUMO~1\\CD1~1"},
      {"E:\\Motörhead", "E:\\MOTÖRH~1"},
      {"E:\\Music\\\\Album One", "E:\\MUSIC\\ALBUMO~1"},  // an empty component is passed over
  };
  for (const Case& c : cases) {
    std::string console;
    EXPECT_EQ(ShortPathOf(c.start, &console), c.shortPath) << c.start;
    EXPECT_EQ(console, "") << c.start;
  }
}

// No complete short path: one line names the start directory, and the output is empty, so that
// the run sorts nothing.
TEST_F(ShortPathTest, AnIncompletePathIsReportedAndLeavesTheOutputEmpty) {
  struct Case {
    const char* start;
    const char* console;
  } cases[] = {
      {"E:\\music", "no directory is named music"},            // another letter case
      {"E:\\MUSIC\\ALBUMO~1", "no directory is named MUSIC"},  // short names
      {"E:\\Music\\Absent", "no directory is named Absent"},   // the last component
      {"E:\\Music\\Album", "no directory is named Album"},     // a file, never taken
      {"E:\\.hidden", "no directory is named .hidden"},
      {"E:\\HIDDEN~1", "no directory is named HIDDEN~1"},
      {"Music", "it does not begin with a drive letter and a colon"},
      {"", "it does not begin with a drive letter and a colon"},
  };
  for (const Case& c : cases) {
    std::string console;
    EXPECT_EQ(ShortPathOf(c.start, &console), "") << c.start;
    EXPECT_EQ(console, "No short path for the start directory " + std::string(c.start) + ": " +
                           c.console + "\n");
  }
}

TEST_F(ShortPathTest, AListingThatCannotBeStartedEndsTheWalk) {
  FailCalls(LayerCall::FindFirst, 2, 5);
  std::string console;
  EXPECT_EQ(ShortPathOf("E:\\Music\\Album One\\CD 1", &console), "");
  EXPECT_EQ(console,
            "Find first error: 5\n"
            "No short path for the start directory E:\\Music\\Album One\\CD 1: the directory that "
            "holds Album One cannot be listed\n");
  EXPECT_EQ(CallCount(LayerCall::FindFirst), 2u) << "no listing after the failed one";
}

// The root lists Music, MUSIC2, lower, .hidden and Motörhead, in that order.
TEST_F(ShortPathTest, TheListingStopsAtTheMatch) {
  EXPECT_EQ(ShortPathOf("E:\\MUSIC2"), "E:\\MUSIC2");
  EXPECT_EQ(CallCount(LayerCall::FindNext), 1u);
  ResetFaults();
  EXPECT_EQ(ShortPathOf("E:\\Motörhead"), "E:\\MOTÖRH~1");
  EXPECT_EQ(CallCount(LayerCall::FindNext), 4u);
}

// A short name that cannot stand in a path (a damaged entry) gives no short path.
TEST_F(ShortPathTest, AShortNameWithABackslashIsRefused) {
  RenameShortEntry(image, 0, "MUSIC      ", "MU\\IC      ");
  std::string console;
  EXPECT_EQ(ShortPathOf("E:\\Music\\Album One", &console), "");
  EXPECT_EQ(console,
            "No short path for the start directory E:\\Music\\Album One: the short name of Music "
            "cannot stand in a path\n");
}

}  // namespace
