// The exFAT volume as the library reads it, over image files of the tests' own writer and of
// mkfs.exfat: the boot region's checks, one refusal per broken field; the clusters of
// directories, contiguous or through the FAT, and each broken chain; writing a directory back;
// the up-case table and names matched through it.
#include "exfat/volume.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "exfat/entry_sets.h"
#include "exfat/exfat_test_device.h"
#include "fs/fs.h"
#include "linux/modes/judge.h"
#include "support/exfat_image.h"
#include "support/exfat_mount.h"
#include "support/support.h"

namespace {

using exfat_image::Image;
using exfat_image::Put16;
using exfat_image::Put32;
using exfat_image::Put64;

// Shared ground of the tests that need a file on disk: a fresh directory is made before each test
// and removed after it, so no test sees the image of another.
class ExfatVolumeTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = MakeTempDir(); }
  void TearDown() override { RemoveTree(dir); }
  // The file name is fixed, so a second call within one test overwrites the first image. Tests
  // that damage a volume later rely on this: they write to the same path again while the device
  // opened on it is still in use.
  std::string Save(const Image& image) {
    const std::string path = dir + "/volume.img";
    WriteBytes(path, image.bytes);
    return path;
  }
  std::string dir;
};

struct BootCase {
  const char* name;
  std::function<void(Image&)> change;
  // True has the test seal the image after the change, so the checksum covers the broken field and
  // only the check of that field can refuse it. False leaves the checksum as it was before the
  // change, which is how the table shows which bytes the sum covers and which it leaves out.
  bool reseal;  // the change is made before the boot checksum is written
  // Added to the image's size to give the length the device is opened with: -512 makes the device
  // one 512-byte sector shorter than the image, 4096 makes it longer.
  int64_t deviceBytesDelta;
  // Otherwise a part of the message to look for, not the whole of it.
  const char* problem;    // "" when the volume is accepted
  bool readable = false;  // the problem is a fault after which the volume can still be read
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in a failure
// instead of the raw bytes of the struct.
void PrintTo(const BootCase& c, std::ostream* os) { *os << c.name; }

// The changes write at byte offsets of the boot sector, and several values sit just past a limit.
// Sectors of 2^9 bytes with a cluster shift of 17 make clusters of 2^26 bytes, 64 MiB, where 2^25
// is the most allowed. A FAT of one sector holds 128 four-byte entries, far too few for this heap.
// Clusters are numbered from 2 to clusterCount + 1, so a root at 1 or at clusterCount + 2 is the
// nearest miss on either side. Bytes 106 and 112 are outside the checksum; byte 100 and the
// extended boot sectors are inside it.
const BootCase kBootCases[] = {
    {"Accepted", [](Image&) {}, true, 0, ""},
    {"DirtyFlagNeedsNoNewChecksum", [](Image& i) { i.bytes[106] |= 0x02; }, false, 0, ""},
    {"PercentInUseNeedsNoNewChecksum", [](Image& i) { i.bytes[112] = 42; }, false, 0, ""},
    {"DeviceLongerThanTheVolume", [](Image&) {}, true, 4096, ""},
    {"FatBootSector", [](Image& i) { memcpy(i.bytes.data() + 3, "MSDOS5.0", 8); }, true, 0,
     "does not name the exFAT file system"},
    {"JumpInstruction", [](Image& i) { i.bytes[1] = 0x3C; }, true, 0, "jump instruction"},
    {"MustBeZero", [](Image& i) { i.bytes[11] = 2; }, true, 0, "MustBeZero"},
    {"BootSignature", [](Image& i) { i.bytes[511] = 0; }, true, 0, "signature", true},
    {"SectorShiftBelowNine", [](Image& i) { i.bytes[108] = 8; }, true, 0,
     "BytesPerSectorShift is 8"},
    {"SectorShiftAboveTwelve", [](Image& i) { i.bytes[108] = 13; }, true, 0,
     "BytesPerSectorShift is 13"},
    {"ClustersOver32MiB", [](Image& i) { i.bytes[109] = 17; }, true, 0,
     "SectorsPerClusterShift is 17"},
    {"TexFat", [](Image& i) { i.bytes[110] = 2; }, true, 0, "TexFAT"},
    {"NoFat", [](Image& i) { i.bytes[110] = 0; }, true, 0, "NumberOfFats is 0"},
    {"RevisionTwo", [](Image& i) { i.bytes[105] = 2; }, true, 0, "major revision is 2"},
    {"FatInTheBootRegion", [](Image& i) { Put32(i.bytes.data() + 80, 12); }, true, 0,
     "FatOffset is 12"},
    {"FatTooShort", [](Image& i) { Put32(i.bytes.data() + 84, 1); }, true, 0, "FatLength is 1"},
    {"MoreClustersThanTheVolume", [](Image& i) { Put32(i.bytes.data() + 92, i.clusterCount + 40); },
     true, 0, "ClusterCount is"},
    {"RootBeforeTheHeap", [](Image& i) { Put32(i.bytes.data() + 96, 1); }, true, 0,
     "FirstClusterOfRootDirectory is 1"},
    {"RootPastTheHeap", [](Image& i) { Put32(i.bytes.data() + 96, i.clusterCount + 2); }, true, 0,
     "FirstClusterOfRootDirectory is"},
    {"HeapPastTheDevice", [](Image&) {}, true, -512, "more than the device holds"},
    {"VolumeLongerThanTheDevice", [](Image& i) { Put64(i.bytes.data() + 72, 1u << 30); }, true, 0,
     "longer than its device", true},
    {"VolumeShorterThanTheHeap",
     [](Image& i) { Put64(i.bytes.data() + 72, i.bytes.size() / 512 - 1); }, true, 0,
     "more than the volume holds", true},
    {"VolumeUnderOneMiB", [](Image& i) { Put64(i.bytes.data() + 72, 100); }, true, 0,
     "VolumeLength is 100", true},
    {"BootChecksum", [](Image& i) { i.bytes[100] ^= 1; }, false, 0, "checksum", true},
    {"ChecksumOfAnExtendedBootSector", [](Image& i) { i.bytes[5 * 512 + 7] = 1; }, false, 0,
     "checksum", true},
};

class BootRegionTable : public ExfatVolumeTest, public ::testing::WithParamInterface<BootCase> {};

// Runs each case through two readers. ReadExfatBootRegion refuses on any problem in the table;
// ReadAndExamineExfatBootRegion accepts the cases marked readable and keeps the problem in the
// volume's flaw, which must then stop writing.
TEST_P(BootRegionTable, AcceptsOrRefusesWithOneProblem) {
  const BootCase& c = GetParam();
  // Sector shift 9 and cluster shift 0: a cluster is one sector of 512 bytes, which the
  // expectations below count on.
  Image image = exfat_image::NewImage(9, 0, 2100);
  c.change(image);
  // Sealing has to come after the change, or each resealed case would end in a checksum problem.
  // The cases that skip it and are accepted also show that NewImage hands out an image already
  // sealed.
  if (c.reseal) exfat_image::Seal(image);
  const std::string path = Save(image);
  OpenImage open(
      path, static_cast<uint64_t>(static_cast<int64_t>(image.bytes.size()) + c.deviceBytesDelta));
  ExfatVolume volume;
  std::string problem;
  const bool accepted = ReadExfatBootRegion(open.device, &volume, &problem);
  if (*c.problem == '\0') {
    ASSERT_TRUE(accepted) << problem;
    EXPECT_EQ(volume.bytesPerSector, 512u);
    EXPECT_EQ(volume.bytesPerCluster, 512u);
    EXPECT_EQ(volume.fatOffset, image.fatOffset);
    EXPECT_EQ(volume.clusterHeapOffset, image.heapOffset);
    EXPECT_EQ(volume.clusterCount, image.clusterCount);
    EXPECT_EQ(volume.rootCluster, image.rootCluster);
  } else {
    EXPECT_FALSE(accepted);
    EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
  }
  // The examination that a listing or a check goes by: a fault after which the volume can still
  // be read is noted, not refused.
  ExfatVolume examined;
  std::string why;
  const bool readable = ReadAndExamineExfatBootRegion(open.device, &examined, &why);
  // Reading succeeds both for a case with no problem and for one whose problem is marked readable.
  EXPECT_EQ(readable, *c.problem == '\0' || c.readable) << why;
  if (readable) {
    // Searching for an empty string finds it at position 0, so this line proves nothing for the
    // accepted cases. The next one does, by asking for a flaw exactly when the case has a problem.
    EXPECT_NE(examined.flaw.find(c.problem), std::string::npos) << examined.flaw;
    EXPECT_EQ(examined.flaw.empty(), *c.problem == '\0') << examined.flaw;
    EXPECT_EQ(examined.rootCluster, image.rootCluster);
    FsVolume judged;
    judged.kind = FsKind::Exfat;
    judged.exfat = examined;
    ForceFlags force;
    // One accepted case has the dirty flag set, which would be refused without force. With it
    // forced, the flaw alone decides the answer, and the readable cases show that this force does
    // not get a flawed volume past the check.
    force.dirty = true;
    std::string writable;
    EXPECT_EQ(CheckBeforeWriting(
                  judged, true, force, [](const std::string&) {}, &writable),
              examined.flaw.empty());
  } else {
    EXPECT_NE(why.find(c.problem), std::string::npos) << why;
  }
  // Neither reader nor the check before writing may touch the device, whether the volume was
  // accepted or refused.
  EXPECT_EQ(open.counter.writes, 0u);
}

INSTANTIATE_TEST_SUITE_P(ExfatBootRegions, BootRegionTable, ::testing::ValuesIn(kBootCases),
                         [](const ::testing::TestParamInfo<BootCase>& caseInfo) {
                           // GoogleTest takes only letters, digits and underscores here and wants
                           // each name once, so a new case needs a unique name of that form.
                           return std::string(caseInfo.param.name);
                         });

// Shift 12 gives sectors of 4096 bytes, and a cluster shift of 3 gives 8 of them to a cluster,
// 32768 bytes.
TEST_F(ExfatVolumeTest, LargeSectorsAndClusters) {
  const Image image = exfat_image::NewImage(12, 3, 300);
  OpenImage open(Save(image));
  ExfatVolume volume;
  std::string problem;
  ASSERT_TRUE(ReadExfatBootRegion(open.device, &volume, &problem)) << problem;
  EXPECT_EQ(volume.bytesPerSector, 4096u);
  EXPECT_EQ(volume.bytesPerCluster, 32768u);
}

// The backup begins at sector 12, so its byte offset depends on the sector size: 6144 for shift 9,
// 49152 for shift 12. With the main region zeroed nothing there tells the size, so the reader has
// to find the backup by itself; both ends of the allowed range are tried.
TEST_F(ExfatVolumeTest, TheBackupBootRegionStandsInForADamagedMainOne) {
  for (const uint32_t shift : {9u, 12u}) {
    Image image = exfat_image::NewImage(shift, 0, 300);
    const uint32_t bps = 1u << shift;
    std::fill_n(image.bytes.begin(), 12 * bps, 0);  // the main boot region is gone
    OpenImage open(Save(image));
    ExfatVolume volume;
    std::string problem;
    EXPECT_FALSE(ReadExfatBootRegion(open.device, &volume, &problem));
    ASSERT_TRUE(ReadExfatBackupBootRegion(open.device, &volume, &problem)) << problem;
    EXPECT_EQ(volume.bytesPerSector, bps);
    EXPECT_EQ(volume.rootCluster, image.rootCluster);
    image.bytes[12 * bps + 100] ^= 1;  // and the backup's serial number, outside its checksum
    // Nothing reseals the backup after the flipped bit, so its stored checksum no longer agrees.
    // The open device reads the same path and sees the new bytes.
    WriteBytes(dir + "/volume.img", image.bytes);
    EXPECT_FALSE(ReadExfatBackupBootRegion(open.device, &volume, &problem));
    EXPECT_NE(problem.find("checksum"), std::string::npos) << problem;
  }
}

// The one check before writing, over an exFAT volume's flags.
TEST(ExfatCheckBeforeWriting, DirtyAndFailedMedia) {
  struct Row {
    uint16_t flags;
    bool force;
    const char* problem;
  };
  // Force lifts the refusal for a dirty volume, but not the one for a failed medium.
  const Row rows[] = {{0, false, ""},
                      {kExfatVolumeDirty, false, "dirty"},
                      {kExfatVolumeDirty, true, ""},
                      {kExfatMediaFailure, true, "medium has failed"}};
  for (const Row& row : rows) {
    FsVolume volume;
    volume.kind = FsKind::Exfat;
    // No boot region is read here, so the raw flags and the two booleans decoded from them are
    // both set by hand and must agree.
    volume.exfat.volumeFlags = row.flags;
    volume.exfat.volumeDirty = (row.flags & kExfatVolumeDirty) != 0;
    volume.exfat.mediaFailure = (row.flags & kExfatMediaFailure) != 0;
    ForceFlags force;
    force.dirty = row.force;
    std::string problem;
    EXPECT_EQ(CheckBeforeWriting(
                  volume, true, force, [](const std::string&) {}, &problem),
              *row.problem == '\0')
        << row.flags;
    EXPECT_NE(problem.find(row.problem), std::string::npos) << problem;
  }
}

// ---------------------------------------------------------------------------------------------
// Directory clusters

struct ChainCase {
  const char* name;
  // Makes a directory in the image and gives where it lies and the clusters it has.
  std::function<ExfatDirectoryPlace(Image&, std::vector<uint32_t>*)> make;
  // Otherwise a part of the expected message; such a case leaves the cluster list empty, as it is
  // not looked at.
  const char* problem;  // "" when it loads
};

void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }

