// Loading, ordering and storing whole directories on mkfs.fat and mtools volumes, through the
// trace and the faults of the test build of the platform layer.
#include <string>
#include <vector>

#include "platform/posix/faults.h"
#include "sorter.h"
#include "support/fat_reader.h"
#include "support/support.h"
#include "support/trace.h"

namespace {

// Judges the directory that begins at firstCluster (0: the root) as the tests' own reader reads
// it now, with the toolkit's judge of a sorted directory; gives its short entries' name fields
// in order.
std::vector<std::string> ExpectSorted(const std::string& image, uint32_t firstCluster) {
  const RawDirectory d = MustReadDirectory(MustOpenFatImage(image), firstCluster);
  std::string why;
  EXPECT_TRUE(CheckSortedDirectory(d, &why)) << why;
  std::vector<std::string> names;
  for (size_t i = 0; i < EntryCount(d); ++i) {
    const EntryKind kind = KindOfEntry(EntryAt(d, i));
    if (kind == EntryKind::Ordered || kind == EntryKind::Kept)
      names.emplace_back(reinterpret_cast<const char*>(EntryAt(d, i)), 11);
  }
  return names;
}

class LoadStoreTest : public VolumeTest {
 protected:
  void SetUp() override {
    VolumeTest::SetUp();
    image = dir + "/vol.img";
  }

  void Make(int fatBits, int sizeKiB, const std::string& options = "-s 1") {
    MakeVolume(image, fatBits, sizeKiB, options);
  }
  // Adds files to ::/path, in the order given.
  void Files(const std::string& path, const std::vector<std::string>& names) {
    for (const std::string& n : names) PutFile(image, path + "/" + n, "contents of " + n);
  }
  void Mmd(const std::string& path) {
    ASSERT_EQ(Mtools(image, "mmd", ShellQuote("::/" + path)), 0);
  }

  // Sorts the directory at the first sector on the image; the layout report is not kept.
  bool Sort(int32_t sector, std::string* output = nullptr) {
    std::string report;
    EXPECT_TRUE(OpenSorterOn(image, &report)) << report;
    StartCapture();
    bool ok = volumeLayout.isFat32 ? SortDirectoryFat32(sector) : SortDirectoryFat16(sector);
    SaveBootSector();
    std::string text = StopCapture();
    if (output != nullptr) *output = text;
    CloseSorter();
    return ok;
  }

  std::string image;
};

std::vector<std::string> ShuffledTracks(int count, const char* pattern) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    char name[64];
    snprintf(name, sizeof name, pattern, (i * 7) % count + 1);
    names.push_back(name);
  }
  return names;
}

TEST_F(LoadStoreTest, OneClusterDirectoryMakesExactlyItsCalls) {
  Make(32, 40000);
  Mmd("D");
  Files("D", {"C.TXT", "A.TXT", "B.TXT"});
  const FatImage v = MustOpenFatImage(image);
  const uint32_t c = SubdirectoryCluster(v, 0, "D          ");
  const int64_t cluster = static_cast<int64_t>(ClusterOffset(v, c));
  const int64_t fat = (v.geometry.reservedSectors + c / 128) * 512;
  std::string report;
  ASSERT_TRUE(OpenSorterOn(image, &report));
  ResetFaults();
  EXPECT_TRUE(SortDirectoryFat32(static_cast<int32_t>(ClusterSector(v, c))));
  EXPECT_EQ(TraceText(TraceOf::Transfers),
            TraceText({
                {LayerCall::Read, fat, 512, false},       // the count
                {LayerCall::Read, cluster, 512, false},   // the load: the cluster,
                {LayerCall::Read, fat, 512, false},       // then its FAT entry
                {LayerCall::Read, 0, 512, false},         // the copy of sector 0
                {LayerCall::Write, 0, 512, false},        // blank
                {LayerCall::Write, cluster, 512, false},  // the directory
                {LayerCall::Write, 0, 512, false},        // restore
            }));
  CloseSorter();
  EXPECT_EQ(ExpectSorted(image, c),
            (std::vector<std::string>{"A       TXT", "B       TXT", "C       TXT"}));
}

