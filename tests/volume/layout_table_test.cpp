// The layout that LoadVolumeLayout takes from boot sectors made here: the geometry, the report,
// the type test and the refused fields. The test needs no stand-in volume: on Windows the boot
// sector lies in a plain file that the device open reaches by a short relative name, so the
// same cases run in both builds.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "sorter.h"
#include "support/fat_format.h"
#if !defined(_WIN32)
#include "platform/posix/posix_layer.h"
#endif

namespace {

// The fields of a boot sector that the layout reads or checks, at their published offsets.
struct Boot {
  uint16_t bytesPerSector = 512;
  uint8_t sectorsPerCluster = 1;
  uint16_t reserved = 1;
  uint8_t fats = 2;
  uint16_t rootEntries = 0;
  uint16_t totalSectors16 = 0;
  uint16_t fatSize16 = 0;
  uint32_t totalSectors32 = 0;
  uint32_t fatSize32 = 0;
  uint32_t rootCluster = 0;
  const char* type16 = nullptr;  // 8 bytes at offset 54, blank-padded
  const char* type32 = nullptr;  // 8 bytes at offset 82, blank-padded
};

void PutText(uint8_t* at, const char* text) {
  memset(at, ' ', 8);
  memcpy(at, text, strlen(text));
}

std::vector<uint8_t> BootBytes(const Boot& b) {
  std::vector<uint8_t> s(512, 0);
  s[0] = 0xEB;
  s[1] = 0x3C;
  s[2] = 0x90;
  memcpy(&s[3], "MSWIN4.1", 8);
  Store16(&s[11], b.bytesPerSector);
  s[13] = b.sectorsPerCluster;
  Store16(&s[14], b.reserved);
  s[16] = b.fats;
  Store16(&s[17], b.rootEntries);
  Store16(&s[19], b.totalSectors16);
  s[21] = 0xF8;
  Store16(&s[22], b.fatSize16);
  Store32(&s[32], b.totalSectors32);
  Store32(&s[36], b.fatSize32);
  Store32(&s[44], b.rootCluster);
  if (b.type16 != nullptr) PutText(&s[54], b.type16);
  if (b.type32 != nullptr) PutText(&s[82], b.type32);
  s[510] = 0x55;
  s[511] = 0xAA;
  return s;
}

// The FAT32 example: 512-byte sectors, 8 per cluster, 32 reserved, 2 FATs of 1000 sectors
// given in the 32-bit field; 1000 clusters behind them.
Boot Fat32Example() {
  Boot b;
  b.sectorsPerCluster = 8;
  b.reserved = 32;
  b.fatSize32 = 1000;
  b.totalSectors32 = 2032 + 8 * 1000;
  b.rootCluster = 2;
  b.type32 = "FAT32";
  return b;
}

// The FAT16 example: 512-byte sectors, 4 per cluster, 1 reserved, 2 FATs of 250 sectors,
// 512 root entries (32 sectors), and a 16-bit total of 60000 sectors.
Boot Fat16Example() {
  Boot b;
  b.sectorsPerCluster = 4;
  b.reserved = 1;
  b.fatSize16 = 250;
  b.rootEntries = 512;
  b.totalSectors16 = 60000;
  b.type16 = "FAT16";
  return b;
}

template <typename Change>
Boot With(Boot b, Change change) {
  change(b);
  return b;
}

struct Layout {
  bool isFat32;
  int bytesPerSector;
  int sectorsPerCluster;
  int bytesPerCluster;
  int fatStart;
  int fatSize;
  int rootStart;
  int rootSectors;
  uint32_t rootCluster;
  uint32_t lastCluster;
};

std::string Report(const Layout& l) {
  return LayoutReportText(l.isFat32, static_cast<uint32_t>(l.bytesPerSector),
                          static_cast<uint32_t>(l.sectorsPerCluster),
                          static_cast<uint32_t>(l.fatStart), static_cast<uint32_t>(l.fatSize),
                          static_cast<uint32_t>(l.rootStart), static_cast<uint32_t>(l.rootSectors));
}

// The first count bytes of a file (fewer when it is shorter).
std::vector<uint8_t> FirstBytes(const std::filesystem::path& path, size_t count) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes(count);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(count));
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