// Carries over what the directory's own entry would say of it. A case alters the description first
// and converts it last, so a false length or first cluster reaches the loader. The root flag is
// not set here; the one case about the root sets it itself.
ExfatDirectoryPlace Place(const exfat_image::FileDescription& described) {
  ExfatDirectoryPlace place;
  place.firstCluster = described.firstCluster;
  place.dataLength = described.dataLength;
  place.noFatChain = described.noFatChain;
  return place;
}

exfat_image::Entries Marked(uint8_t mark) {
  // Three clusters of unused entries, each cluster's bytes telling which it is.
  exfat_image::Entries bytes(3 * 512, 0);
  for (size_t i = 0; i < bytes.size(); i += 32) {
    // The type byte is 0x01, 0x02 or 0x03 by cluster: the entry at offset 512 gets 0x02, the one
    // at 1024 gets 0x03. The high bit stays clear, so the entries are not in use, and the value is
    // not 0, which would mark the end of the directory.
    bytes[i] = static_cast<uint8_t>(0x01 + i / 512);
    bytes[i + 1] = mark;
  }
  return bytes;
}

// Each case puts a directory into the image, then breaks either its FAT entries or the place
// handed to the loader. The accepted ones also list the clusters in the order they must be read.
const ChainCase kChainCases[] = {
    {"ContiguousWithoutTheFat",
     [](Image& i, std::vector<uint32_t>* clusters) {
       const auto described = exfat_image::PutDirectory(i, u"d", 3, false, Marked(1));
       for (uint32_t k = 0; k < 3; ++k) {
         clusters->push_back(described.firstCluster + k);
         // The FAT is not read for such a directory: what it holds there does not matter.
         exfat_image::SetFatEntry(i, described.firstCluster + k, 0x0BADF00D);
       }
       return Place(described);
     },
     ""},
    {"FragmentedThroughTheFat",
     [](Image& i, std::vector<uint32_t>* clusters) {
       // The last argument spreads the clusters out, leaving a gap after each: they lie at first,
       // first + 2 and first + 4. Reading straight on from the first cluster would pick up wrong
       // bytes.
       const auto described = exfat_image::PutDirectory(i, u"d", 3, true, Marked(2), true);
       *clusters = {described.firstCluster, described.firstCluster + 2, described.firstCluster + 4};
       return Place(described);
     },
     ""},
    {"ChainLongerThanDataLength",
     [](Image& i, std::vector<uint32_t>* clusters) {
       auto described = exfat_image::PutDirectory(i, u"d", 3, true, Marked(3));
       // The chain has three clusters but the length asks for two, 1024 bytes. The length decides,
       // and the third cluster is not loaded.
       described.dataLength = 2 * 512;
       *clusters = {described.firstCluster, described.firstCluster + 1};
       return Place(described);
     },
     ""},
    {"DataLengthPastItsChain",
     [](Image& i, std::vector<uint32_t>*) {
       auto described = exfat_image::PutDirectory(i, u"d", 2, true, Marked(4));
       // Two clusters are chained and 1536 bytes need three, so the chain's end mark comes too
       // early.
       described.dataLength = 3 * 512;
       return Place(described);
     },
     "ends before its length"},
    {"ChainLoops",
     [](Image& i, std::vector<uint32_t>*) {
       auto described = exfat_image::PutDirectory(i, u"d", 2, true, Marked(5));
       exfat_image::SetFatEntry(i, described.firstCluster + 1, described.firstCluster);
       // The length of five clusters matters: with two, the walk would be done before it came back
       // to the first cluster and met the loop.
       described.dataLength = 5 * 512;
       return Place(described);
     },
     "loops at cluster"},
    {"ChainLeavesTheHeap",
     [](Image& i, std::vector<uint32_t>*) {
       auto described = exfat_image::PutDirectory(i, u"d", 2, true, Marked(6));
       // The last valid cluster is clusterCount + 1, so this is the first number outside the heap.
       exfat_image::SetFatEntry(i, described.firstCluster, i.clusterCount + 2);
       return Place(described);
     },
     "leaves the cluster heap"},
    {"ChainLinksToAFreeEntry",
     [](Image& i, std::vector<uint32_t>*) {
       auto described = exfat_image::PutDirectory(i, u"d", 2, true, Marked(7));
       exfat_image::SetFatEntry(i, described.firstCluster, 0);
       return Place(described);
     },
     "leaves the cluster heap at cluster 0"},
    {"ChainRunsIntoABadCluster",
     [](Image& i, std::vector<uint32_t>*) {
       auto described = exfat_image::PutDirectory(i, u"d", 2, true, Marked(8));
       // 0xFFFFFFF7 is the FAT's mark for a bad cluster, which gets a message of its own and not
       // the one for leaving the heap.
       exfat_image::SetFatEntry(i, described.firstCluster, 0xFFFFFFF7);
       return Place(described);
     },
     "bad cluster"},
    {"ContiguousPastTheHeap",
     [](Image& i, std::vector<uint32_t>*) {
       auto described = exfat_image::PutDirectory(i, u"d", 1, false, Marked(9));
       described.firstCluster = i.clusterCount;  // two clusters from here: the second is past it
       // Three clusters from clusterCount are clusterCount, clusterCount + 1 and clusterCount + 2.
       // The last of them is the first number outside the heap.
       described.dataLength = 3 * 512;
       return Place(described);
     },
     "leave the cluster heap"},
    {"DataLengthNoWholeCluster",
     [](Image& i, std::vector<uint32_t>*) {
       auto described = exfat_image::PutDirectory(i, u"d", 1, false, Marked(10));
       described.dataLength = 100;
       return Place(described);
     },
     "no whole number of clusters"},
    {"DataLengthOverTheLargestDirectory",
     [](Image& i, std::vector<uint32_t>*) {
       auto described = exfat_image::PutDirectory(i, u"d", 1, false, Marked(11));
       // 512 MiB is a whole number of 512-byte clusters, so the check on whole clusters cannot be
       // what refuses it. The exFAT limit is 256 MiB.
       described.dataLength = 512ull * 1024 * 1024;
       return Place(described);
     },
     "more than a directory may hold"},
    {"RootChainLoops",
     [](Image& i, std::vector<uint32_t>*) {
       // No length is given for the root, so its chain is followed until an end mark. A cluster
       // linked to itself would keep the walk going for ever if loops were not caught.
       exfat_image::SetFatEntry(i, i.rootCluster, i.rootCluster);
       ExfatDirectoryPlace place;
       place.root = true;
       place.firstCluster = i.rootCluster;
       return place;
     },
     "loops"},
};