// A chain through clusters in falling order on disk, with long-name runs that cross from one
// cluster into the next: each cluster is written back where it was read, and the directory
// reads ordered in chain order.
TEST_F(LoadStoreTest, ChainOutOfOrderIsWrittenBackClusterByCluster) {
  Make(32, 40000);
  Mmd("ALBUM");
  Files("ALBUM", ShuffledTracks(30, "Track number %02d.mp3"));  // 3 entries each
  const FatImage v = MustOpenFatImage(image);
  const uint32_t first = SubdirectoryCluster(v, 0, "ALBUM      ");
  std::vector<uint32_t> chain = ChainOf(v, first);
  ASSERT_EQ(chain.size(), 6u);
  // Reverse the order of clusters 2 to 6 of the chain on disk, keeping the directory's
  // contents in the same logical order.
  std::vector<std::vector<uint8_t>> contents;
  for (uint32_t c : chain) contents.push_back(ReadCluster(v, c));
  std::vector<uint32_t> order = {chain[0], chain[5], chain[4], chain[3], chain[2], chain[1]};
  for (size_t i = 0; i < order.size(); ++i) {
    WriteCluster(v, order[i], contents[i]);
    SetFatEntry(v, order[i], i + 1 < order.size() ? order[i + 1] : 0x0FFFFFFF);
  }
  ASSERT_EQ(ChainOf(v, first), order);
  const RawDirectory before = MustReadDirectory(v, first);
  ASSERT_EQ(EntryAt(before, 15)[11], 0x0F) << "a run crosses the first cluster boundary";

  ResetFaults();
  ASSERT_TRUE(Sort(static_cast<int32_t>(ClusterSector(v, first))));
  std::vector<int64_t> written;
  for (const TracedCall& call : CallTrace())
    if (call.kind == LayerCall::Write && call.offset != 0) written.push_back(call.offset);
  std::vector<int64_t> expected;
  for (uint32_t c : order) expected.push_back(static_cast<int64_t>(ClusterOffset(v, c)));
  EXPECT_EQ(written, expected);
  EXPECT_EQ(ChainOf(v, first), order) << "the FAT is not written";
  std::vector<std::string> names = ExpectSorted(image, first);
  ASSERT_EQ(names.size(), 30u);
  MustRun("fsck.fat -n " + ShellQuote(image));
  // Every file still reads back through its long name.
  std::string out;
  ASSERT_EQ(Mtools(image, "mtype", "'::/ALBUM/Track number 17.mp3'", &out), 0);
  EXPECT_EQ(out, "contents of Track number 17.mp3");
}

TEST_F(LoadStoreTest, DigitRuleReadsButDoesNotWrite) {
  Make(16, 20000);
  Mmd("D");
  Files("D", {"ZED.TXT", "01INTRO.MP3", "ALPHA.TXT"});
  const FatImage v = MustOpenFatImage(image);
  const uint32_t c = SubdirectoryCluster(v, 0, "D          ");
  std::vector<uint8_t> before = ReadBytes(image);
  ResetFaults();
  EXPECT_TRUE(Sort(static_cast<int32_t>(ClusterSector(v, c))));
  EXPECT_GT(CallCount(LayerCall::Read), 1u);
  EXPECT_EQ(CountTraced(LayerCall::Write), 0);
  EXPECT_EQ(ReadBytes(image), before);
}

TEST_F(LoadStoreTest, Fat16RootRegionInOneReadAndOneWrite) {
  Make(16, 20000, "-s 1 -r 64 -n LABEL");
  Files("", {"ZED.TXT", "MID.TXT", "ALPHA.TXT"});
  Mmd("BETA");
  const FatImage v = MustOpenFatImage(image);
  const int64_t root = int64_t{v.geometry.rootStart} * 512;
  std::string report;
  ASSERT_TRUE(OpenSorterOn(image, &report));
  ResetFaults();
  EXPECT_TRUE(SortDirectoryFat16(static_cast<int32_t>(v.geometry.rootStart)));
  EXPECT_EQ(TraceText(TraceOf::Transfers), TraceText({{LayerCall::Read, root, 4 * 512, false},
                                                      {LayerCall::Read, 0, 512, false},
                                                      {LayerCall::Write, 0, 512, false},
                                                      {LayerCall::Write, root, 4 * 512, false},
                                                      {LayerCall::Write, 0, 512, false}}));
  CloseSorter();
  EXPECT_EQ(ExpectSorted(image, 0),
            (std::vector<std::string>{"ALPHA   TXT", "BETA       ", "LABEL      ", "MID     TXT",
                                      "ZED     TXT"}));
  MustRun("fsck.fat -n " + ShellQuote(image));
}