// A fresh folder holding the volume, which the device path of the sorter names: drive E: of the
// stand-in, or on Windows a file in the current folder.
class BootSectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    for (int attempt = 0; attempt < 100 && folder.empty(); ++attempt) {
      auto candidate = std::filesystem::temp_directory_path() /
                       ("orvel-layout-" + std::to_string(random()) + std::to_string(attempt));
      if (std::filesystem::create_directory(candidate)) folder = candidate;
    }
    ASSERT_FALSE(folder.empty());
    image = folder / "boot.img";
#if defined(_WIN32)
    savedFolder = std::filesystem::current_path();
    std::filesystem::current_path(folder);
    SetDevicePath(u"boot.img");
#else
    RegisterVolume(u'E', image.string());
    SetDevicePath(u"\\\\.\\E:");
#endif
  }

  void TearDown() override {
#if defined(_WIN32)
    if (!savedFolder.empty()) std::filesystem::current_path(savedFolder);
#else
    ForgetVolumes();
#endif
    volumeLayout = VolumeLayout{};
    volumePath[0] = 0;
    std::error_code ignored;
    if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
  }

  static void SetDevicePath(const char16_t* path) {
    int i = 0;
    for (; path[i] != 0; ++i) volumePath[i] = path[i];
    volumePath[i] = 0;
  }

  // Writes boot as the volume's first sector, with filler behind it, in a volume (a sparse
  // file) of the size that its total sector count and sector size describe, or of volumeBytes
  // when given, and at least 4096 bytes; loads the layout; *output receives what it printed.
  // Checks that the volume was left as it was.
  bool Load(const std::vector<uint8_t>& boot, std::string* output, uint64_t volumeBytes = 0) {
    std::vector<uint8_t> bytes = boot;
    bytes.resize(4096, 0xA5);
    if (volumeBytes == 0) volumeBytes = DescribedBytes(boot);
    if (volumeBytes < bytes.size()) volumeBytes = bytes.size();
    {
      std::ofstream out(image, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
    }
    std::error_code resized;
    std::filesystem::resize_file(image, volumeBytes, resized);
    EXPECT_FALSE(resized) << "a volume of " << volumeBytes << " bytes: " << resized.message();
    fflush(stdout);
    ::testing::internal::CaptureStdout();
    bool ok = LoadVolumeLayout();
    ConsoleFlush();
    *output = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(FirstBytes(image, bytes.size()), bytes) << "the layout wrote to the volume";
    EXPECT_EQ(std::filesystem::file_size(image), volumeBytes) << "the volume changed its size";
    return ok;
  }

  // True when the file system of the test folder holds a file of the size that the boot sector
  // describes (under wine, files of 2 TiB are refused).
  bool CanHoldVolumeOf(const std::vector<uint8_t>& boot) {
    const std::filesystem::path probe = folder / "probe.img";
    { std::ofstream out(probe, std::ios::binary | std::ios::trunc); }
    std::error_code failed;
    std::filesystem::resize_file(probe, DescribedBytes(boot), failed);
    std::error_code ignored;
    std::filesystem::remove(probe, ignored);
    return !failed;
  }

  // The bytes of the volume that a boot sector describes: its total sectors times its sector
  // size.
  static uint64_t DescribedBytes(const std::vector<uint8_t>& boot) {
    const uint32_t total16 = ondisk::Get16(&boot[ondisk::kTotalSectors16Offset]);
    const uint64_t total =
        total16 != 0 ? total16 : ondisk::Get32(&boot[ondisk::kTotalSectors32Offset]);
    return total * ondisk::Get16(&boot[ondisk::kBytesPerSectorOffset]);
  }

  std::filesystem::path folder;
  std::filesystem::path image;
  std::filesystem::path savedFolder;
};

struct AcceptedCase {
  const char* name;
  Boot boot;
  Layout layout;
};