class ChainTable : public ExfatVolumeTest, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(ChainTable, LoadsTheClustersInOrderOrRefuses) {
  const ChainCase& c = GetParam();
  // The cases change the FAT and the heap, both outside the boot checksum, so the image needs no
  // new seal.
  Image image = exfat_image::NewImage(9, 0, 2100);
  std::vector<uint32_t> expected;
  const ExfatDirectoryPlace place = c.make(image, &expected);
  OpenImage open(Save(image));
  ExfatVolume volume;
  std::string problem;
  ASSERT_TRUE(ReadExfatBootRegion(open.device, &volume, &problem)) << problem;
  ExfatDirectory directory;
  const bool loaded = LoadExfatDirectory(open.device, volume, place, &directory, &problem);
  if (*c.problem != '\0') {
    EXPECT_FALSE(loaded);
    EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
    return;
  }
  ASSERT_TRUE(loaded) << problem;
  EXPECT_EQ(directory.clusters, expected);
  ASSERT_EQ(directory.bytes.size(), expected.size() * 512);
  for (size_t k = 0; k < expected.size(); ++k) {
    // Piece k of the loaded bytes is compared with cluster expected[k] in the image, so clusters
    // loaded in the wrong order fail even when the list of them is right.
    const uint64_t at = exfat_image::ClusterOffset(image, expected[k]);
    EXPECT_EQ(memcmp(directory.bytes.data() + k * 512, image.bytes.data() + at, 512), 0) << k;
  }
}