TEST_F(LoadStoreTest, Fat32RootIsOrderedFromItsFirstEntry) {
  Make(32, 40000, "-s 1 -n LABEL");
  Files("", {"ZED.TXT", "Middle of the road.mp3", "ALPHA.TXT"});
  const FatImage v = MustOpenFatImage(image);
  EXPECT_TRUE(Sort(static_cast<int32_t>(ClusterSector(v, v.geometry.rootCluster))));
  EXPECT_EQ(ExpectSorted(image, 0),
            (std::vector<std::string>{"ALPHA   TXT", "LABEL      ", "MIDDLE~1MP3", "ZED     TXT"}));
  MustRun("fsck.fat -n " + ShellQuote(image));
}

TEST_F(LoadStoreTest, AnOrderedDirectoryIsWrittenBackAllTheSame) {
  Make(32, 40000);
  Mmd("D");
  Files("D", {"B.TXT", "A.TXT"});
  const FatImage v = MustOpenFatImage(image);
  const int32_t sector =
      static_cast<int32_t>(ClusterSector(v, SubdirectoryCluster(v, 0, "D          ")));
  ASSERT_TRUE(Sort(sector));
  std::vector<uint8_t> sorted = ReadBytes(image);
  ResetFaults();
  ASSERT_TRUE(Sort(sector));
  EXPECT_EQ(CountTraced(LayerCall::Write), 4) << "blank, directory, restore, and the final restore";
  EXPECT_EQ(ReadBytes(image), sorted);
}

TEST_F(LoadStoreTest, ReadFailureAtTheThirdClusterWritesNothing) {
  Make(32, 40000);
  Mmd("D");
  Files("D", ShuffledTracks(40, "T%02d.MP3"));  // 42 entries: 3 clusters
  const FatImage v = MustOpenFatImage(image);
  const uint32_t c = SubdirectoryCluster(v, 0, "D          ");
  ASSERT_EQ(ChainOf(v, c).size(), 3u);
  std::vector<uint8_t> before = ReadBytes(image);
  ResetFaults();
  // Read 1 is the boot sector's, reads 2 to 4 count the chain; then cluster, FAT, cluster, FAT,
  // and the third cluster.
  FailCalls(LayerCall::Read, 9, 30);
  std::string output;
  EXPECT_FALSE(Sort(static_cast<int32_t>(ClusterSector(v, c)), &output));
  const uint32_t third = ClusterSector(v, ChainOf(v, c)[2]);
  EXPECT_EQ(output.rfind("Read sectors error 30. Sector " + std::to_string(third) + "(", 0), 0u)
      << output;
  EXPECT_EQ(CountTraced(LayerCall::Write), 0);
  EXPECT_EQ(ReadBytes(image), before);
}

TEST_F(LoadStoreTest, WriteFailureAtTheSecondOfFourClustersIsRolledBack) {
  Make(32, 40000);
  Mmd("D");
  Files("D", ShuffledTracks(60, "T%02d.MP3"));  // 62 entries: 4 clusters
  const FatImage v = MustOpenFatImage(image);
  const uint32_t c = SubdirectoryCluster(v, 0, "D          ");
  ASSERT_EQ(ChainOf(v, c).size(), 4u);
  std::vector<uint8_t> before = ReadBytes(image);
  ResetFaults();
  FailCalls(LayerCall::Write, 5, 29);  // blank, data, restore for the first; blank, data
  std::string output;
  EXPECT_FALSE(Sort(static_cast<int32_t>(ClusterSector(v, c)), &output));
  EXPECT_NE(output.find("Write sectors error 29. Sector "), std::string::npos) << output;
  EXPECT_EQ(ReadBytes(image), before) << "the directory is as it was before the run";
}

