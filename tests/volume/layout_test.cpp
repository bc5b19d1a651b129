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
#include "support/fat_reader.h"
#include "support/support.h"
#include "support/trace.h"

namespace {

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

class MkfsLayout : public VolumeTest, public ::testing::WithParamInterface<VolumeKind> {};

// Each volume gives the report that its boot sector implies; the data region begins where
// fsck.fat finds it and holds as many clusters as fsck.fat counts.
TEST_P(MkfsLayout, GivesTheReportOfItsBootSector) {
  const VolumeKind& kind = GetParam();
  const std::string image = dir + "/vol.img";
  MakeVolume(image, kind);
  const std::vector<uint8_t> before = ReadBytes(image);
  const FatGeometry g = MustOpenFatImage(image).geometry;
  const uint32_t clusters = (g.totalSectors - g.firstDataSector) / g.sectorsPerCluster;

  std::string report;
  ASSERT_TRUE(OpenSorterOn(image, &report)) << report;
  EXPECT_EQ(report, ExpectedLayoutReport(g));
  EXPECT_EQ(volumeLayout.isFat32, kind.fatBits == 32);
  EXPECT_EQ(volumeLayout.bytesPerCluster, static_cast<int32_t>(g.bytesPerCluster));
  EXPECT_EQ(volumeLayout.lastCluster, clusters + 1);
  if (kind.fatBits == 32) {
    EXPECT_EQ(volumeLayout.rootCluster, 2u);
  }

  std::string fsck;
  ASSERT_EQ(RunCommand("fsck.fat -n -v " + ShellQuote(image), &fsck), 0) << fsck;
  EXPECT_EQ(FsckDataSector(fsck), g.firstDataSector) << fsck;
  EXPECT_EQ(FsckDataSector(fsck), volumeLayout.rootStart + volumeLayout.rootSectors) << fsck;
  EXPECT_EQ(FsckDataClusters(fsck), static_cast<long>(clusters)) << fsck;
  EXPECT_EQ(ReadBytes(image), before) << "the layout wrote to the volume";
}

INSTANTIATE_TEST_SUITE_P(MkfsVolumes, MkfsLayout, ::testing::ValuesIn(kAllVolumeKinds),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// The layout on volumes made for one case each.
class LayoutTest : public VolumeTest {};

// A root entry count that leaves the last root sector partly empty: the region still covers
// that sector, so the data region stays where it was with a full last sector (fsck.fat, which
// refuses such a count, shows where that is on the volume before the count is changed).
TEST_F(LayoutTest, PartialLastRootSectorBelongsToTheRootRegion) {
  const std::string image = dir + "/vol.img";
  MakeVolume(image, 16, 16 * 1024, "-r 512");
  std::string fsck;
  ASSERT_EQ(RunCommand("fsck.fat -n -v " + ShellQuote(image), &fsck), 0) << fsck;
  const FatImage v = MustOpenFatImage(image);
  ASSERT_EQ(v.geometry.rootEntryCount, 512u);
  std::vector<uint8_t> count(2);
  ondisk::Put16(count.data(), 497);
  PatchBootSector(v, ondisk::kRootEntryCountOffset, count);

  std::string report;
  ASSERT_TRUE(OpenSorterOn(image, &report)) << report;
  EXPECT_EQ(volumeLayout.rootSectors, 32);
  EXPECT_EQ(FsckDataSector(fsck), volumeLayout.rootStart + volumeLayout.rootSectors) << fsck;
  EXPECT_NE(report.find("Root dir size: 32\n"), std::string::npos) << report;
}

TEST_F(LayoutTest, Fat12VolumeIsRefusedAndLeftAlone) {
  const std::string image = dir + "/vol.img";
  MakeVolume(image, 12, 1024);
  const std::vector<uint8_t> before = ReadBytes(image);
  ResetFaults();
  std::string report;
  EXPECT_FALSE(OpenSorterOn(image, &report));
  EXPECT_EQ(report, "No FAT16/FAT32 file system found.\n");
  EXPECT_EQ(TraceText(TraceOf::DeviceCalls), "O S0 R0:512 G1048576 C");
  EXPECT_EQ(ReadBytes(image), before);
}

// The boot sector is read as 512 bytes at offset 0 whatever the sector size, the size of the
// device is asked for, and the device is closed before the report.
TEST_F(LayoutTest, BootSectorIsOneReadOf512Bytes) {
  const std::string image = dir + "/vol.img";
  MakeVolume(image, kFat32Sector4K);
  ResetFaults();
  ASSERT_TRUE(OpenSorterOn(image));
  EXPECT_EQ(TraceText(TraceOf::DeviceCalls), "O S0 R0:512 G276480000 C");
  EXPECT_EQ(volumeLayout.bytesPerSector, 4096);
}

// A device that holds less than the boot sector describes is refused in one line, before
// anything else is read: an image cut short, a sector size raised in the boot sector (the
// layout would then name sectors past the end of the device), a partition shorter than its
// volume. The device's size is that of the partition when the volume is one.
TEST_F(LayoutTest, DeviceSmallerThanTheBootSectorDescribesIsRefused) {
  struct SizeCase {
    const char* name;
    const VolumeKind* kind;
    int64_t cut;             // bytes taken off the end of the image
    uint32_t sectorSize;     // written into the boot sector; 0: as made
    int64_t partitionShort;  // registered as a partition this much shorter than the file; -1: no
    bool taken;
  };
  const SizeCase cases[] = {
      {"Fat16CutByOneSector", &kFat16, 512, 0, -1, false},
      {"Fat32CutByOneByte", &kFat32, 1, 0, -1, false},
      {"Fat16SectorSizeRaisedTo1024", &kFat16, 0, 1024, -1, false},
      {"Fat32SectorSizeRaisedTo1024", &kFat32, 0, 1024, -1, false},
      {"Fat32PartitionOneSectorShort", &kFat32, 0, 0, 512, false},
      {"Fat32PartitionOfTheVolumesSize", &kFat32, 0, 0, 0, true},
      {"Fat16AsMade", &kFat16, 0, 0, -1, true},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = dir + "/" + c.name + ".img";
    MakeVolume(image, *c.kind);
    const FatImage v = MustOpenFatImage(image);
    const uint64_t described =
        static_cast<uint64_t>(v.geometry.totalSectors) * v.geometry.bytesPerSector;
    if (c.sectorSize != 0) {
      std::vector<uint8_t> size(2);
      ondisk::Put16(size.data(), c.sectorSize);
      PatchBootSector(v, ondisk::kBytesPerSectorOffset, size);
    }
    if (c.cut != 0) MustRun("truncate -s -" + std::to_string(c.cut) + " " + ShellQuote(image));
    const std::vector<uint8_t> before = ReadBytes(image);
    const uint64_t device =
        c.partitionShort >= 0 ? described - static_cast<uint64_t>(c.partitionShort) : before.size();
    const uint32_t sectorSize = c.sectorSize != 0 ? c.sectorSize : v.geometry.bytesPerSector;

    ResetFaults();
    std::string report;
    if (c.partitionShort >= 0) {
      RegisterVolume(u'E', image, VolumeAccess{false, 0, device});
      const char16_t path[] = u"\\\\.\\E:";
      for (int i = 0; i < 7; ++i) volumePath[i] = path[i];
      StartCapture();
      EXPECT_EQ(LoadVolumeLayout(), c.taken);
      report = StopCapture();
    } else {
      EXPECT_EQ(OpenSorterOn(image, &report), c.taken) << report;
    }
    if (c.taken) {
      EXPECT_EQ(report.find("Bad boot sector"), std::string::npos) << report;
    } else {
      EXPECT_EQ(report, "Bad boot sector: " + std::to_string(v.geometry.totalSectors) +
                            " sectors of " + std::to_string(sectorSize) +
                            " bytes do not fit on the device of " + std::to_string(device) +
                            " bytes.\n");
    }
    EXPECT_EQ(TraceText(TraceOf::DeviceCalls), "O S0 R0:512 G" + std::to_string(device) + " C");
    EXPECT_EQ(ReadBytes(image), before);
    CloseSorter();
  }
}

struct UnreadableCase {
  const char* name;
  LayerCall failing;  // LayerCall::Count: no fault armed
  uint32_t code;
  const char* volume;  // "missing", "short" or "good"
  const char* calls;   // the device calls, as TraceText prints them
  const char* message;
};

void PrintTo(const UnreadableCase& c, std::ostream* os) { *os << c.name; }

const UnreadableCase kUnreadable[] = {
    {"SeekFails", LayerCall::Seek, 131, "good", "O S0! C", "Set pointer error 131. Boot sector.\n"},
    {"ReadFails", LayerCall::Read, 30, "good", "O S0 R0:512! C",
     "Read sectors error 30. Boot sector\n"},
    // The open fails without a message of its own; the seek on the invalid handle reports.
    {"OpenFails", LayerCall::Open, 5, "good", "O! S0! C!", "Set pointer error 6. Boot sector.\n"},
    {"VolumeMissing", LayerCall::Count, 0, "missing", "O! S0! C!",
     "Set pointer error 6. Boot sector.\n"},
    {"VolumeShorterThanASector", LayerCall::Count, 0, "short", "O S0 R0:512! C",
     "Read sectors error 27. Boot sector\n"},
    {"SizeFails", LayerCall::Size, 31, "good", "O S0 R0:512 G0! C", "Get volume size error 31.\n"},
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
  EXPECT_EQ(TraceText(TraceOf::DeviceCalls), c.calls);
  EXPECT_EQ(ReadBytes(image), before);
}

INSTANTIATE_TEST_SUITE_P(Faults, UnreadableBootSector, ::testing::ValuesIn(kUnreadable),
                         [](const ::testing::TestParamInfo<UnreadableCase>& caseInfo) {
                           return std::string(caseInfo.param.name);
                         });

}  // namespace