INSTANTIATE_TEST_SUITE_P(ExfatDirectories, ChainTable, ::testing::ValuesIn(kChainCases),
                         [](const ::testing::TestParamInfo<ChainCase>& caseInfo) {
                           return std::string(caseInfo.param.name);
                         });

// The directory is fragmented, so a write that assumed contiguous clusters would land in the gaps
// between them. The whole file is compared each time, which catches stray writes as well as
// missing ones.
TEST_F(ExfatVolumeTest, AFailedWritePutsBackTheClustersAlreadyWritten) {
  Image image = exfat_image::NewImage(9, 0, 2100);
  const auto described = exfat_image::PutDirectory(image, u"d", 3, true, Marked(1), true);
  const std::string path = Save(image);
  OpenImage open(path);
  ExfatVolume volume;
  std::string problem;
  ASSERT_TRUE(ReadExfatBootRegion(open.device, &volume, &problem)) << problem;
  ExfatDirectory directory;
  ASSERT_TRUE(LoadExfatDirectory(open.device, volume, Place(described), &directory, &problem));
  std::vector<uint8_t> changed = directory.bytes;
  // One byte changes in each 32-byte entry, so all three clusters differ from what is on the
  // device and need writing.
  for (size_t i = 0; i < changed.size(); i += 32) changed[i + 2] = 0x77;  // every cluster
  // The counter numbers reads and writes together, so the fault is placed relative to what has
  // been done so far. The first two clusters are then already on the device and have to be
  // restored.
  open.counter.failAt = open.counter.reads + open.counter.writes + 3;     // the third write
  EXPECT_FALSE(WriteExfatDirectory(open.device, volume, directory, changed, &problem));
  EXPECT_NE(problem.find("put back"), std::string::npos) << problem;
  EXPECT_EQ(ReadBytes(path), image.bytes);

  // Without a fault, each cluster goes back to where it was read from, and only those.
  ASSERT_TRUE(WriteExfatDirectory(open.device, volume, directory, changed, &problem)) << problem;
  std::vector<uint8_t> expected = image.bytes;
  // Only the directory's own clusters are replaced in the expected image; the clusters between
  // them must stay as they were.
  for (size_t k = 0; k < directory.clusters.size(); ++k) {
    memcpy(expected.data() + exfat_image::ClusterOffset(image, directory.clusters[k]),
           changed.data() + k * 512, 512);
  }
  EXPECT_EQ(ReadBytes(path), expected);
}