const AcceptedCase kAccepted[] = {
    {"Fat32Example", Fat32Example(), {true, 512, 8, 4096, 32, 1000, 2032, 0, 2, 1001}},
    {"Fat16Example", Fat16Example(), {false, 512, 4, 2048, 1, 250, 501, 32, 0, 14867}},
    {"SectorsPerCluster128",
     With(Fat16Example(),
          [](Boot& b) {
            b.sectorsPerCluster = 128;
            b.totalSectors16 = 0;
            b.totalSectors32 = 533 + 128 * 5000;
          }),
     {false, 512, 128, 65536, 1, 250, 501, 32, 0, 5001}},
    {"Fat16SizeTakenOver32BitField",
     With(Fat16Example(), [](Boot& b) { b.fatSize32 = 777; }),
     {false, 512, 4, 2048, 1, 250, 501, 32, 0, 14867}},
    // FAT32 is tested first; its layout has no root region whatever the root entry count says.
    {"BothTypeTextsMakeFat32",
     With(Fat32Example(),
          [](Boot& b) {
            b.type16 = "FAT16";
            b.rootEntries = 512;
          }),
     {true, 512, 8, 4096, 32, 1000, 2032, 0, 2, 1001}},
    {"Fat32TypeTextOfFourBytes",
     With(Fat32Example(), [](Boot& b) { b.type32 = "FAT3x"; }),
     {true, 512, 8, 4096, 32, 1000, 2032, 0, 2, 1001}},
    // The root region is rounded up to whole sectors: 500 entries fill 31 sectors and a quarter.
    {"RootRegionRoundedUp",
     With(Fat16Example(), [](Boot& b) { b.rootEntries = 500; }),
     {false, 512, 4, 2048, 1, 250, 501, 32, 0, 14867}},
    {"OneRootEntryTakesASector",
     With(Fat16Example(), [](Boot& b) { b.rootEntries = 1; }),
     {false, 512, 4, 2048, 1, 250, 501, 1, 0, 14875}},
    {"Fat16Sectors4096",
     With(Fat16Example(),
          [](Boot& b) {
            b.bytesPerSector = 4096;
            b.sectorsPerCluster = 1;
            b.fatSize16 = 16;
            b.totalSectors16 = 37 + 30000;
          }),
     {false, 4096, 1, 4096, 1, 16, 33, 4, 0, 30001}},
    {"Fat32Sectors2048",
     With(Fat32Example(),
          [](Boot& b) {
            b.bytesPerSector = 2048;
            b.sectorsPerCluster = 2;
          }),
     {true, 2048, 2, 4096, 32, 1000, 2032, 0, 2, 4001}},
    // The total of the 16-bit field wins when it is not 0.
    {"Total16TakenOver32BitField",
     With(Fat16Example(), [](Boot& b) { b.totalSectors32 = 4000000; }),
     {false, 512, 4, 2048, 1, 250, 501, 32, 0, 14867}},
    // A FAT smaller than the data region limits the clusters to the entries it holds.
    {"SmallFatLimitsTheClusters",
     With(Fat16Example(),
          [](Boot& b) {
            b.fatSize16 = 20;
            b.totalSectors16 = 65000;
          }),
     {false, 512, 4, 2048, 1, 20, 41, 32, 0, 5119}},
    {"DataRegionOfOneCluster",
     With(Fat16Example(), [](Boot& b) { b.totalSectors16 = 537; }),
     {false, 512, 4, 2048, 1, 250, 501, 32, 0, 2}},
    // Sector numbers are 64-bit: a volume of the most sectors that the 32-bit field counts is
    // used to its last cluster, far past sector 2^31.
    {"TotalOfAllThirtyTwoBits",
     With(Fat32Example(),
          [](Boot& b) {
            b.fatSize32 = 530000;
            b.totalSectors32 = 0xFFFFFFFF;
            b.sectorsPerCluster = 64;
          }),
     {true, 512, 64, 32768, 32, 530000, 1060032, 0, 2, 67092301}},
    {"Fat32RootClusterAtTheLastCluster",
     With(Fat32Example(), [](Boot& b) { b.rootCluster = 1001; }),
     {true, 512, 8, 4096, 32, 1000, 2032, 0, 1001, 1001}},
};

void PrintTo(const AcceptedCase& c, std::ostream* os) { *os << c.name; }

