// Cluster arithmetic and chains over small volumes made byte by byte here: a boot sector with
// the fields the layout reads, one FAT whose entries each test sets, and a data region. The
// cases need FATs that no formatting tool writes: chains out of order, loops, links to cluster
// 0 or 1, links past the data region, chains longer than a directory may be.
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/faults.h"
#include "sorter.h"
#include "support/support.h"

namespace {

constexpr uint32_t kReserved = 1;  // the FAT begins at sector 1
constexpr uint32_t kEndFat32 = 0x0FFFFFFF;
constexpr uint32_t kEndFat16 = 0xFFFF;

struct Geometry {
  bool fat32 = true;
  bool fat12 = false;  // with fat32 false: 12-bit FAT entries, the type text "FAT12"
  uint32_t bytesPerSector = 512;
  uint32_t sectorsPerCluster = 1;
  uint32_t fatSectors = 2;
  uint32_t dataClusters = 254;
  uint32_t rootEntries = 16;  // FAT16 only
};

// Rounded up to whole sectors: the 16 default entries take 512 bytes, one sector of 512 or one of
// 4096.
uint32_t RootSectors(const Geometry& g) {
  return g.fat32 ? 0 : (g.rootEntries * 32 + g.bytesPerSector - 1) / g.bytesPerSector;
}

// Counts a single FAT, as VolumeBytes writes it. The default FAT32 volume has its data at sector
// 3, the one from Fat16() at sector 4, behind its root region.
uint32_t DataStart(const Geometry& g) { return kReserved + g.fatSectors + RootSectors(g); }

// The image of a volume of geometry g whose FAT holds the given links (cluster, entry).
std::vector<uint8_t> VolumeBytes(const Geometry& g,
                                 const std::vector<std::pair<uint32_t, uint32_t>>& links) {
  const uint32_t total = DataStart(g) + g.dataClusters * g.sectorsPerCluster;
  std::vector<uint8_t> image(static_cast<size_t>(total) * g.bytesPerSector, 0);
  uint8_t* boot = image.data();
  boot[0] = 0xEB;
  boot[1] = 0x58;
  boot[2] = 0x90;
  Store16(boot + 11, static_cast<uint16_t>(g.bytesPerSector));
  boot[13] = static_cast<uint8_t>(g.sectorsPerCluster);
  Store16(boot + 14, kReserved);
  boot[16] = 1;  // one FAT
  boot[21] = 0xF8;
  Store32(boot + 32, total);
  if (g.fat32) {
    Store32(boot + 36, g.fatSectors);
    Store32(boot + 44, 2);  // root directory cluster
    memcpy(boot + 82, "FAT32   ", 8);
  } else {
    Store16(boot + 17, static_cast<uint16_t>(g.rootEntries));
    Store16(boot + 22, static_cast<uint16_t>(g.fatSectors));
    memcpy(boot + 54, g.fat12 ? "FAT12   " : "FAT16   ", 8);
  }
  boot[510] = 0x55;
  boot[511] = 0xAA;
  uint8_t* fat = image.data() + kReserved * g.bytesPerSector;
  for (const auto& [cluster, entry] : links) {
    if (g.fat32) {
      Store32(fat + 4 * cluster, entry);
    } else if (g.fat12) {
      // Two entries in three bytes: the even one in the low 12 bits of its two bytes, the odd
      // one in the high 12.
      uint8_t* at = fat + cluster + cluster / 2;
      const uint32_t pair = Load16(at);
      Store16(at, static_cast<uint16_t>((cluster & 1) != 0 ? (pair & 0x000F) | (entry << 4)
                                                           : (pair & 0xF000) | (entry & 0x0FFF)));
    } else {
      Store16(fat + 2 * cluster, static_cast<uint16_t>(entry));
    }
  }
  return image;
}

// Keeps the geometry of the open volume so that the helpers can turn clusters into sectors and
// choose the FAT32 or FAT16 function. A test that opens several volumes in turn calls CloseSorter
// before the next Open.
class ChainTest : public VolumeTest {
 protected:
  // Makes the volume, opens the sorter on it, and clears the trace of the layout's read.
  void Open(const Geometry& g, const std::vector<std::pair<uint32_t, uint32_t>>& links) {
    geometry = g;
    const std::string image = dir + "/volume.img";
    WriteBytes(image, VolumeBytes(g, links));
    std::string report;
    ASSERT_TRUE(OpenSorterOn(image, &report)) << report;
    // Read counts start from here, so "the first read" in a test is the first one after the layout
    // has been read. Faults are therefore set after Open, not before it.
    ResetFaults();
  }