// ---------------------------------------------------------------------------------------------
// The up-case table

TEST_F(ExfatVolumeTest, NamesMatchThroughTheTableOfMkfs) {
  const std::string path = dir + "/mkfs.img";
  std::string why;
  // When the volume cannot be made, the test is skipped with the reason and does not fail.
  if (!MakeExfatVolume(path, 8, "", &why)) GTEST_SKIP() << why;
  OpenImage open(path);
  ExfatVolume volume;
  std::string problem;
  ASSERT_TRUE(ReadExfatBootRegion(open.device, &volume, &problem)) << problem;
  ExfatDirectory root;
  // The order is fixed: the boot region gives the root's place, and the up-case table is found
  // through the root directory's entries.
  ASSERT_TRUE(LoadExfatDirectory(open.device, volume, ExfatRootPlace(volume), &root, &problem))
      << problem;
  ExfatUpcase upcase;
  ASSERT_TRUE(ReadExfatUpcase(open.device, volume, root, &upcase, &problem)) << problem;
  struct Row {
    std::u16string a, b;
    bool match;
  };
  // The rows with é and Ω need more than ASCII mappings. Album against Albums shows that a name
  // does not match a longer one it begins.
  const Row rows[] = {{u"Album", u"ALBUM", true},
                      {u"café", u"CAFÉ", true},
                      {u"Ωmega", u"ωMEGA", true},
                      {u"Album", u"Albums", false},
                      {u"Track 1", u"Track 2", false}};
  for (const Row& row : rows) {
    EXPECT_EQ(ExfatNamesMatch(upcase, row.a.data(), row.a.size(), row.b.data(), row.b.size()),
              row.match)
        << exfat_image::Utf8(row.a) << " " << exfat_image::Utf8(row.b);
  }
}