class AcceptedLayout : public BootSectorTest, public ::testing::WithParamInterface<AcceptedCase> {};

TEST_P(AcceptedLayout, FillsTheLayoutAndPrintsTheReport) {
  const AcceptedCase& c = GetParam();
  if (!CanHoldVolumeOf(BootBytes(c.boot)))
    GTEST_SKIP() << "the test folder holds no file of the volume's size";
  std::string output;
  ASSERT_TRUE(Load(BootBytes(c.boot), &output)) << output;
  EXPECT_EQ(output, Report(c.layout));
  const VolumeLayout& v = volumeLayout;
  EXPECT_EQ(v.isFat32, c.layout.isFat32);
  EXPECT_EQ(v.bytesPerSector, c.layout.bytesPerSector);
  EXPECT_EQ(v.sectorsPerCluster, c.layout.sectorsPerCluster);
  EXPECT_EQ(v.bytesPerCluster, c.layout.bytesPerCluster);
  EXPECT_EQ(v.fatStart, c.layout.fatStart);
  EXPECT_EQ(v.fatSize, c.layout.fatSize);
  EXPECT_EQ(v.rootStart, c.layout.rootStart);
  EXPECT_EQ(v.rootSectors, c.layout.rootSectors);
  EXPECT_EQ(v.rootCluster, c.layout.rootCluster);
  EXPECT_EQ(v.lastCluster, c.layout.lastCluster);
}

INSTANTIATE_TEST_SUITE_P(BootSectors, AcceptedLayout, ::testing::ValuesIn(kAccepted),
                         [](const ::testing::TestParamInfo<AcceptedCase>& caseInfo) {
                           return std::string(caseInfo.param.name);
                         });

struct RefusedCase {
  const char* name;
  Boot boot;
  const char* message;
};

const char kNoFat[] = "No FAT16/FAT32 file system found.\n";