  // Worked out from the geometry alone, without ClusterToSector, so that it can serve as the
  // expected value for it. In the default volume cluster 10 gives 3 + 8 = 11. The cluster must be
  // at least 2.
  int32_t SectorOf(uint32_t cluster) const {
    return static_cast<int32_t>(DataStart(geometry) + (cluster - 2) * geometry.sectorsPerCluster);
  }

  uint32_t Count(uint32_t firstCluster) const {
    const int32_t sector = SectorOf(firstCluster);
    return geometry.fat32 ? CountChainFat32(sector) : CountChainFat16(sector);
  }

  ChainLink Advance(ChainWalk* walk) const {
    return geometry.fat32 ? AdvanceChainFat32(walk) : AdvanceChainFat16(walk);
  }

  // Walks the chain from firstCluster as far as it goes (with a bound far above any real
  // chain, so that a walk that never ends fails the test instead of hanging it); gives the
  // clusters visited and the last link, and what was printed in *output.
  std::vector<uint32_t> Walk(uint32_t firstCluster, ChainLink* last, std::string* output) {
    ChainWalk walk = StartChain(SectorOf(firstCluster));
    // StartChain already stands on the first cluster and counts it as visited, so the list begins
    // with it.
    std::vector<uint32_t> visited{walk.cluster};
    StartCapture();
    ChainLink link = ChainLink::Next;
    for (int step = 0; step < 1000000; ++step) {
      link = Advance(&walk);
      // Any other link leaves the list as it is: its last element is the cluster at which the walk
      // stopped.
      if (link != ChainLink::Next) break;
      visited.push_back(walk.cluster);
      EXPECT_EQ(walk.visited, visited.size());
    }
    *output = StopCapture();
    *last = link;
    return visited;
  }

  uint32_t Reads() const { return CallCount(LayerCall::Read); }