TEST_F(ExfatVolumeTest, TheMinimalTableUpCasesAsciiAlone) {
  Image image = exfat_image::NewImage(9, 0, 2100);
  // The system entries, which lead to the up-case table, stay in front and the file's entry set
  // follows them. The whole directory is then written over the root's clusters.
  exfat_image::Entries entries = exfat_image::RootSystemEntries(image);
  exfat_image::FileDescription described;
  described.name = u"Music";
  const exfat_image::Entries music = exfat_image::FileSet(described);
  entries.insert(entries.end(), music.begin(), music.end());
  exfat_image::WriteDirectory(image, image.rootClusters, entries);
  OpenImage open(Save(image));
  ExfatVolume volume;
  std::string problem;
  ASSERT_TRUE(ReadExfatBootRegion(open.device, &volume, &problem)) << problem;
  ExfatDirectory root;
  ASSERT_TRUE(LoadExfatDirectory(open.device, volume, ExfatRootPlace(volume), &root, &problem));
  ExfatUpcase upcase;
  ASSERT_TRUE(ReadExfatUpcase(open.device, volume, root, &upcase, &problem)) << problem;
  EXPECT_TRUE(ExfatNamesMatch(upcase, u"abc", 3, u"ABC", 3));
  // The minimal table has no mapping for é, so the two letters stay different, though the table of
  // mkfs in the test above matches them.
  EXPECT_FALSE(ExfatNamesMatch(upcase, u"é", 1, u"É", 1));

  std::vector<ExfatEntrySet> sets;
  ASSERT_TRUE(ReadExfatEntrySets(root.bytes.data(), root.bytes.size(), true, &sets, &problem));
  // The search ignores case, but the set found keeps the name as it was stored. Four letters of a
  // five-letter name find nothing.
  const ExfatEntrySet* found = FindExfatName(sets, upcase, u"MUSIC", 5);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->name, u"Music");
  EXPECT_EQ(FindExfatName(sets, upcase, u"Musi", 4), nullptr);

  // A table whose checksum does not match is not taken.
  image.bytes[exfat_image::ClusterOffset(image, image.upcaseCluster) + 5] ^= 1;
  // The root loaded earlier is used again, so the checksum in its table entry is the old one while
  // the table's bytes on the device have changed.
  WriteBytes(dir + "/volume.img", image.bytes);
  EXPECT_FALSE(ReadExfatUpcase(open.device, volume, root, &upcase, &problem));
  EXPECT_NE(problem.find("checksum"), std::string::npos) << problem;
}