const RefusedCase kRefused[] = {
    // The type test.
    {"Fat12", With(Fat16Example(), [](Boot& b) { b.type16 = "FAT12"; }), kNoFat},
    {"NoTypeText", With(Fat16Example(), [](Boot& b) { b.type16 = nullptr; }), kNoFat},
    {"Fat16TextCutShort", With(Fat16Example(), [](Boot& b) { b.type16 = "FAT1"; }), kNoFat},
    {"Fat32TextAtTheFat16Offset", With(Fat16Example(), [](Boot& b) { b.type16 = "FAT32"; }),
     kNoFat},
    {"AllZero", Boot{.bytesPerSector = 0, .sectorsPerCluster = 0, .reserved = 0, .fats = 0},
     kNoFat},
    // The type test comes before the fields are checked.
    {"Fat12WithZeroSectorSize",
     With(Fat16Example(),
          [](Boot& b) {
            b.type16 = "FAT12";
            b.bytesPerSector = 0;
          }),
     kNoFat},
    // Bytes per sector: a power of two from 512 to 4096.
    {"BytesPerSector0", With(Fat16Example(), [](Boot& b) { b.bytesPerSector = 0; }),
     "Bad boot sector: bytes per sector is 0.\n"},
    {"BytesPerSector256", With(Fat16Example(), [](Boot& b) { b.bytesPerSector = 256; }),
     "Bad boot sector: bytes per sector is 256.\n"},
    {"BytesPerSector768", With(Fat32Example(), [](Boot& b) { b.bytesPerSector = 768; }),
     "Bad boot sector: bytes per sector is 768.\n"},
    {"BytesPerSector8192", With(Fat32Example(), [](Boot& b) { b.bytesPerSector = 8192; }),
     "Bad boot sector: bytes per sector is 8192.\n"},
    {"BytesPerSector65535", With(Fat16Example(), [](Boot& b) { b.bytesPerSector = 65535; }),
     "Bad boot sector: bytes per sector is 65535.\n"},
    // Sectors per cluster: a power of two.
    {"SectorsPerCluster0", With(Fat16Example(), [](Boot& b) { b.sectorsPerCluster = 0; }),
     "Bad boot sector: sectors per cluster is 0.\n"},
    {"SectorsPerCluster3", With(Fat32Example(), [](Boot& b) { b.sectorsPerCluster = 3; }),
     "Bad boot sector: sectors per cluster is 3.\n"},
    {"SectorsPerCluster255", With(Fat16Example(), [](Boot& b) { b.sectorsPerCluster = 255; }),
     "Bad boot sector: sectors per cluster is 255.\n"},
    // A FAT that would begin at sector 0, over the boot sector itself.
    {"ReservedSectors0", With(Fat16Example(), [](Boot& b) { b.reserved = 0; }),
     "Bad boot sector: reserved sector count is 0.\n"},
    {"NumberOfFats0", With(Fat32Example(), [](Boot& b) { b.fats = 0; }),
     "Bad boot sector: number of FATs is 0.\n"},
    {"Fat16FatSize0", With(Fat16Example(), [](Boot& b) { b.fatSize16 = 0; }),
     "Bad boot sector: sectors per FAT is 0.\n"},
    {"Fat32FatSize0", With(Fat32Example(), [](Boot& b) { b.fatSize32 = 0; }),
     "Bad boot sector: sectors per FAT is 0.\n"},
    // Regions beyond the end of the volume.
    {"FatsBeyondTheEnd", With(Fat32Example(), [](Boot& b) { b.totalSectors32 = 2000; }),
     "Bad boot sector: the FATs end at sector 2032, beyond the 2000 sectors of the volume.\n"},
    {"NoTotalSectors", With(Fat16Example(), [](Boot& b) { b.totalSectors16 = 0; }),
     "Bad boot sector: the FATs end at sector 501, beyond the 0 sectors of the volume.\n"},
    {"Total16TakenOver32BitFieldWhenTooSmall",
     With(Fat16Example(),
          [](Boot& b) {
            b.totalSectors16 = 400;
            b.totalSectors32 = 4000000;
          }),
     "Bad boot sector: the FATs end at sector 501, beyond the 400 sectors of the volume.\n"},
    {"RootRegionBeyondTheEnd", With(Fat16Example(), [](Boot& b) { b.totalSectors16 = 520; }),
     "Bad boot sector: the root directory region ends at sector 533, beyond the 520 sectors of "
     "the volume.\n"},
    {"RoundedRootRegionBeyondTheEnd",
     With(Fat16Example(),
          [](Boot& b) {
            b.rootEntries = 497;
            b.totalSectors16 = 532;
          }),
     "Bad boot sector: the root directory region ends at sector 533, beyond the 532 sectors of "
     "the volume.\n"},
    {"DataRegionWithoutACluster", With(Fat16Example(), [](Boot& b) { b.totalSectors16 = 536; }),
     "Bad boot sector: the data region begins at sector 533 and holds no cluster of the 536 "
     "sectors of the volume.\n"},
    {"Fat32DataRegionWithoutACluster",
     With(Fat32Example(), [](Boot& b) { b.totalSectors32 = 2039; }),
     "Bad boot sector: the data region begins at sector 2032 and holds no cluster of the 2039 "
     "sectors of the volume.\n"},
    // The type text and the form of the boot sector must name the same kind.
    {"Fat32TextWith16BitFatSize",
     With(Fat32Example(),
          [](Boot& b) {
            b.fatSize16 = 900;
            b.fatSize32 = 5000;
          }),
     "Bad boot sector: the type text says FAT32, the 16-bit FAT size of 900 says FAT16.\n"},
    {"Fat16TextWithout16BitFatSize",
     With(Fat16Example(),
          [](Boot& b) {
            b.fatSize16 = 0;
            b.fatSize32 = 250;
          }),
     "Bad boot sector: the type text says FAT16, the 16-bit FAT size of 0 says FAT32.\n"},
    // The FAT32 root directory cluster must lie in the data region.
    {"RootCluster0", With(Fat32Example(), [](Boot& b) { b.rootCluster = 0; }),
     "Bad boot sector: root directory cluster is 0.\n"},
    {"RootCluster1", With(Fat32Example(), [](Boot& b) { b.rootCluster = 1; }),
     "Bad boot sector: root directory cluster is 1.\n"},
    {"RootClusterBeyondTheData", With(Fat32Example(), [](Boot& b) { b.rootCluster = 1002; }),
     "Bad boot sector: root directory cluster is 1002.\n"},
    {"RootClusterEndOfChain", With(Fat32Example(), [](Boot& b) { b.rootCluster = 0x0FFFFFFF; }),
     "Bad boot sector: root directory cluster is 268435455.\n"},
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusedLayout : public BootSectorTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedLayout, PrintsOneLineAndGivesFalse) {
  const RefusedCase& c = GetParam();
  std::string output;
  EXPECT_FALSE(Load(BootBytes(c.boot), &output));
  EXPECT_EQ(output, c.message);
}

