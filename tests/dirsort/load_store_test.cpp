// Loading, ordering and storing whole directories on mkfs.fat and mtools volumes, through the
// trace and the faults of the test build of the platform layer.
#include <algorithm>
#include <fstream>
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
  Files("ALBUM", {"ALPHA.TXT"});  // made last, ordered first: the directory changes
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
  ASSERT_EQ(names.size(), 31u);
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

// A directory that the ordering leaves byte for byte as it was is not written: not even sector 0
// is blanked for it.
TEST_F(LoadStoreTest, AnOrderedDirectoryIsNotWritten) {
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
  EXPECT_EQ(CountTraced(LayerCall::Write), 0);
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

// A subdirectory is ordered only when it begins with its "." entry, naming its own first
// cluster, and its ".." entry: the clusters of a file that an entry calls a directory, or a
// directory whose first entries are damaged, are read but never written.
TEST_F(LoadStoreTest, ASubdirectoryIsSortedOnlyWhenItBeginsWithItsDotEntries) {
  enum Damage { None, FileCalledADirectory, DotRenamed, DotNamesAnotherCluster, DotDotRenamed };
  struct Row {
    const char* name;
    Damage damage;
  };
  const Row rows[] = {
      {"Intact", None},
      {"FileCalledADirectory", FileCalledADirectory},
      {"DotRenamed", DotRenamed},
      {"DotNamesAnotherCluster", DotNamesAnotherCluster},
      {"DotDotRenamed", DotDotRenamed},
  };
  for (int fatBits : {16, 32}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + " on FAT" + std::to_string(fatBits));
      Make(fatBits, fatBits == 32 ? 40000 : 20000);
      Mmd("D");
      Files("D", {"ZED.TXT", "ALPHA.TXT"});
      // Text that reads as entries in 32-byte pieces, out of order.
      std::string text;
      for (const char* line : {"ZULU", "MIKE", "ALFA"})
        text += std::string(line) + std::string(28, '.');
      PutFile(image, "NOTES.TXT", text);
      const FatImage v = MustOpenFatImage(image);
      uint32_t c = SubdirectoryCluster(v, 0, "D          ");
      const uint64_t first = ClusterOffset(v, c);
      switch (row.damage) {
        case None:
          break;
        case FileCalledADirectory: {
          const uint64_t entry = ShortEntryOffset(v, 0, "NOTES   TXT");
          WriteImage(v, entry + ondisk::kAttributeOffset, {ondisk::kDirectoryBit});
          c = EntryFirstCluster(ImageBytes(v, entry, 32).data());
          break;
        }
        case DotRenamed:
          WriteImage(v, first, {'X'});
          break;
        case DotNamesAnotherCluster:
          SetEntryFirstCluster(v, first, c + 1);
          break;
        case DotDotRenamed:
          WriteImage(v, first + 32 + 1, {'X'});
          break;
      }
      const std::vector<uint8_t> before = ReadBytes(image);
      ResetFaults();
      std::string output;
      const bool sorted = Sort(static_cast<int32_t>(ClusterSector(v, c)), &output);
      if (row.damage == None) {
        EXPECT_TRUE(sorted) << output;
        EXPECT_EQ(ExpectSorted(image, c), (std::vector<std::string>{"ALPHA   TXT", "ZED     TXT"}));
        continue;
      }
      EXPECT_FALSE(sorted);
      EXPECT_EQ(output, "Damaged directory: cluster " + std::to_string(c) +
                            " does not begin with its \".\" and \"..\" entries.\n");
      EXPECT_EQ(CountTraced(LayerCall::Write), 0);
      EXPECT_EQ(ReadBytes(image), before);
    }
  }
}

