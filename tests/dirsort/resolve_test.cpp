// Finding directories on the raw volume from their short paths.
#include <cstring>
#include <string>

#include "platform/posix/faults.h"
#include "sorter.h"
#include "support/fat_reader.h"
#include "support/support.h"

namespace {

class ResolveTest : public VolumeTest, public ::testing::WithParamInterface<VolumeKind> {
 protected:
  void SetUp() override {
    VolumeTest::SetUp();
    image = dir + "/vol.img";
    MakeVolume(image, GetParam());
  }

  void Mmd(const std::string& path) {
    ASSERT_EQ(Mtools(image, "mmd", ShellQuote("::/" + path)), 0);
  }

  // Resolves path on the image and gives the sector, with the console text in *output.
  int64_t Resolve(const std::string& path, std::string* output = nullptr) {
    std::string report;
    EXPECT_TRUE(OpenSorterOn(image, &report)) << report;
    StartCapture();
    int64_t sector = ResolveDirectory(path.c_str());
    std::string text = StopCapture();
    if (output != nullptr) *output = text;
    CloseSorter();
    return sector;
  }

  // The first sector of the directory at the path of 11-byte name fields, by the test's own
  // reading of the image.
  int64_t Expected(std::initializer_list<const char*> fields) {
    const FatImage v = MustOpenFatImage(image);
    const FatGeometry& g = v.geometry;
    uint32_t cluster = 0;
    for (const char* field : fields) cluster = SubdirectoryCluster(v, cluster, field);
    if (cluster == 0)
      return static_cast<int64_t>(g.isFat32 ? ClusterSector(v, g.rootCluster) : g.rootStart);
    return static_cast<int64_t>(ClusterSector(v, cluster));
  }

