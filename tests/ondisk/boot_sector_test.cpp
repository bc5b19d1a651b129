// The one boot-sector reader: the kind follows the type text (FAT32 first), a 16-bit FAT size
// that disagrees with it is damage, and the fields stand where the layout of that kind puts them.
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

TEST(BootSector, OtherSectors) {
  std::vector<uint8_t> fat12 = Sector(false);
  memcpy(&fat12[kBootFat16TypeOffset], "FAT12   ", 8);
  EXPECT_EQ(ClassifyBootSector(fat12.data()).kind, BootKind::OtherBoot);
  const std::vector<uint8_t> blank(kBootSectorBytes, 0);
  EXPECT_EQ(ClassifyBootSector(blank.data()).kind, BootKind::Blank);
  std::vector<uint8_t> mbr(kBootSectorBytes, 0);
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  EXPECT_EQ(ClassifyBootSector(mbr.data()).kind, BootKind::NotBoot);
  EXPECT_EQ(UnreadableBootSector().kind, BootKind::Unreadable);
}

}  // namespace