// The clusters of a chain that lie wholly behind the cluster of the end marker hold nothing
// that a reader of the directory sees, and are not written: a directory chain that runs on into
// a file's clusters leaves the file as it was. The clusters up to the end marker's are written,
// so that entries moved forward leave zeros behind them.
TEST_F(LoadStoreTest, ClustersBehindTheEndMarkerAreNotWritten) {
  struct Row {
    const char* name;
    int files;       // in D, before half of them are deleted
    int intoFile;    // D's chain runs on into this cluster of the file (0: it does not)
    size_t written;  // clusters of D written
  };
  const Row rows[] = {
      {"RunsIntoAFileAtItsStart", 4, 1, 1},
      {"RunsIntoAFileAtItsSecondCluster", 4, 2, 1},
      {"ThreeClustersWithTheEndMarkerInTheLast", 40, 0, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Make(32, 40000);
    Mmd("D");
    std::vector<std::string> names = ShuffledTracks(row.files, "T%02d.MP3");
    Files("D", names);
    for (int i = 0; i < row.files; i += 2)
      ASSERT_EQ(Mtools(image, "mdel", ShellQuote("::/D/" + names[static_cast<size_t>(i)])), 0);
    std::string text;
    for (int i = 0; i < 48; ++i) text += "Line " + std::to_string(100 + i) + " of the notes\n";
    PutFile(image, "NOTES.TXT", text);  // three clusters
    const FatImage v = MustOpenFatImage(image);
    const uint32_t c = SubdirectoryCluster(v, 0, "D          ");
    std::vector<uint32_t> chain = ChainOf(v, c);
    const std::vector<uint32_t> file = ChainOf(v, SubdirectoryCluster(v, 0, "NOTES   TXT"));
    ASSERT_EQ(file.size(), 3u);
    if (row.intoFile != 0) {
      ASSERT_EQ(chain.size(), 1u);
      SetFatEntry(v, chain.back(), file[static_cast<size_t>(row.intoFile - 1)]);
    }
    std::vector<std::vector<uint8_t>> loaded;
    for (uint32_t cluster : ChainOf(v, c)) loaded.push_back(ReadCluster(v, cluster));
    std::vector<uint8_t> whole;
    for (const auto& bytes : loaded) whole.insert(whole.end(), bytes.begin(), bytes.end());
    const std::vector<uint8_t> expected = ExpectedOrder(whole);

    ResetFaults();
    ASSERT_TRUE(Sort(static_cast<int32_t>(ClusterSector(v, c))));
    std::vector<int64_t> writes;
    for (const TracedCall& call : CallTrace())
      if (call.kind == LayerCall::Write && call.offset != 0) writes.push_back(call.offset);
    std::vector<int64_t> wanted;
    chain = ChainOf(v, c);
    for (size_t i = 0; i < row.written; ++i)
      wanted.push_back(static_cast<int64_t>(ClusterOffset(v, chain[i])));
    EXPECT_EQ(writes, wanted);
    for (size_t i = 0; i < chain.size(); ++i) {
      const std::vector<uint8_t> now = ReadCluster(v, chain[i]);
      if (i < row.written) {
        EXPECT_TRUE(std::equal(now.begin(), now.end(),
                               expected.begin() + static_cast<int64_t>(i * now.size())))
            << "cluster " << i << " is not ordered";
      } else {
        EXPECT_EQ(now, loaded[i]) << "cluster " << i << " behind the end marker changed";
      }
    }
    std::string out;
    ASSERT_EQ(Mtools(image, "mtype", "::/NOTES.TXT", &out), 0);
    EXPECT_EQ(out, text);
  }
}

// The FAT16 root holds root-entry-count x 32 bytes of entries; the rest of its last sector is
// no entry. Only the entries are ordered, and the rest is written back exactly as it was read,
// even when it holds bytes that look like entries which would sort first.
TEST_F(LoadStoreTest, Fat16RootSlackIsWrittenBackAsItWasRead) {
  Make(16, 20000, "-s 1 -r 32");
  for (int i = 17; i >= 1; --i) {
    const std::string name = "TRACK" + std::to_string(10 + i) + ".MP3";
    PutFile(image, name, "contents of " + name);
  }
  std::vector<std::string> stale;
  for (int i = 1; i <= 15; ++i) stale.push_back("AAA" + std::to_string(10 + i) + ".TXT");
  PutEmptyFiles(image, "", stale);
  const FatImage v = MustOpenFatImage(image);
  ASSERT_EQ(v.geometry.rootDirSectors, 2u);
  std::vector<uint8_t> count(2);
  ondisk::Put16(count.data(), 17);
  PatchBootSector(v, ondisk::kRootEntryCountOffset, count);
  const uint64_t root = uint64_t{v.geometry.rootStart} * 512;
  const std::vector<uint8_t> entries = ImageBytes(v, root, 17 * 32);
  const std::vector<uint8_t> slack = ImageBytes(v, root + 17 * 32, 1024 - 17 * 32);
  ASSERT_EQ(slack[0], 'A');

  const std::vector<uint8_t> before = ReadBytes(image);

  ResetFaults();
  ASSERT_TRUE(Sort(static_cast<int32_t>(v.geometry.rootStart)));
  const std::string region = std::to_string(root) + ":1024";
  EXPECT_EQ(TraceText(TraceOf::Transfers),
            "R0:512 R" + region + " R0:512 W0:512 W" + region + " W0:512 W0:512 R0:512");
  EXPECT_EQ(ImageBytes(v, root, 17 * 32), ExpectedOrder(entries));
  EXPECT_NE(ImageBytes(v, root, 17 * 32), entries);
  EXPECT_EQ(ImageBytes(v, root + 17 * 32, 1024 - 17 * 32), slack);
  std::vector<uint8_t> after = ReadBytes(image);
  std::copy(entries.begin(), entries.end(), after.begin() + static_cast<int64_t>(root));
  EXPECT_TRUE(after == before) << "bytes outside the root's entries changed";

  // mtools reads the data region of such a volume a sector early: with the count of entries that
  // fills the region, it reads every file as it was.
  ondisk::Put16(count.data(), 32);
  PatchBootSector(v, ondisk::kRootEntryCountOffset, count);
  for (int i = 1; i <= 17; ++i) {
    const std::string name = "TRACK" + std::to_string(10 + i) + ".MP3";
    std::string out;
    ASSERT_EQ(Mtools(image, "mtype", "::/" + name, &out), 0) << name;
    EXPECT_EQ(out, "contents of " + name);
  }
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

// A FAT32 link whose reserved top bits are set over the number of the next cluster: a reader
// that leaves those bits out sees the directory go on, so the directory is left alone, while the
// same bits over an end mark end it as any end mark does.
TEST_F(LoadStoreTest, ReservedTopBitsOverALinkLeaveTheDirectoryAlone) {
  Make(32, 40000);
  Mmd("D");
  Files("D", ShuffledTracks(20, "T%02d.MP3"));  // 22 entries: 2 clusters of 512 bytes
  const FatImage v = MustOpenFatImage(image);
  const uint32_t c = SubdirectoryCluster(v, 0, "D          ");
  const std::vector<uint32_t> chain = ChainOf(v, c);
  ASSERT_EQ(chain.size(), 2u);
  const std::vector<uint8_t> untouched = ReadBytes(image);
  SetFatEntry(v, chain[0], 0x10000000 | chain[1]);
  std::vector<uint8_t> before = ReadBytes(image);
  ResetFaults();
  std::string output;
  EXPECT_FALSE(Sort(static_cast<int32_t>(ClusterSector(v, c)), &output));
  EXPECT_EQ(output, "Damaged cluster chain: cluster " + std::to_string(chain[0]) +
                        " is followed by " + std::to_string(0x10000000 | chain[1]) + ".\n");
  EXPECT_EQ(CountTraced(LayerCall::Write), 0);
  EXPECT_EQ(ReadBytes(image), before);

  WriteBytes(image, untouched);
  SetFatEntry(v, chain[1], 0xFFFFFFFF);
  ResetFaults();
  EXPECT_TRUE(Sort(static_cast<int32_t>(ClusterSector(v, c)), &output)) << output;
  EXPECT_EQ(ExpectSorted(image, c).size(), 20u);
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

// Puts back in the image file at path the bytes, as they stand in before, of every write in
// calls (done or failed), and the same bytes in *image (the file as it was read after the run),
// which then holds what the file holds now.
void PutBackWrites(const std::string& path, const std::vector<TracedCall>& calls,
                   const std::vector<uint8_t>& before, std::vector<uint8_t>* image) {
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  ASSERT_TRUE(file.is_open()) << path;
  for (const TracedCall& call : calls) {
    if (call.kind != LayerCall::Write || call.offset < 0) continue;
    const size_t start = std::min(static_cast<size_t>(call.offset), before.size());
    const size_t end = std::min(start + call.size, before.size());
    file.seekp(static_cast<std::streamoff>(start));
    file.write(reinterpret_cast<const char*>(before.data() + start),
               static_cast<std::streamsize>(end - start));
    if (end <= image->size())
      std::copy(before.data() + start, before.data() + end, image->data() + start);
  }
  file.close();
  ASSERT_FALSE(file.fail()) << path;
}

// Reads the whole file at path into *bytes, whose storage serves one read after another.
void ReadWholeFile(const std::string& path, std::vector<uint8_t>* bytes) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  bytes->resize(in ? static_cast<size_t>(in.tellg()) : 0);
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  if (!in) bytes->clear();
}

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
  WriteBytes(image, before);

  std::vector<uint8_t> after;
  for (LayerCall kind :
       {LayerCall::Open, LayerCall::Seek, LayerCall::Read, LayerCall::Write, LayerCall::Allocate}) {
    for (uint32_t n = 1;; ++n) {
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
      const std::vector<TracedCall> calls = CallTrace();
      ReadWholeFile(image, &after);
      if (ok) {
        EXPECT_EQ(after, sorted) << "kind " << int(kind) << " call " << n;
      } else {
        EXPECT_EQ(after, before) << "kind " << int(kind) << " call " << n;
      }
      // The next run starts from the volume as it was: the sectors that this run wrote are put
      // back, and the image must then be whole again, or a write went past the trace.
      PutBackWrites(image, calls, before, &after);
      if (after != before) {
        ADD_FAILURE() << "kind " << int(kind) << " call " << n
                      << ": the run changed bytes that no traced write covers";
        WriteBytes(image, before);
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