// Damaged chains are cut and the directory is not written.
TEST_F(LoadStoreTest, DamagedChainsAreNotWritten) {
  Make(16, 20000);
  Mmd("D");
  Files("D", ShuffledTracks(20, "T%02d.MP3"));  // 22 entries: 2 clusters
  const FatImage v = MustOpenFatImage(image);
  const uint32_t c = SubdirectoryCluster(v, 0, "D          ");
  std::vector<uint32_t> chain = ChainOf(v, c);
  ASSERT_EQ(chain.size(), 2u);
  for (uint32_t bad : {chain[0], 0u, 1u, v.geometry.lastCluster + 1}) {
    SetFatEntry(v, chain[1], bad);
    std::vector<uint8_t> before = ReadBytes(image);
    ResetFaults();
    std::string output;
    EXPECT_FALSE(Sort(static_cast<int32_t>(ClusterSector(v, c)), &output)) << bad;
    EXPECT_EQ(CountTraced(LayerCall::Write), 0) << bad;
    EXPECT_EQ(ReadBytes(image), before) << bad;
  }
}

// The count stops early at a FAT sector it cannot read; the load then finds more clusters
// than were counted and the directory is not written.
TEST_F(LoadStoreTest, ChainLongerThanCountedIsNotWritten) {
  Make(32, 40000);
  Mmd("D");
  Files("D", ShuffledTracks(20, "T%02d.MP3"));
  const FatImage v = MustOpenFatImage(image);
  const uint32_t c = SubdirectoryCluster(v, 0, "D          ");
  std::vector<uint8_t> before = ReadBytes(image);
  ResetFaults();
  FailCalls(LayerCall::Read, 2, 30);  // the count's first FAT read (read 1 is the boot sector's)
  EXPECT_FALSE(Sort(static_cast<int32_t>(ClusterSector(v, c))));
  EXPECT_EQ(CountTraced(LayerCall::Write), 0);
  EXPECT_EQ(ReadBytes(image), before);
}

// One fault at a time, at every call of each kind in turn: after any single failure the whole
// volume is either as it was or exactly as a run without faults leaves it.
struct FaultCase {
  const char* name;
  int fatBits;
  bool root;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class FaultLoopTest : public LoadStoreTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultLoopTest, EverySingleFailureLeavesTheVolumeWholeOrSorted) {
  const FaultCase& p = GetParam();
  Make(p.fatBits, p.fatBits == 32 ? 40000 : 20000, "-s 1 -r 32");
  const std::string path = p.root ? "" : "D";
  if (!p.root) Mmd("D");
  Files(path, ShuffledTracks(p.root ? 8 : 30, "Song %02d.ogg"));
  const FatImage v = MustOpenFatImage(image);
  const FatGeometry& g = v.geometry;
  const uint32_t c = p.root ? 0 : SubdirectoryCluster(v, 0, "D          ");
  const int32_t sector = static_cast<int32_t>(
      p.root ? (g.isFat32 ? ClusterSector(v, g.rootCluster) : g.rootStart) : ClusterSector(v, c));
  const std::vector<uint8_t> before = ReadBytes(image);
  ASSERT_TRUE(Sort(sector));
  const std::vector<uint8_t> sorted = ReadBytes(image);
  ASSERT_NE(sorted, before);

  for (LayerCall kind :
       {LayerCall::Open, LayerCall::Seek, LayerCall::Read, LayerCall::Write, LayerCall::Allocate}) {
    for (uint32_t n = 1;; ++n) {
      WriteBytes(image, before);
      ResetFaults();
      std::string report;
      ASSERT_TRUE(OpenSorterOn(image, &report));
      ResetFaults();
      FailCalls(kind, n, 31);
      StartCapture();
      bool ok = volumeLayout.isFat32 ? SortDirectoryFat32(sector) : SortDirectoryFat16(sector);
      SaveBootSector();
      StopCapture();
      const bool fired = CallCount(kind) >= n;
      CloseSorter();
      const std::vector<uint8_t> after = ReadBytes(image);
      if (ok) {
        EXPECT_EQ(after, sorted) << "kind " << int(kind) << " call " << n;
      } else {
        EXPECT_EQ(after, before) << "kind " << int(kind) << " call " << n;
      }
      if (!fired) break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Directories, FaultLoopTest,
                         ::testing::Values(FaultCase{"Fat16Subdirectory", 16, false},
                                           FaultCase{"Fat16Root", 16, true},
                                           FaultCase{"Fat32Subdirectory", 32, false},
                                           FaultCase{"Fat32Root", 32, true}),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

}  // namespace
