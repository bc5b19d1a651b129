// End to end: FAT12 volumes, whose FAT entries take a byte and a half, so that the entry of
// cluster 341 begins at the last byte of the FAT's first 512-byte sector and ends in the next.
// A folder is made whose chain runs through that entry, on a volume made by mkfs.fat and mtools;
// every mode of the built program then reads the link across the two sectors: the check, the
// listing, the sort in both orders, the journal's undo, and the undo of a run cut off at each of
// its writes. Each volume is judged by the tests' own reader, fsck.fat and mtools.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e/program_run.h"
#include "support/e2e_support.h"
#include "support/fat_reader.h"
#include "support/support.h"
#include "support/trace.h"

namespace {

constexpr int kKilled = 128 + SIGKILL;
// The cluster whose 12-bit entry straddles the first two sectors of the FAT: 341 x 3 / 2 = 511.
constexpr uint32_t kStraddlingCluster = 341;
// The clusters in front of the folder's first one: those of cluster 2 up to 339 hold a file.
constexpr uint32_t kFillClusters = 338;

// The name of track k of 40: "Aa track.mp3" to "Tb track.mp3", whose short names ("AATRAC~1.MP3")
// order them as their long names do.
std::string TrackName(int k) {
  return std::string(1, static_cast<char>('A' + k % 20)) + static_cast<char>('a' + k / 20) +
         " track.mp3";
}

// The 40 names in order.
std::vector<std::string> TrackNamesInOrder() {
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) names.push_back(TrackName(i));
  std::sort(names.begin(), names.end());
  return names;
}

std::string KillBeforeWrite(uint32_t nth) {
  return "interrupt:write:" + std::to_string(nth) + ":1:" + std::to_string(SIGKILL);
}

class Fat12Straddle : public TempFolderTest {
 protected:
  // A floppy-sized FAT12 volume of 512-byte clusters: a file over clusters 2 to 339, then the
  // folder "Straddle" from cluster 340 on, whose 40 empty files with long names (120 entries
  // and its two dot entries) fill clusters 340 to 347 in shuffled order, and a few files in the
  // root. source mirrors the files.
  void SetUp() override {
    TempFolderTest::SetUp();
    image = dir + "/card.img";
    source = dir + "/source";
    MakeVolume(image, kFat12);
    const std::string fill(kFillClusters * 512, 'f');
    PutFile(image, "Filling data.bin", fill);
    ASSERT_EQ(Mtools(image, "mmd", "::/Straddle"), 0);
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i) names.push_back(TrackName((i * 17) % 40));
    PutEmptyFiles(image, "Straddle", names);
    PutEmptyFiles(image, "", {"Zulu readme.txt", "Alpha readme.txt"});
    MustRun("mkdir -p " + ShellQuote(source + "/Straddle"));
    WriteText(source + "/Filling data.bin", fill);
    for (const std::string& name : names) WriteText(source + "/Straddle/" + name, "");
    WriteText(source + "/Zulu readme.txt", "");
    WriteText(source + "/Alpha readme.txt", "");
    before = dir + "/before.img";
    CopyImage(image, before);
  }

  // The directories of a run from the root, as the image holds them now; the folder's chain must
  // pass from the straddling cluster to the next.
  std::vector<RawDirectory> Listed() {
    const FatImage fat = MustOpenFatImage(image);
    EXPECT_TRUE(fat.geometry.isFat12);
    EXPECT_EQ(fat.geometry.bytesPerSector, 512u);
    RawDirectory root;
    std::vector<RawDirectory> list;
    std::string error;
    if (!ReadRootDirectory(fat, &root, &error) || !CollectTree(fat, root, true, &list, &error))
      ADD_FAILURE() << error;
    return list;
  }

  void ExpectClean(const std::string& what) {
    std::string fsck;
    EXPECT_EQ(CheckVolume(image, &fsck), 0) << what << ":\n" << fsck;
  }

  std::string image, source, before;
};

// The fixture holds what it is meant to: the folder's chain links the straddling cluster to the
// next one, an entry whose two bytes lie in two sectors of the FAT.
TEST_F(Fat12Straddle, TheFolderChainRunsThroughAnEntryThatStraddlesTwoSectors) {
  const std::vector<RawDirectory> listed = Listed();
  ASSERT_EQ(listed.size(), 2u);
  ASSERT_EQ(listed[0].longPath, "Straddle");
  const std::vector<uint32_t>& clusters = listed[0].clusters;
  const auto at = std::find(clusters.begin(), clusters.end(), kStraddlingCluster);
  ASSERT_NE(at, clusters.end()) << "the folder's chain does not reach cluster 341";
  ASSERT_NE(at + 1, clusters.end()) << "the folder's chain ends at cluster 341";
  EXPECT_EQ(ondisk::FatEntryByte(12, kStraddlingCluster) % 512, 511u);
  ExpectClean("the volume as made");
}