// In the compressed table, 0xFFFF is followed by a count of units that map to themselves; any
// other unit is the mapping of the next character.
TEST(ExfatUpcaseTable, ExpandsRunsOfIdentity) {
  // Identity for 0 to 0x60, 'A' for 'a', identity for the next 3, then one mapping: 0x65 -> 0x45.
  const uint16_t units[] = {0xFFFF, 0x61, 'A', 0xFFFF, 3, 0x45};
  uint8_t bytes[sizeof units];
  // The units are stored one by one through Put16, so the bytes do not depend on the byte order of
  // the machine running the test.
  for (size_t i = 0; i < 6; ++i) Put16(bytes + 2 * i, units[i]);
  ExfatUpcase upcase;
  std::string problem;
  ASSERT_TRUE(ExpandExfatUpcase(bytes, sizeof bytes, &upcase, &problem)) << problem;
  // 0x61 units of identity, one mapping, 3 of identity and one mapping: 0x61 + 1 + 3 + 1 = 0x66,
  // so the last unit covered is 0x65.
  ASSERT_EQ(upcase.map.size(), 0x66u);
  EXPECT_EQ(ExfatUpcaseUnit(upcase, u'a'), u'A');
  EXPECT_EQ(ExfatUpcaseUnit(upcase, u'b'), u'b');
  EXPECT_EQ(ExfatUpcaseUnit(upcase, u'e'), u'E');
  EXPECT_EQ(ExfatUpcaseUnit(upcase, u'z'), u'z');  // past the table: itself
  // Two runs, of 0xFFFF and of 2 units, come to 0x10001, one more than the 0x10000 values a UTF-16
  // unit can have. The expansion must refuse it and not grow the map past them.
  const uint16_t tooMany[] = {0xFFFF, 0xFFFF, 0xFFFF, 2};
  uint8_t more[sizeof tooMany];
  for (size_t i = 0; i < 4; ++i) Put16(more + 2 * i, tooMany[i]);
  EXPECT_FALSE(ExpandExfatUpcase(more, sizeof more, &upcase, &problem));
}

}  // namespace