  Geometry geometry;
};

// The FAT has room for 512 entries but only 400 data clusters follow, so the last one is 401 and
// the numbers from 402 on have entries without data.
Geometry Fat16() {
  Geometry g;
  g.fat32 = false;
  g.fatSectors = 2;  // 512 entries
  g.dataClusters = 400;
  return g;
}

// --- Conversions ----------------------------------------------------------------------------

TEST_F(ChainTest, SectorsAndClustersConvertBothWays) {
  for (const bool fat32 : {true, false}) {
    Geometry g;
    g.fat32 = fat32;
    // With one sector per cluster a forgotten multiplication or division would go unnoticed; four
    // make it show.
    g.sectorsPerCluster = 4;
    g.fatSectors = 2;
    g.dataClusters = 200;
    Open(g, {});
    SCOPED_TRACE(fat32 ? "FAT32" : "FAT16");
    EXPECT_EQ(SectorToCluster(static_cast<int32_t>(DataStart(g))), 2u);
    // Repeats the check with the start spelled out, since a FAT32 volume has no root region
    // between FAT and data.
    if (fat32) {
      // The first sector after the FAT.
      EXPECT_EQ(SectorToCluster(static_cast<int32_t>(kReserved + g.fatSectors)), 2u);
    }
    for (uint32_t c = 2; c <= g.dataClusters + 1; ++c) {
      // The comparison with SectorOf comes on top of the round trip, because two conversions wrong
      // in opposite ways would still cancel out.
      ASSERT_EQ(ClusterToSector(c), SectorOf(c)) << "cluster " << c;
      ASSERT_EQ(SectorToCluster(ClusterToSector(c)), c) << "cluster " << c;
    }
    CloseSorter();
  }
}

TEST_F(ChainTest, DataClustersAndTheLongestDirectoryChain) {
  struct Row {
    const char* what;
    Geometry g;
    uint32_t lastCluster;
    uint32_t maxClusters;
  };
  Geometry bigFat;  // 5,000 clusters of 512 bytes: the 2 MiB cap decides
  bigFat.fatSectors = 40;
  bigFat.dataClusters = 5000;
  // 600 clusters of 4 KiB exceed the cap as well: 2 MiB / 4 KiB = 512.
  Geometry fourKiB = bigFat;
  fourKiB.sectorsPerCluster = 8;
  fourKiB.dataClusters = 600;
  // 2 MiB / 512 KiB = 4, below the six clusters of the volume, so the cap decides here too.
  Geometry largest;  // clusters of 512 KiB
  largest.bytesPerSector = 4096;
  largest.sectorsPerCluster = 128;
  largest.fatSectors = 1;
  largest.dataClusters = 6;
  Geometry small;               // 254 clusters: the volume decides
  Geometry dataSmallerThanFat;  // a FAT of 256 entries over 100 clusters
  dataSmallerThanFat.dataClusters = 100;
  // The last two columns are the highest cluster number, one more than the number of data
  // clusters, and the smaller of the cap and the data clusters.
  const Row rows[] = {
      {"512-byte clusters", bigFat, 5001, 4096},
      {"4 KiB clusters", fourKiB, 601, 512},
      {"512 KiB clusters", largest, 7, 4},
      {"a small volume", small, 255, 254},
      {"a data region smaller than the FAT", dataSmallerThanFat, 101, 100},
      {"FAT16", Fat16(), 401, 400},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Open(row.g, {});
    EXPECT_EQ(volumeLayout.lastCluster, row.lastCluster);
    EXPECT_EQ(MaxDirectoryClusters(), row.maxClusters);
    EXPECT_FALSE(IsDataCluster(0));
    EXPECT_FALSE(IsDataCluster(1));
    EXPECT_TRUE(IsDataCluster(2));
    EXPECT_TRUE(IsDataCluster(row.lastCluster));
    EXPECT_FALSE(IsDataCluster(row.lastCluster + 1));
    CloseSorter();
  }
}

// --- FAT lookup -----------------------------------------------------------------------------

TEST_F(ChainTest, LookupReadsOneFatSectorAndTakesTheEntryAtItsIndex) {
  // The sector and index follow from the entries per 512-byte sector, 128 for FAT32 and 256 for
  // FAT16: FAT32 cluster 200 is 128 + 72, so sector 1, index 72; FAT16 cluster 300 is 256 + 44, so
  // sector 1, index 44.
  struct Row {
    const char* what;
    bool fat32;
    uint32_t cluster;
    uint32_t fatSector;  // counted from the start of the FAT
    uint32_t index;
    uint32_t entry;
  } rows[] = {
      {"FAT32 cluster 200", true, 200, 1, 72, 0x00ABCDEF},
      {"FAT32 last index of a sector", true, 127, 0, 127, 0x01020304},
      {"FAT32 reserved top bits are kept", true, 201, 1, 73, 0xF0000005},
      {"FAT16 cluster 300", false, 300, 1, 44, 0xBEEF},
      {"FAT16 last index of a sector", false, 255, 0, 255, 0x1234},
      {"FAT16 first index of a sector", false, 256, 1, 0, 0xFEDC},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Geometry g = row.fat32 ? Geometry{} : Fat16();
    // Neighbours with other values, so that a wrong width or index shows.
    Open(g,
         {{row.cluster - 1, 0x0A0A0A0A}, {row.cluster, row.entry}, {row.cluster + 1, 0x0B0B0B0B}});
    uint32_t entry = 0;
    ASSERT_TRUE(row.fat32 ? NextClusterFat32(row.cluster, &entry)
                          : NextClusterFat16(row.cluster, &entry));
    EXPECT_EQ(entry, row.entry);
    // Asserted before the loop, which would pass without checking anything if no read had been
    // traced.
    ASSERT_EQ(Reads(), 1u);
    for (const TracedCall& call : CallTrace()) {
      if (call.kind != LayerCall::Read) continue;
      EXPECT_EQ(call.offset, static_cast<int64_t>(kReserved + row.fatSector) * 512);
      EXPECT_EQ(call.size, 512u);
    }
    // Puts the entry together from its little-endian bytes at width * index, whatever the byte
    // order of the host: FAT16 index 44 begins at byte 88.
    const unsigned width = row.fat32 ? 4 : 2;
    uint32_t inBuffer = 0;
    for (unsigned i = 0; i < width; ++i)
      inBuffer |= static_cast<uint32_t>(clusterBuffer[width * row.index + i]) << (8 * i);
    EXPECT_EQ(inBuffer, row.entry) << "the FAT sector is in clusterBuffer";
    // Every lookup reads its sector anew.
    ASSERT_TRUE(row.fat32 ? NextClusterFat32(row.cluster, &entry)
                          : NextClusterFat16(row.cluster, &entry));
    EXPECT_EQ(Reads(), 2u);
    CloseSorter();
  }
}

TEST_F(ChainTest, LookupFailsWhenTheFatSectorCannotBeRead) {
  Open(Geometry{}, {{10, 11}});
  FailCalls(LayerCall::Read, 1, kErrorReadFault);
  // A value that the FAT does not hold, so that a store on the failure path would show.
  uint32_t entry = 0x5A5A5A5A;
  StartCapture();
  EXPECT_FALSE(NextClusterFat32(10, &entry));
  const std::string output = StopCapture();
  // The entry of cluster 10 lies at byte 40 of the FAT, hence in its first sector: sector 1 of the
  // volume, byte offset 0x200.
  EXPECT_EQ(output, "Read sectors error 30. Sector 1(0x0000000000000200), Size 1\n");
  EXPECT_EQ(entry, 0x5A5A5A5Au) << "a failed lookup gives no entry";
}

// --- End values -----------------------------------------------------------------------------

TEST(EndOfChain, ValuesAtTheEdges) {
  // The edge is 0x0FFFFFF0, and the value is compared with its top four bits in place: 0x10000005
  // counts as an end although its low 28 bits name cluster 5. Telling such entries apart is left
  // to the walk, as WalkFollowsOrEndsByTheEntryValue checks.
  const std::pair<uint32_t, bool> fat32[] = {
      {2, false},         {0x0FFFFFEE, false}, {0x0FFFFFEF, false}, {0x0FFFFFF0, true},
      {0x0FFFFFF7, true}, {0x0FFFFFF8, true},  {0x0FFFFFFF, true},  {0x10000000, true},
      {0x10000005, true}, {0xF0000002, true},  {0xFFFFFFFF, true},
  };
  for (const auto& [value, end] : fat32) EXPECT_EQ(IsEndOfChainFat32(value), end) << value;
  // The edge is 0xFFF0, so the bad-cluster mark 0xFFF7 ends a chain just as the end marks do.
  const std::pair<uint32_t, bool> fat16[] = {
      {2, false},     {0xFFEE, false}, {0xFFEF, false}, {0xFFF0, true},
      {0xFFF7, true}, {0xFFF8, true},  {0xFFFF, true},
  };
  for (const auto& [value, end] : fat16) EXPECT_EQ(IsEndOfChainFat16(value), end) << value;
}

TEST_F(ChainTest, WalkFollowsOrEndsByTheEntryValue) {
  // For FAT32 entries with top bits set, the low 28 bits decide: 0x10000011 leaves 17, a data
  // cluster, so the chain is damaged, while 0x10000001 leaves 1, which names none, so it ends.
  // 0x0FFFFFEF lies just below the end values and is judged as a link, but the last data cluster
  // is 255.
  struct Row {
    bool fat32;
    uint32_t entry;
    ChainLink link;
  } rows[] = {
      {true, 11, ChainLink::Next},
      {true, 0x0FFFFFF0, ChainLink::End},
      {true, 0x0FFFFFF7, ChainLink::End},
      {true, 0x0FFFFFFF, ChainLink::End},
      // Reserved top bits over a cluster number: a reader that leaves them out goes on there.
      {true, 0x10000011, ChainLink::Damaged},
      {true, 0xF000000B, ChainLink::Damaged},
      {true, 0xFFFFFFFF, ChainLink::End},      // reserved top bits over an end mark
      {true, 0x1FFFFFF7, ChainLink::End},      // over the bad-cluster mark
      {true, 0x10000001, ChainLink::End},      // over a number that names no cluster
      {true, 0x0FFFFFEF, ChainLink::Damaged},  // followed, but it lies past the data region
      {false, 11, ChainLink::Next},
      {false, 0xFFF0, ChainLink::End},
      {false, 0xFFF7, ChainLink::End},
      {false, 0xFFFF, ChainLink::End},
      {false, 0xFFEF, ChainLink::Damaged},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE((row.fat32 ? "FAT32 entry " : "FAT16 entry ") + std::to_string(row.entry));
    Open(row.fat32 ? Geometry{} : Fat16(),
         {{10, row.entry}, {11, row.fat32 ? kEndFat32 : kEndFat16}});
    ChainWalk walk = StartChain(SectorOf(10));
    EXPECT_EQ(walk.cluster, 10u);
    EXPECT_EQ(walk.visited, 1u);
    StartCapture();
    EXPECT_EQ(Advance(&walk), row.link);
    const std::string output = StopCapture();
    // The walk moves only on Next. On End and Damaged it must stay on cluster 10, with the count
    // unchanged.
    if (row.link == ChainLink::Next) {
      EXPECT_EQ(walk.cluster, 11u);
      EXPECT_EQ(walk.visited, 2u);
    } else {
      EXPECT_EQ(walk.cluster, 10u);
      EXPECT_EQ(walk.visited, 1u);
    }
    // The message gives the whole entry in decimal, top bits included: 0x10000011 appears as
    // 268435473, not as 17. An end, even one with reserved bits set, prints nothing.
    if (row.link == ChainLink::Damaged)
      EXPECT_EQ(output, "Damaged cluster chain: cluster 10 is followed by " +
                            std::to_string(row.entry) + ".\n");
    else
      EXPECT_EQ(output, "");
    CloseSorter();
  }
}

// --- FAT12 ----------------------------------------------------------------------------------

// With FAT12 taken (the Linux program), the FAT16 functions read 12-bit entries: cluster 341's
// entry begins at byte 511 of the FAT and ends in its second sector, read as well; FAT12's end
// values end the chain as FAT16's do.
TEST_F(ChainTest, Fat12EntriesAreReadAcrossTheSectorBoundary) {
  Geometry g;
  g.fat32 = false;
  g.fat12 = true;
  g.fatSectors = 3;  // 1024 entries
  g.dataClusters = 1000;
  // Taken for this test alone: the Windows program's tests in this binary refuse FAT12.
  struct TakeFat12 {
    TakeFat12() { acceptFat12 = true; }
    ~TakeFat12() { acceptFat12 = false; }
  } take;
  Open(g, {{340, 341}, {341, 342}, {342, 345}, {345, 0xFFF}, {10, 0xFF7}, {11, 0xFF6}});
  ASSERT_TRUE(volumeLayout.isFat12);
  uint32_t entry = 0;
  EXPECT_TRUE(NextClusterFat16(341, &entry));
  EXPECT_EQ(entry, 342u);
  EXPECT_EQ(Reads(), 2u) << "both sectors of the straddling entry";
  EXPECT_EQ(Count(340), 4u);
  ChainLink last;
  std::string output;
  EXPECT_EQ(Walk(340, &last, &output), (std::vector<uint32_t>{340, 341, 342, 345}));
  EXPECT_EQ(last, ChainLink::End);
  EXPECT_EQ(output, "");
  EXPECT_EQ(Walk(10, &last, &output), (std::vector<uint32_t>{10}));
  EXPECT_EQ(last, ChainLink::End) << "the bad-cluster mark ends a chain as on FAT16";
  EXPECT_FALSE(IsEndOfChainFat16(0xFF6));
  EXPECT_TRUE(IsEndOfChainFat16(0xFF7));
  EXPECT_TRUE(IsEndOfChainFat16(0xFF8));
  Walk(11, &last, &output);
  EXPECT_EQ(last, ChainLink::Damaged) << "0xFF6 lies past the data region";
  EXPECT_EQ(CallCount(LayerCall::Write), 0u);
  CloseSorter();
}

// --- Counts and walks -----------------------------------------------------------------------

TEST_F(ChainTest, ChainOutOfOrderOnDiskIsCountedAndWalkedInChainOrder) {
  for (const bool fat32 : {true, false}) {
    SCOPED_TRACE(fat32 ? "FAT32" : "FAT16");
    const uint32_t end = fat32 ? kEndFat32 : kEndFat16;
    // The chain goes back from 10 to 7 and then forward to 12, so a walk in disk order or over
    // neighbouring clusters would give another list.
    Open(fat32 ? Geometry{} : Fat16(), {{10, 7}, {7, 12}, {12, end}, {20, end}});
    EXPECT_EQ(Count(10), 3u);
    // The last cluster costs a read too, since its entry has to be seen to be an end. All three
    // entries share one FAT sector, which is read again each time. This check stands before
    // Count(20), which adds a read.
    EXPECT_EQ(Reads(), 3u) << "one FAT-sector read per cluster";
    EXPECT_EQ(Count(20), 1u) << "a directory of one cluster";
    ChainLink last;
    std::string output;
    EXPECT_EQ(Walk(10, &last, &output), (std::vector<uint32_t>{10, 7, 12}));
    EXPECT_EQ(last, ChainLink::End);
    EXPECT_EQ(output, "");
    EXPECT_EQ(CallCount(LayerCall::Write), 0u);
    CloseSorter();
  }
}

TEST_F(ChainTest, FailedFatReadEndsTheCountAndTheWalk) {
  Open(Geometry{}, {{10, 7}, {7, 12}, {12, kEndFat32}});
  // The first read gives 10 -> 7; the second, for the entry of cluster 7, fails. The count is then
  // 2, the clusters 10 and 7.
  FailCalls(LayerCall::Read, 2, kErrorReadFault);
  StartCapture();
  EXPECT_EQ(Count(10), 2u) << "the clusters reached, the one whose FAT read failed included";
  EXPECT_EQ(StopCapture(), "Read sectors error 30. Sector 1(0x0000000000000200), Size 1\n");

  // Starts the numbering of reads again; otherwise those made by the count would be included in
  // the third.
  ResetFaults();
  FailCalls(LayerCall::Read, 3, kErrorReadFault);
  ChainLink last;
  std::string output;
  EXPECT_EQ(Walk(10, &last, &output), (std::vector<uint32_t>{10, 7, 12}));
  // All three clusters were visited, as in a sound chain, but the entry of cluster 12 was never
  // seen. ReadFailed instead of End is what tells a caller that the chain may go on.
  EXPECT_EQ(last, ChainLink::ReadFailed);
  EXPECT_EQ(output, "Read sectors error 30. Sector 1(0x0000000000000200), Size 1\n");
  EXPECT_EQ(CallCount(LayerCall::Write), 0u);
}

TEST_F(ChainTest, DamagedChainsAreCutInBoundedTime) {
  std::vector<std::pair<uint32_t, uint32_t>> longChain;  // 2, 3, ..., 4200: 4,199 clusters
  // The links are sound and stay within the data region, whose last cluster is 5001, so only the
  // length can cut this chain.
  for (uint32_t c = 2; c < 4200; ++c) longChain.push_back({c, c + 1});
  longChain.push_back({4200, kEndFat32});
  Geometry bigFat;
  bigFat.fatSectors = 40;
  bigFat.dataClusters = 5000;
  Geometry dataSmallerThanFat;
  dataSmallerThanFat.dataClusters = 100;  // clusters 2 to 101; the FAT has entries to 255

  struct Row {
    const char* what;
    Geometry g;
    std::vector<std::pair<uint32_t, uint32_t>> links;
    uint32_t first;
    uint32_t count;
    std::string message;
  };
  // A loop is found by length, not by meeting a cluster again: the three clusters of the first row
  // go round until 254 are counted, the number of data clusters in the volume. In the row for
  // cluster 0, cluster 11 has no link of its own and so holds 0, which makes the count 2.
  const Row rows[] = {
      {"a loop",
       Geometry{},
       {{10, 11}, {11, 12}, {12, 10}},
       10,
       254,
       "Damaged cluster chain: longer than 254 clusters.\n"},
      {"a cluster followed by itself",
       Geometry{},
       {{10, 10}},
       10,
       254,
       "Damaged cluster chain: longer than 254 clusters.\n"},
      {"a FAT16 loop",
       Fat16(),
       {{10, 11}, {11, 10}},
       10,
       400,
       "Damaged cluster chain: longer than 400 clusters.\n"},
      {"a link to cluster 0",
       Geometry{},
       {{10, 11}},
       10,
       2,
       "Damaged cluster chain: cluster 11 is followed by 0.\n"},
      {"a link to cluster 1",
       Geometry{},
       {{10, 1}},
       10,
       1,
       "Damaged cluster chain: cluster 10 is followed by 1.\n"},
      {"a FAT16 link to cluster 0",
       Fat16(),
       {{10, 0}},
       10,
       1,
       "Damaged cluster chain: cluster 10 is followed by 0.\n"},
      {"a link past the data region inside the FAT",
       dataSmallerThanFat,
       {{10, 102}},
       10,
       1,
       "Damaged cluster chain: cluster 10 is followed by 102.\n"},
      {"a link past the FAT",
       Geometry{},
       {{10, 11}, {11, 0x00100000}},
       10,
       2,
       "Damaged cluster chain: cluster 11 is followed by 1048576.\n"},
      {"a FAT16 link past the FAT",
       Fat16(),
       {{10, 0xF000}},
       10,
       1,
       "Damaged cluster chain: cluster 10 is followed by 61440.\n"},
      {"a chain longer than a directory may be", bigFat, longChain, 2, 4096,
       "Damaged cluster chain: longer than 4096 clusters.\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Open(row.g, row.links);
    StartCapture();
    EXPECT_EQ(Count(row.first), row.count);
    // Only the walk reports damage; a count ends silently at the same place.
    EXPECT_EQ(StopCapture(), "") << "a count prints nothing";
    ChainLink last;
    std::string output;
    const std::vector<uint32_t> visited = Walk(row.first, &last, &output);
    EXPECT_EQ(last, ChainLink::Damaged);
    EXPECT_EQ(visited.size(), row.count) << "the walk stops where the count stops";
    EXPECT_EQ(output, row.message);
    // A link out of the data region must be refused before the walk moves there, so no such number
    // may appear among the visited clusters.
    for (uint32_t c : visited) EXPECT_TRUE(IsDataCluster(c)) << c;
    EXPECT_EQ(CallCount(LayerCall::Write), 0u);
    CloseSorter();
  }
}

TEST_F(ChainTest, ChainStartingOutsideTheDataRegionReadsNoFat) {
  Open(Geometry{}, {});
  // Sector 1 lies in front of the data region, which begins at sector 3 in this volume.
  const int32_t fatSector = static_cast<int32_t>(kReserved);  // no directory starts there
  // The starting cluster counts as one even though it lies outside the data region.
  EXPECT_EQ(CountChainFat32(fatSector), 1u);
  ChainWalk walk = StartChain(fatSector);
  StartCapture();
  EXPECT_EQ(AdvanceChainFat32(&walk), ChainLink::Damaged);
  // The number is taken from the walk itself, so the test does not fix which cluster StartChain
  // derives from such a sector.
  EXPECT_EQ(StopCapture(), "Damaged cluster chain: cluster " + std::to_string(walk.cluster) +
                               " lies outside the data region.\n");
  // Covers the count and the step together: both have to judge the starting cluster before they
  // look up its entry.
  EXPECT_EQ(Reads(), 0u);
}

}  // namespace