INSTANTIATE_TEST_SUITE_P(BootSectors, RefusedLayout, ::testing::ValuesIn(kRefused),
                         [](const ::testing::TestParamInfo<RefusedCase>& caseInfo) {
                           return std::string(caseInfo.param.name);
                         });

// The device must hold every sector that the boot sector describes: one sector less is refused
// with the sizes in the message, the exact size and more are taken.
TEST_F(BootSectorTest, TheDeviceMustHoldTheVolumeThatTheBootSectorDescribes) {
  struct SizeCase {
    const char* name;
    Boot boot;
    int64_t difference;   // bytes of the device beyond those described
    const char* message;  // null: taken
  };
  const SizeCase cases[] = {
      {"Fat32OneSectorShort", Fat32Example(), -512,
       "Bad boot sector: 10032 sectors of 512 bytes do not fit on the device of 5135872 "
       "bytes.\n"},
      {"Fat32OneByteShort", Fat32Example(), -1,
       "Bad boot sector: 10032 sectors of 512 bytes do not fit on the device of 5136383 "
       "bytes.\n"},
      {"Fat32Exact", Fat32Example(), 0, nullptr},
      {"Fat32Larger", Fat32Example(), 1 << 20, nullptr},
      // Sectors of 1024 bytes where the device has 512-byte ones: the same count describes a
      // volume twice the size of the device.
      {"Fat16SectorSizeDoubled",
       With(Fat16Example(),
            [](Boot& b) {
              b.bytesPerSector = 1024;
              b.sectorsPerCluster = 2;
            }),
       -60000 * 512,
       "Bad boot sector: 60000 sectors of 1024 bytes do not fit on the device of 30720000 "
       "bytes.\n"},
      {"Fat16Exact", Fat16Example(), 0, nullptr},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> boot = BootBytes(c.boot);
    const uint64_t bytes =
        static_cast<uint64_t>(static_cast<int64_t>(DescribedBytes(boot)) + c.difference);
    std::string output;
    EXPECT_EQ(Load(boot, &output, bytes), c.message == nullptr) << output;
    if (c.message != nullptr) {
      EXPECT_EQ(output, c.message);
    }
  }
}

// Every power of two from 512 to 4096 bytes per sector, and every one from 1 to 128 sectors per
// cluster, is taken; the cluster size in bytes is their product.
TEST_F(BootSectorTest, TakesEverySectorAndClusterSizeOfTheFormat) {
  for (uint16_t sectorSize = 512; sectorSize <= 4096; sectorSize *= 2) {
    for (unsigned perCluster = 1; perCluster <= 128; perCluster *= 2) {
      Boot b = Fat32Example();
      b.bytesPerSector = sectorSize;
      b.sectorsPerCluster = static_cast<uint8_t>(perCluster);
      b.totalSectors32 = 2032 + perCluster * 100;
      std::string output;
      ASSERT_TRUE(Load(BootBytes(b), &output)) << sectorSize << " " << perCluster << output;
      EXPECT_EQ(volumeLayout.bytesPerCluster, static_cast<int32_t>(sectorSize * perCluster));
      EXPECT_EQ(volumeLayout.lastCluster, 101u);
      EXPECT_NE(output.find("Sector size: " + std::to_string(sectorSize) + "\n"),
                std::string::npos);
      EXPECT_NE(output.find("Cluster size: " + std::to_string(perCluster) + "\n"),
                std::string::npos);
    }
  }
}

}  // namespace
