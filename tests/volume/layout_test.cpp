// The layout of volumes made by mkfs.fat, judged against their boot sectors and against what
// fsck.fat reads from them; and the boot sector that cannot be reached.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/faults.h"
#include "platform/posix/posix_layer.h"
#include "sorter.h"
#include "support/support.h"

namespace {

// The report that the boot sector of an image implies, computed here from its fields.
struct Expected {
  std::string report;
  int32_t dataStart;  // first sector of cluster 2
  uint32_t clusters;  // clusters of the data region
};

Expected FromBootSector(const std::vector<uint8_t>& image) {
  const uint8_t* b = image.data();
  const uint32_t bytesPerSector = Load16(b + 11);
  const uint32_t sectorsPerCluster = b[13];
  const uint32_t reserved = Load16(b + 14);
  const uint32_t fats = b[16];
  const uint32_t rootEntries = Load16(b + 17);
  const uint32_t total = Load16(b + 19) != 0 ? Load16(b + 19) : Load32(b + 32);
  const uint32_t fatSize = Load16(b + 22) != 0 ? Load16(b + 22) : Load32(b + 36);
  const bool isFat32 = memcmp(b + 82, "FAT3", 4) == 0;
  const uint32_t rootStart = reserved + fats * fatSize;
  const uint32_t rootSectors =
      isFat32 ? 0 : (rootEntries * 32 + bytesPerSector - 1) / bytesPerSector;
  char text[512];
  snprintf(text, sizeof text,
           "Drive open OK.\nFile system: %s\nSector size: %u\nCluster size: %u\n"
           "FAT table start: %u\nFAT table size: %u\nRoot dir start sector: %u\n"
           "Root dir size: %u\n",
           isFat32 ? "FAT32" : "FAT16", bytesPerSector, sectorsPerCluster, reserved, fatSize,
           rootStart, rootSectors);
  const uint32_t dataStart = rootStart + rootSectors;
  return {text, static_cast<int32_t>(dataStart), (total - dataStart) / sectorsPerCluster};
}

// The first sector of the data region as fsck.fat -v reports it ("Data area starts at byte
// 51200 (sector 100)"), and the number of data clusters ("8167 data clusters"); -1 if missing.
long FsckDataSector(const std::string& fsck) {
  size_t at = fsck.find("Data area starts at byte");
  if (at == std::string::npos) return -1;
  at = fsck.find("(sector ", at);
  return at == std::string::npos ? -1 : strtol(fsck.c_str() + at + 8, nullptr, 10);
}

long FsckDataClusters(const std::string& fsck) {
  size_t at = fsck.find(" data clusters");
  if (at == std::string::npos) return -1;
  size_t line = fsck.rfind('\n', at);
  return strtol(fsck.c_str() + (line == std::string::npos ? 0 : line + 1), nullptr, 10);
}

struct MkfsCase {
  const char* name;
  int fatBits;
  int sizeKiB;
  const char* options;
};

void PrintTo(const MkfsCase& c, std::ostream* os) { *os << c.name; }

const MkfsCase kMkfsCases[] = {
    {"Fat16Default", 16, 16 * 1024, ""},
    {"Fat16Cluster1", 16, 16 * 1024, "-s 1"},
    {"Fat16Cluster8", 16, 64 * 1024, "-s 8"},
    {"Fat16Cluster64OneFat", 16, 256 * 1024, "-s 64 -f 1"},
    {"Fat16Cluster128", 16, 512 * 1024, "-s 128"},
    {"Fat16RootEntries16", 16, 16 * 1024, "-r 16"},
    {"Fat16Sector4096", 16, 128 * 1024, "-S 4096 -s 1"},
    {"Fat16Sector1024Reserved8", 16, 64 * 1024, "-S 1024 -s 2 -R 8"},
    {"Fat32Default", 32, 64 * 1024, ""},
    {"Fat32Cluster8", 32, 300 * 1024, "-s 8"},
    {"Fat32Cluster64", 32, 2200 * 1024, "-s 64"},
    {"Fat32Sector4096", 32, 300 * 1024, "-S 4096 -s 1"},
    {"Fat32Reserved6OneFat", 32, 64 * 1024, "-R 6 -f 1 -s 1"},
};

class MkfsLayout : public VolumeTest, public ::testing::WithParamInterface<MkfsCase> {};

// Each volume gives the report that its boot sector implies; the data region begins where
// fsck.fat finds it and holds as many clusters as fsck.fat counts.
TEST_P(MkfsLayout, GivesTheReportOfItsBootSector) {
  const MkfsCase& c = GetParam();
  const std::string image = dir + "/vol.img";
  MakeVolume(image, c.fatBits, c.sizeKiB, c.options);
  const std::vector<uint8_t> before = ReadBytes(image);
  ASSERT_GE(before.size(), 512u);
  const Expected expected = FromBootSector(before);

  std::string report;
  ASSERT_TRUE(OpenSorterOn(image, &report)) << report;
  EXPECT_EQ(report, expected.report);
  EXPECT_EQ(volumeLayout.isFat32, c.fatBits == 32);
  EXPECT_EQ(volumeLayout.bytesPerCluster,
            volumeLayout.bytesPerSector * volumeLayout.sectorsPerCluster);
  EXPECT_EQ(volumeLayout.lastCluster, expected.clusters + 1);
  if (c.fatBits == 32) {
    EXPECT_EQ(volumeLayout.rootCluster, 2u);
  }

  std::string fsck;
  ASSERT_EQ(RunCommand("fsck.fat -n -v " + ShellQuote(image), &fsck), 0) << fsck;
  EXPECT_EQ(FsckDataSector(fsck), expected.dataStart) << fsck;
  EXPECT_EQ(FsckDataSector(fsck), volumeLayout.rootStart + volumeLayout.rootSectors) << fsck;
  EXPECT_EQ(FsckDataClusters(fsck), static_cast<long>(expected.clusters)) << fsck;
  EXPECT_EQ(ReadBytes(image), before) << "the layout wrote to the volume";
}

INSTANTIATE_TEST_SUITE_P(MkfsVolumes, MkfsLayout, ::testing::ValuesIn(kMkfsCases),
                         [](const ::testing::TestParamInfo<MkfsCase>& caseInfo) {
                           return std::string(caseInfo.param.name);
                         });

// The kinds of the device calls made since the faults were reset, as letters: O open, S seek,
// R read, W write, F flush, C close.
std::string DeviceCalls() {
  std::string calls;
  for (const TracedCall& call : CallTrace()) {
    switch (call.kind) {
      case LayerCall::Open:
        calls += 'O';
        break;
      case LayerCall::Seek:
        calls += 'S';
        break;
      case LayerCall::Read:
        calls += 'R';
        break;
      case LayerCall::Write:
        calls += 'W';
        break;
      case LayerCall::Flush:
        calls += 'F';
        break;
      case LayerCall::Close:
        calls += 'C';
        break;
      default:
        break;
    }
  }
  return calls;
}

// A root entry count that leaves the last root sector partly empty: the region still covers
// that sector, so the data region stays where it was with a full last sector (fsck.fat, which
// refuses such a count, shows where that is on the volume before the count is changed).
TEST_F(VolumeTest, PartialLastRootSectorBelongsToTheRootRegion) {
  const std::string image = dir + "/vol.img";
  MakeVolume(image, 16, 16 * 1024, "-r 512");
  std::string fsck;
  ASSERT_EQ(RunCommand("fsck.fat -n -v " + ShellQuote(image), &fsck), 0) << fsck;
  std::vector<uint8_t> bytes = ReadBytes(image);
  ASSERT_EQ(Load16(&bytes[17]), 512);
  Store16(&bytes[17], 497);
  WriteBytes(image, bytes);

  std::string report;
  ASSERT_TRUE(OpenSorterOn(image, &report)) << report;
  EXPECT_EQ(volumeLayout.rootSectors, 32);
  EXPECT_EQ(FsckDataSector(fsck), volumeLayout.rootStart + volumeLayout.rootSectors) << fsck;
  EXPECT_NE(report.find("Root dir size: 32\n"), std::string::npos) << report;
}

TEST_F(VolumeTest, Fat12VolumeIsRefusedAndLeftAlone) {
  const std::string image = dir + "/vol.img";
  MakeVolume(image, 12, 1024);
  const std::vector<uint8_t> before = ReadBytes(image);
  ResetFaults();
  std::string report;
  EXPECT_FALSE(OpenSorterOn(image, &report));
  EXPECT_EQ(report, "No FAT16/FAT32 file system found.\n");
  EXPECT_EQ(DeviceCalls(), "OSRC");
  EXPECT_EQ(ReadBytes(image), before);
}

// The boot sector is read as 512 bytes at offset 0 whatever the sector size, and the device is
// closed before the report.
TEST_F(VolumeTest, BootSectorIsOneReadOf512Bytes) {
  const std::string image = dir + "/vol.img";
  MakeVolume(image, 32, 300 * 1024, "-S 4096 -s 1");
  ResetFaults();
  ASSERT_TRUE(OpenSorterOn(image));
  ASSERT_GE(CallTrace().size(), 4u);
  EXPECT_EQ(DeviceCalls().substr(0, 4), "OSRC");
  EXPECT_EQ(CallTrace()[1].offset, 0);
  EXPECT_EQ(CallTrace()[2].offset, 0);
  EXPECT_EQ(CallTrace()[2].size, 512u);
  EXPECT_EQ(volumeLayout.bytesPerSector, 4096);
}

struct UnreadableCase {
  const char* name;
  LayerCall failing;  // LayerCall::Count: no fault armed
  uint32_t code;
  const char* volume;  // "missing", "short" or "good"
  const char* calls;
  const char* message;
};

void PrintTo(const UnreadableCase& c, std::ostream* os) { *os << c.name; }

const UnreadableCase kUnreadable[] = {
    {"SeekFails", LayerCall::Seek, 131, "good", "OSC", "Set pointer error 131. Boot sector.\n"},
    {"ReadFails", LayerCall::Read, 30, "good", "OSRC", "Read sectors error 30. Boot sector\n"},
    // The open fails without a message of its own; the seek on the invalid handle reports.
    {"OpenFails", LayerCall::Open, 5, "good", "OSC", "Set pointer error 6. Boot sector.\n"},
    {"VolumeMissing", LayerCall::Count, 0, "missing", "OSC", "Set pointer error 6. Boot sector.\n"},
    {"VolumeShorterThanASector", LayerCall::Count, 0, "short", "OSRC",
     "Read sectors error 27. Boot sector\n"},
};

class UnreadableBootSector : public VolumeTest,
                             public ::testing::WithParamInterface<UnreadableCase> {};

TEST_P(UnreadableBootSector, PrintsItsMessageAndClosesTheDevice) {
  const UnreadableCase& c = GetParam();
  const std::string image = dir + "/vol.img";
  if (strcmp(c.volume, "good") == 0) MakeVolume(image, 16, 16 * 1024);
  if (strcmp(c.volume, "short") == 0) WriteBytes(image, std::vector<uint8_t>(300, 0));
  const std::vector<uint8_t> before = ReadBytes(image);
  ResetFaults();
  if (c.failing != LayerCall::Count) FailCalls(c.failing, 1, c.code);
  std::string report;
  EXPECT_FALSE(OpenSorterOn(image, &report));
  EXPECT_EQ(report, c.message);
  EXPECT_EQ(DeviceCalls(), c.calls);
  EXPECT_EQ(ReadBytes(image), before);
}

INSTANTIATE_TEST_SUITE_P(Faults, UnreadableBootSector, ::testing::ValuesIn(kUnreadable),
                         [](const ::testing::TestParamInfo<UnreadableCase>& caseInfo) {
                           return std::string(caseInfo.param.name);
                         });

}  // namespace
