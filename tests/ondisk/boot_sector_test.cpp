// The one boot-sector reader: the layout follows the type text (FAT32 first) and FAT12's kind the
// count of clusters, a 16-bit FAT size that disagrees with the layout is damage, and the fields
// stand where the layout of that kind puts them.
#include "ondisk/boot_sector.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ondisk/bytes.h"

namespace {

// A boot sector of a 64 MiB FAT16 volume or a 512 MiB FAT32 one, as mkfs.fat lays them out.
std::vector<uint8_t> Sector(bool fat32) {
  std::vector<uint8_t> s(kBootSectorBytes, 0);
  s[0] = 0xEB;
  s[1] = 0x3C;
  s[2] = 0x90;
  Put16(&s[kBootBytesPerSectorOffset], 512);
  s[kBootSectorsPerClusterOffset] = fat32 ? 8 : 4;
  Put16(&s[kBootReservedSectorsOffset], fat32 ? 32 : 4);
  s[kBootFatCountOffset] = 2;
  Put16(&s[kBootRootEntriesOffset], fat32 ? 0 : 512);
  s[kBootMediaOffset] = 0xF8;
  Put32(&s[kBootTotalSectors32Offset], fat32 ? 1048576 : 131072);
  if (fat32) {
    Put32(&s[kBootFatSize32Offset], 1021);
    Put32(&s[kBootRootClusterOffset], 2);
    Put16(&s[kBootBackupOffset], 6);
    Put32(&s[kBootSerial32Offset], 0x1A2B3C4D);
    memcpy(&s[kBootLabel32Offset], "MUSIC      ", kBootLabelLength);
    memcpy(&s[kBootFat32TypeOffset], "FAT32   ", 8);
  } else {
    Put16(&s[kBootFatSize16Offset], 128);
    Put32(&s[kBootSerial16Offset], 0x12345678);
    memcpy(&s[kBootLabel16Offset], "CARD       ", kBootLabelLength);
    memcpy(&s[kBootFat16TypeOffset], "FAT16   ", 8);
  }
  s[510] = 0x55;
  s[511] = 0xAA;
  return s;
}

TEST(BootSector, Fat16GivesItsFields) {
  const BootSector b = ClassifyBootSector(Sector(false).data());
  EXPECT_EQ(b.kind, BootKind::Fat16);
  EXPECT_EQ(b.sectorsPerFat, 128u);
  EXPECT_EQ(b.serial, 0x12345678u);
  EXPECT_EQ(b.label, "CARD");
  EXPECT_EQ(b.rootCluster, 0u);
  EXPECT_EQ(b.fatsEnd, 4u + 2 * 128);
  EXPECT_EQ(b.dataStart, 4u + 2 * 128 + 32);
}

TEST(BootSector, Fat32GivesItsFields) {
  const BootSector b = ClassifyBootSector(Sector(true).data());
  EXPECT_EQ(b.kind, BootKind::Fat32);
  EXPECT_EQ(b.sectorsPerFat, 1021u);
  EXPECT_EQ(b.rootCluster, 2u);
  EXPECT_EQ(b.backupSector, 6u);
  EXPECT_EQ(b.serial, 0x1A2B3C4Du);
  EXPECT_EQ(b.label, "MUSIC");
  EXPECT_TRUE(SameVolume(b, ClassifyBootSector(Sector(true).data())));
  EXPECT_FALSE(SameVolume(b, ClassifyBootSector(Sector(false).data())));
}

// The type text says FAT32 but the 16-bit FAT size is not 0 (or the other way round): no field
// of one layout is taken for the other's.
TEST(BootSector, TypeTextAndFatSizeThatDisagreeAreDamage) {
  std::vector<uint8_t> fat32 = Sector(true);
  Put16(&fat32[kBootFatSize16Offset], 128);
  EXPECT_EQ(ClassifyBootSector(fat32.data()).kind, BootKind::Damaged);
  EXPECT_FALSE(ClassifyBootSector(fat32.data()).IsFat());

  std::vector<uint8_t> fat16 = Sector(false);
  Put16(&fat16[kBootFatSize16Offset], 0);
  Put32(&fat16[kBootFatSize32Offset], 128);
  EXPECT_EQ(ClassifyBootSector(fat16.data()).kind, BootKind::Damaged);
}

// The rule of the sorter's own layout check: "FAT3" at offset 82 wins over "FAT16" at 54.
TEST(BootSector, Fat32TextIsReadFirst) {
  std::vector<uint8_t> both = Sector(true);
  memcpy(&both[kBootFat16TypeOffset], "FAT16", 5);
  EXPECT_EQ(ClassifyBootSector(both.data()).kind, BootKind::Fat32);
}

TEST(BootSector, GeometryThatMakesNoVolumeIsDamage) {
  std::vector<uint8_t> s = Sector(false);
  s[kBootSectorsPerClusterOffset] = 3;
  EXPECT_EQ(ClassifyBootSector(s.data()).kind, BootKind::Damaged);
}

// The kind of the FAT12/FAT16 layout is the count of clusters's, whatever the type text says:
// fewer than 4085 clusters is FAT12, up to 65524 FAT16, more no volume of that layout; another
// "FAT" text is some other kind of boot sector.
TEST(BootSector, TheCountOfClustersDecidesFat12FromFat16) {
  struct Case {
    const char* what;
    const char* text;
    uint32_t totalSectors;  // 4 sectors per cluster, data from sector 292
    BootKind kind;
  } cases[] = {
      {"FAT16 text over FAT16's count", "FAT16   ", 131072, BootKind::Fat16},
      {"FAT12 text over FAT16's count", "FAT12   ", 131072, BootKind::Fat16},
      {"FAT12 text over 4084 clusters", "FAT12   ", 292 + 4 * 4084, BootKind::Fat12},
      {"FAT16 text over 4084 clusters", "FAT16   ", 292 + 4 * 4084, BootKind::Fat12},
      {"4085 clusters", "FAT12   ", 292 + 4 * 4085, BootKind::Fat16},
      {"over 65524 clusters", "FAT16   ", 292 + 4 * 65525, BootKind::Damaged},
      {"another FAT text", "FAT     ", 131072, BootKind::OtherBoot},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> s = Sector(false);
    memcpy(&s[kBootFat16TypeOffset], c.text, 8);
    Put32(&s[kBootTotalSectors32Offset], c.totalSectors);
    const BootSector b = ClassifyBootSector(s.data());
    EXPECT_EQ(b.kind, c.kind) << c.what;
    if (c.kind == BootKind::Fat12) {
      EXPECT_TRUE(b.IsFat()) << c.what;
      EXPECT_EQ(FatBits(b), 12u) << c.what;
      EXPECT_STREQ(FatKindName(b), "FAT12") << c.what;
      EXPECT_EQ(b.lastCluster, 4085u) << c.what;
      EXPECT_FALSE(SameVolume(b, ClassifyBootSector(Sector(false).data()))) << c.what;
    }
  }
}

// FAT12 entries take a byte and a half: two entries in three bytes, the even one in the low 12
// bits of its pair, the odd one in the high 12; FAT[1] keeps no clean-shutdown bit.
TEST(BootSector, Fat12EntriesAreTwelveBitsInThreeBytes) {
  // Entries 0 to 3: 0xFF8, 0xFFF, 0x003, 0xABC.
  const uint8_t fat[] = {0xF8, 0xFF, 0xFF, 0x03, 0xC0, 0xAB};
  const uint32_t wanted[] = {0xFF8, 0xFFF, 0x003, 0xABC};
  for (uint32_t n = 0; n < 4; ++n) {
    const uint64_t at = FatEntryOffset(12, n);
    EXPECT_EQ(at, uint64_t{n} * 3 / 2) << n;
    EXPECT_EQ(FatEntryValue(12, n, fat + at), wanted[n]) << n;
  }
  // Entry 341 begins at byte 511: its second byte is the first of the next sector.
  EXPECT_EQ(FatEntryOffset(12, 341), 511u);
  EXPECT_EQ(FatEntryOffset(12, 342), 513u);
  EXPECT_EQ(FatEntryOffset(16, 341), 682u);
  EXPECT_EQ(FatEntryBytes(12), 2u);
  EXPECT_EQ(FatEndOfChain(12), 0xFF8u);
  EXPECT_EQ(FatEndOfChain(16), 0xFFF8u);

  std::vector<uint8_t> s = Sector(false);
  Put32(&s[kBootTotalSectors32Offset], 292 + 4 * 2000);
  const BootSector fat12 = ClassifyBootSector(s.data());
  ASSERT_EQ(fat12.kind, BootKind::Fat12);
  const uint8_t noMark[8] = {0xF8, 0x0F, 0x00};
  EXPECT_TRUE(FatMarkedClean(noMark, fat12));
  const BootSector fat16 = ClassifyBootSector(Sector(false).data());
  const uint8_t cleared[8] = {0xF8, 0xFF, 0xFF, 0x7F};
  EXPECT_FALSE(FatMarkedClean(cleared, fat16));
}

TEST(BootSector, OtherSectors) {
  const std::vector<uint8_t> blank(kBootSectorBytes, 0);
  EXPECT_EQ(ClassifyBootSector(blank.data()).kind, BootKind::Blank);
  std::vector<uint8_t> mbr(kBootSectorBytes, 0);
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  EXPECT_EQ(ClassifyBootSector(mbr.data()).kind, BootKind::NotBoot);
  EXPECT_EQ(UnreadableBootSector().kind, BootKind::Unreadable);
}

}  // namespace