// --check tells what a run would do; --list shows the folder whole; a journaled sort in the order
// of short names leaves each directory in order and nothing else changed, fsck.fat clean; a
// second run finds all in order; the undo puts the volume back byte for byte.
TEST_F(Fat12Straddle, EveryModeReadsTheStraddlingLink) {
  const std::vector<RawDirectory> listed = Listed();
  ASSERT_EQ(listed.size(), 2u);

  ProgramResult run = RunOrvelSort({"--check", image});
  EXPECT_EQ(run.status, 3) << run.out << run.err;
  EXPECT_NE(run.out.find(ReportLine("/Straddle/", "would be sorted")), std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.rfind(image + ": FAT12, 2 directories\n", 0), 0u) << run.out;
  run = RunOrvelSort({"-v", "--check", image});
  EXPECT_NE(
      run.out.find("\nFAT12, 512-byte sectors, 512-byte clusters (1 sector), FAT at sector 1 "),
      std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find(image + ": FAT12, 2 directories\n"), std::string::npos) << run.out;
  run = RunOrvelSort({"--list", image});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  for (const std::string& name : TrackNamesInOrder())
    EXPECT_NE(run.out.find(name + "\n"), std::string::npos) << name << "\n" << run.out;
  EXPECT_EQ(ReadBytes(image), ReadBytes(before)) << "a check or a listing wrote";

  const std::string journal = dir + "/run.journal";
  run = RunOrvelSort({"-j", journal, image});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");
  ExpectSortedVolume(before, image, listed, source, dir + "/read-back", "after the run");

  const std::vector<uint8_t> sorted = ReadBytes(image);
  run = RunOrvelSort({"--check", image});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  run = RunOrvelSort({"--no-journal", image});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(ReadBytes(image), sorted) << "a second run wrote";

  run = RunOrvelSort({"--undo", journal, image});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(ReadBytes(image), ReadBytes(before)) << "the undo did not give the volume back";
  ExpectClean("after the undo");
}

// The order of names, the program's default, over the same folder: the tracks by name.
TEST_F(Fat12Straddle, TheOrderOfNamesPutsTheTracksInOrder) {
  ProgramResult run = RunOrvelSortAsGiven({"--no-journal", image});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  ExpectClean("after the run");
  std::string listing;
  ASSERT_EQ(Mtools(image, "mdir", "-b ::/Straddle", &listing), 0) << listing;
  std::string expected;
  for (const std::string& name : TrackNamesInOrder()) expected += "::/Straddle/" + name + "\n";
  EXPECT_EQ(listing, expected);
  ReadBackTree(image, dir + "/back");
  ExpectSameTree(source, dir + "/back", "after the run");
}

// A journaled run killed right before each of its writes, as a power cut stops it: the next
// sorting run finds the run that was cut off and writes nothing, and the undo, whose checks
// follow the folder's chain through the straddling entry, puts the volume back byte for byte.
TEST_F(Fat12Straddle, ARunCutOffAtAnyWriteIsUndone) {
  const std::string journal = dir + "/run.journal";
  const std::vector<uint8_t> original = ReadBytes(image);
  // A fault-free run on a copy counts the writes.
  CopyImage(before, dir + "/reference.img");
  const ProgramResult reference =
      RunOrvelSortTest(dir, {"-j", dir + "/reference.journal", dir + "/reference.img"}, "",
                       dir + "/reference.trace");
  ASSERT_EQ(reference.status, 0) << reference.out << reference.err;
  std::vector<TracedCall> calls;
  ASSERT_TRUE(ReadTraceFile(dir + "/reference.trace", &calls));
  const auto writes = static_cast<uint32_t>(std::count_if(
      calls.begin(), calls.end(), [](const TracedCall& c) { return c.kind == LayerCall::Write; }));
  ASSERT_GE(writes, 2u) << "the run writes the folder's clusters and the root";

  for (uint32_t n = 1; n <= writes; ++n) {
    const std::string what = "killed before write " + std::to_string(n);
    CopyImage(before, image);
    unlink(journal.c_str());
    const ProgramResult run = RunOrvelSortTest(dir, {"-j", journal, image}, KillBeforeWrite(n));
    ASSERT_EQ(run.status, kKilled) << what << "\n" << run.out << run.err;
    if (n > 1) {
      // The look for a run that was cut off finds it through the journal's checks, and the next
      // sorting run writes nothing and names the undo.
      const std::vector<uint8_t> cut = ReadBytes(image);
      const ProgramResult next = RunOrvelSort({"--no-journal", image});
      EXPECT_EQ(next.status, 1) << what << "\n" << next.out << next.err;
      EXPECT_NE(next.err.find("was cut off before its end"), std::string::npos) << what << "\n"
                                                                                << next.err;
      EXPECT_TRUE(ReadBytes(image) == cut) << what << ": the next run wrote";
    }
    const ProgramResult undo = RunOrvelSort({"--undo", journal, image});
    EXPECT_EQ(undo.status, 0) << what << "\n" << undo.out << undo.err;
    EXPECT_TRUE(ReadBytes(image) == original) << what;
    ExpectClean(what);
    if (HasFailure()) break;
  }
}

}  // namespace