  std::string image;
};

TEST_P(ResolveTest, RootAndEmptyPathGiveTheRootWithoutReading) {
  int64_t root = Expected({});
  for (const char* path : {"", "E:\\", "E:"}) {
    ResetFaults();
    EXPECT_EQ(Resolve(path), root) << path;
    EXPECT_EQ(CallCount(LayerCall::Read), 1u) << "only the layout's own read of the boot sector";
  }
}

TEST_P(ResolveTest, NestedDirectoriesByShortNameInAnyLetterCase) {
  Mmd("MUSIC");
  Mmd("MUSIC/ALBUM");
  Mmd("OTHER");
  Mmd("MUSIC/ALBUM/DISC2");
  EXPECT_EQ(Resolve("E:\\MUSIC\\"), Expected({"MUSIC      "}));
  EXPECT_EQ(Resolve("E:\\music\\Album\\"), Expected({"MUSIC      ", "ALBUM      "}));
  EXPECT_EQ(Resolve("E:\\MUSIC\\ALBUM\\DISC2\\"),
            Expected({"MUSIC      ", "ALBUM      ", "DISC2      "}));
  EXPECT_EQ(Resolve("E:\\MUSIC\\ALBUM\\DISC2"),
            Expected({"MUSIC      ", "ALBUM      ", "DISC2      "}))
      << "a last component without a backslash";
  EXPECT_EQ(Resolve("E:\\OTHER\\ALBUM\\"), -1);
}

TEST_P(ResolveTest, OnlyALiveDirectoryWithTheWholeNameFieldIsTaken) {
  Mmd("MUSICBOX");
  Mmd("MUSIC.OLD");
  Mmd("VOL.1");
  PutFile(image, "MUSIC.MP3", "not a directory");
  Mmd("GONE");
  ASSERT_EQ(Mtools(image, "mrd", "::/GONE"), 0);
  std::string output;
  struct Case {
    const char* path;
    bool found;
  } cases[] = {
      {"E:\\MUSIC\\", false},      // neither MUSICBOX, MUSIC.OLD nor the file MUSIC.MP3
      {"E:\\MUSICBOX\\", true},    //
      {"E:\\MUSIC.OLD\\", true},   // a directory with an extension
      {"E:\\VOL.1\\", true},       //
      {"E:\\GONE\\", false},       // deleted
      {"E:\\USIC\\", false},       // bytes inside another name
      {"E:\\MP3\\", false},        // bytes of an extension
      {"E:\\MUSIC.MP3\\", false},  // a file
      {"E:\\MUSIC.\\", false},     //
  };
  for (const Case& c : cases) {
    int64_t sector = Resolve(c.path, &output);
    EXPECT_EQ(sector >= 0, c.found) << c.path;
    EXPECT_EQ(output, "") << c.path;
  }
  EXPECT_EQ(Resolve("E:\\VOL.1\\"), Expected({"VOL     1  "}));
  EXPECT_EQ(Resolve("E:\\MUSIC.OLD\\"), Expected({"MUSIC   OLD"}));
}

TEST_P(ResolveTest, ComponentsThatNameNoEntryAreRefused) {
  Mmd("MUSIC");
  std::string longComponent(100, 'A');
  for (const std::string& path : {std::string("E:\\\\MUSIC\\"), "E:\\" + longComponent + "\\",
                                  std::string("E:\\.\\"), std::string("E:\\MUSIC\\..\\")}) {
    EXPECT_EQ(Resolve(path), -1) << path;
  }
}

TEST_P(ResolveTest, EntriesBehindTheEndMarkerAreNotSearched) {
  Mmd("FIRST");
  Mmd("SECOND");
  // Mark FIRST's entry as the end of the root: SECOND now stands behind the end marker.
  const FatImage v = MustOpenFatImage(image);
  WriteImage(v, ShortEntryOffset(v, 0, "FIRST      "), {0});
  EXPECT_EQ(Resolve("E:\\SECOND\\"), -1);
}

TEST_P(ResolveTest, AnEntryWhoseClusterLiesOutsideTheDataRegionNamesNoDirectory) {
  Mmd("MUSIC");
  const FatImage v = MustOpenFatImage(image);
  const uint64_t entry = ShortEntryOffset(v, 0, "MUSIC      ");
  for (uint32_t cluster : {0u, 1u, v.geometry.lastCluster + 1, 0x0FFFFFF0u}) {
    SetEntryFirstCluster(v, entry, cluster);
    EXPECT_EQ(Resolve("E:\\MUSIC\\"), -1) << cluster;
  }
}

// A parent with files after its dot entries up to the last but one entry of its first cluster
// puts EDGE at the last entry of that cluster and NEXT at the first of the second.
TEST_P(ResolveTest, EntriesAtTheLastOffsetOfAClusterAndInTheSecondCluster) {
  Mmd("P");
  const uint32_t perCluster = MustOpenFatImage(image).geometry.bytesPerCluster / 32;
  std::vector<std::string> files;
  for (uint32_t i = 0; i + 3 < perCluster; ++i)
    files.push_back("F" + std::to_string(100 + i) + ".TXT");
  PutEmptyFiles(image, "P", files);
  Mmd("P/EDGE");
  Mmd("P/NEXT");
  const FatImage v = MustOpenFatImage(image);
  const RawDirectory p = MustReadDirectory(v, SubdirectoryCluster(v, 0, "P          "));
  ASSERT_EQ(FindShortEntry(p, "EDGE       "), static_cast<long>(perCluster - 1));
  ASSERT_EQ(FindShortEntry(p, "NEXT       "), static_cast<long>(perCluster));
  EXPECT_EQ(Resolve("E:\\P\\EDGE\\"), Expected({"P          ", "EDGE       "}));
  ResetFaults();
  EXPECT_EQ(Resolve("E:\\P\\NEXT\\"), Expected({"P          ", "NEXT       "}));
}

INSTANTIATE_TEST_SUITE_P(Kinds, ResolveTest,
                         ::testing::Values(kFat16Cluster512, kFat32Cluster512, kFat32Cluster4K),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// Resolutions on volumes made for one case each.
class ResolveVolumeTest : public VolumeTest {};

// Failed reads print the reader's line, then the search's own.
TEST_F(ResolveVolumeTest, FailedReadsPrintBothMessages) {
  std::string image = dir + "/vol.img";
  MakeVolume(image, 32, 40000, "-s 1");  // 32 reserved sectors: the FAT begins at sector 32
  ASSERT_EQ(Mtools(image, "mmd", "::/MUSIC"), 0);
  // Fill the root's one cluster, so that the search goes on to its FAT entry.
  for (int i = 0; i < 15; ++i) PutFile(image, "F" + std::to_string(10 + i) + ".TXT", "x");
  const int64_t root = static_cast<int64_t>(MustOpenFatImage(image).geometry.rootStart);
  std::string report;
  ASSERT_TRUE(OpenSorterOn(image, &report)) << report;

  // The root's one cluster is searched, then its FAT sector (32) is read for the next one.
  ResetFaults();
  FailCalls(LayerCall::Read, 2, 30);
  StartCapture();
  EXPECT_EQ(ResolveDirectory("E:\\ABSENT\\"), -1);
  EXPECT_EQ(StopCapture(),
            "Read sectors error 30. Sector 32(0x0000000000004000), Size 1\n"
            "Read sector error 30. Sector 32(0x            4000), Size 1\n");

  ResetFaults();
  FailCalls(LayerCall::Read, 1, 30);
  StartCapture();
  EXPECT_EQ(ResolveDirectory("E:\\MUSIC\\"), -1);
  char expected[200];
  snprintf(expected, sizeof expected,
           "Read sectors error 30. Sector %lld(0x%016llX), Size 1\n"
           "Set pointer error 30. Sector %lld, Size 1\n",
           static_cast<long long>(root), static_cast<unsigned long long>(root) * 512,
           static_cast<long long>(root));
  EXPECT_EQ(StopCapture(), expected);
}

TEST_F(ResolveVolumeTest, Fat16RootRegionIsSearchedSectorBySector) {
  std::string image = dir + "/vol.img";
  MakeVolume(image, 16, 20000, "-s 1 -r 512");
  // Fill the first two root sectors (32 entries) with files, then the directory.
  for (int i = 0; i < 32; ++i) PutFile(image, "F" + std::to_string(10 + i) + ".TXT", "x");
  ASSERT_EQ(Mtools(image, "mmd", "::/MUSIC"), 0);
  const int64_t root = static_cast<int64_t>(MustOpenFatImage(image).geometry.rootStart);
  std::string report;
  ASSERT_TRUE(OpenSorterOn(image, &report)) << report;

  ResetFaults();
  EXPECT_GE(ResolveDirectory("E:\\MUSIC\\"), 0);
  std::vector<int64_t> reads;
  for (const TracedCall& call : CallTrace())
    if (call.kind == LayerCall::Read) reads.push_back(call.offset / 512);
  EXPECT_EQ(reads, (std::vector<int64_t>{root, root + 1, root + 2}));

  // A failed read of the third root sector.
  ResetFaults();
  FailCalls(LayerCall::Read, 3, 30);
  StartCapture();
  EXPECT_EQ(ResolveDirectory("E:\\MUSIC\\"), -1);
  char expected[200];
  snprintf(expected, sizeof expected,
           "Read sectors error 30. Sector %lld(0x%016llX), Size 1\n"
           "Set pointer error 30. Sector %lld, Size 1\n",
           static_cast<long long>(root + 2), static_cast<unsigned long long>(root + 2) * 512,
           static_cast<long long>(root + 2));
  EXPECT_EQ(StopCapture(), expected);
}

// Entries behind the root entry count, in the rest of the root region's last sector, are no
// entries: a directory there is not found, through the record or without it.
TEST_F(ResolveVolumeTest, Fat16RootEntriesEndAtTheRootEntryCount) {
  std::string image = dir + "/vol.img";
  MakeVolume(image, 16, 20000, "-s 1 -r 32");
  for (int i = 0; i < 20; ++i) PutFile(image, "F" + std::to_string(10 + i) + ".TXT", "x");
  ASSERT_EQ(Mtools(image, "mmd", "::/MUSIC"), 0);  // entry 20
  const FatImage v = MustOpenFatImage(image);
  ASSERT_EQ(FindShortEntry(MustReadDirectory(v, 0), "MUSIC      "), 20);
  for (uint32_t count : {21u, 20u}) {
    SCOPED_TRACE(count);
    std::vector<uint8_t> field(2);
    ondisk::Put16(field.data(), count);
    PatchBootSector(v, ondisk::kRootEntryCountOffset, field);
    std::string report;
    ASSERT_TRUE(OpenSorterOn(image, &report)) << report;
    EXPECT_EQ(volumeLayout.rootBytes, count * 32);
    for (bool record : {false, true}) {
      if (record) OpenDirectoryRecord();
      EXPECT_EQ(ResolveDirectory("E:\\MUSIC\\") >= 0, count == 21u) << record;
      ReleaseDirectoryRecord();
    }
    CloseSorter();
  }
}

TEST_F(ResolveVolumeTest, Fat16WithoutRootRegionFindsNothing) {
  std::string image = dir + "/vol.img";
  MakeVolume(image, 16, 20000, "-s 1");
  ASSERT_EQ(Mtools(image, "mmd", "::/MUSIC"), 0);
  std::vector<uint8_t> bytes = ReadBytes(image);
  bytes[17] = 0;  // root entry count
  bytes[18] = 0;
  WriteBytes(image, bytes);
  std::string report;
  ASSERT_TRUE(OpenSorterOn(image, &report)) << report;
  ResetFaults();
  EXPECT_EQ(ResolveDirectory("E:\\MUSIC\\"), -1);
  EXPECT_EQ(CallCount(LayerCall::Read), 0u);
  EXPECT_EQ(ResolveDirectory("E:\\"),
            static_cast<int64_t>(MustOpenFatImage(image).geometry.rootStart));
}

// The FAT32 root is the cluster that the boot sector names, not cluster 2.
TEST_F(ResolveVolumeTest, Fat32RootIsTakenFromTheBootSector) {
  std::string image = dir + "/vol.img";
  MakeVolume(image, 32, 40000, "-s 1");
  ASSERT_EQ(Mtools(image, "mmd", "::/MUSIC"), 0);
  FatImage v = MustOpenFatImage(image);
  ASSERT_EQ(v.geometry.rootCluster, 2u);
  // Move the root to a free cluster far away and blank cluster 2, where it stood.
  const uint32_t moved = 500;
  ASSERT_EQ(RawFatEntry(v, moved), 0u);
  WriteCluster(v, moved, ReadCluster(v, 2));
  SetFatEntry(v, moved, 0x0FFFFFFF);
  WriteImage(v, ondisk::kRootClusterOffset,
             {static_cast<uint8_t>(moved), static_cast<uint8_t>(moved >> 8), 0, 0});
  WriteCluster(v, 2, std::vector<uint8_t>(v.geometry.bytesPerCluster, 0));
  v = MustOpenFatImage(image);
  ASSERT_EQ(v.geometry.rootCluster, moved);
  const uint32_t musicCluster = SubdirectoryCluster(v, 0, "MUSIC      ");
  ASSERT_NE(musicCluster, 0u);

  std::string report;
  ASSERT_TRUE(OpenSorterOn(image, &report)) << report;
  EXPECT_EQ(ResolveDirectory("E:\\"), static_cast<int64_t>(ClusterSector(v, moved)));
  EXPECT_EQ(ResolveDirectory("E:\\MUSIC\\"), static_cast<int64_t>(ClusterSector(v, musicCluster)));
}

}  // namespace
