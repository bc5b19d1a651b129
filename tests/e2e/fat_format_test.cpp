// The tests' own reading of the FAT format (support/fat_format.h) against known answers: the
// long-name checksum of names that mtools wrote, the kinds of entries, the byte order of short
// names, long-name runs, the two readings of a boot sector and the layout report it gives. Every
// end-to-end judgement rests on these; the order of whole images is checked against the known
// answers of tests/dirsort/entry_order_test.cpp.
#include "support/fat_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace ondisk;

// A 32-byte entry with an 11-byte name field and an attribute byte.
std::vector<uint8_t> Entry(const std::string& field, uint8_t attribute) {
  std::vector<uint8_t> e(kEntryBytes, 0);
  memset(e.data(), ' ', kNameFieldBytes);
  memcpy(e.data(), field.data(), std::min<size_t>(field.size(), kNameFieldBytes));
  e[kAttributeOffset] = attribute;
  return e;
}

// Name fields and checksums read with xxd from a FAT16 volume that mkfs.fat made and mcopy
// filled with "A Rather Long File Name.txt" and "Motörhead live.mp3": byte 13 of each long-name
// entry in front of the short entry.
TEST(FatFormat, LongNameChecksumOfNamesThatMtoolsWrote) {
  const struct {
    const char* field;
    uint8_t checksum;
  } known[] = {
      {"ARATHE~1TXT", 0x3D},
      {"MOT\x99RH~1MP3", 0x39},
  };
  for (const auto& k : known)
    EXPECT_EQ(ShortNameChecksum(reinterpret_cast<const uint8_t*>(k.field)), k.checksum) << k.field;
}

TEST(FatFormat, KindsOfEntries) {
  const struct {
    const char* what;
    uint8_t first;
    uint8_t attribute;
    EntryKind kind;
  } rows[] = {
      {"file", 'A', 0x20, EntryKind::Ordered},
      {"directory", 'A', 0x10, EntryKind::Ordered},
      {"volume label", 'A', 0x08, EntryKind::Ordered},
      {"hidden system file", 'A', 0x06, EntryKind::Ordered},
      {"long-name entry", 0x41, 0x0F, EntryKind::LongName},
      {"deleted long-name entry", 0xE5, 0x0F, EntryKind::LongName},
      {"attribute 0x0F with more bits is no long-name entry", 'A', 0x1F, EntryKind::Ordered},
      {"free entry", 0x00, 0x20, EntryKind::Free},
      {"free long-name entry", 0x00, 0x0F, EntryKind::Free},
      {"deleted file", 0xE5, 0x20, EntryKind::Deleted},
      {"dot entry", 0x2E, 0x10, EntryKind::Dot},
      {"name stored with 0x05", 0x05, 0x20, EntryKind::Kept},
      {"reserved bit 0x40", 'A', 0x60, EntryKind::Kept},
      {"reserved bit 0x80", 'A', 0x80, EntryKind::Kept},
      {"deleted with a reserved bit", 0xE5, 0x40, EntryKind::Deleted},
      {"dot with a reserved bit", 0x2E, 0x80, EntryKind::Dot},
      {"first byte 0xE5 stored with 0x05, reserved bit", 0x05, 0xC0, EntryKind::Kept},
  };
  for (const auto& row : rows) {
    std::vector<uint8_t> e = Entry("NAME    EXT", row.attribute);
    e[0] = row.first;
    EXPECT_EQ(KindOfEntry(e.data()), row.kind)
        << row.what << ": " << EntryKindName(KindOfEntry(e.data()));
  }
}

TEST(FatFormat, ShortNamesInUnsignedByteOrderOfTheirEightNameBytes) {
  for (const NameOrderAnswer& row : kNameOrderAnswers) {
    const std::vector<uint8_t> a = Entry(row.a, 0x20), b = Entry(row.b, 0x20);
    const int ab = CompareShortNames(a.data(), b.data());
    const int ba = CompareShortNames(b.data(), a.data());
    EXPECT_EQ((ab > 0) - (ab < 0), row.sign) << row.a << " vs " << row.b;
    EXPECT_EQ((ba > 0) - (ba < 0), -row.sign) << row.b << " vs " << row.a;
  }
}

// A run of three pieces in front of a short entry, with one byte of it changed per row.
TEST(FatFormat, LongNameRunsInFrontOfAShortEntry) {
  const std::vector<uint8_t> shortEntry = Entry("ARATHE~1TXT", 0x20);
  const uint8_t sum = ShortNameChecksum(shortEntry.data());
  auto piece = [&](uint8_t sequence) {
    std::vector<uint8_t> e = Entry("", kLongNameAttribute);
    e[0] = sequence;
    e[kLongNameChecksumOffset] = sum;
    return e;
  };
  const struct {
    const char* what;
    size_t entry;  // of the directory below: 0 file, 1 to 3 the run, 4 the short entry
    unsigned offset;
    uint8_t value;
    size_t start;  // where the valid run begins; 4 when there is none
  } rows[] = {
      {"whole run", 0, 0, 'F', 1},
      {"wrong checksum in the farthest piece", 1, kLongNameChecksumOffset, 0, 4},
      {"wrong checksum in the nearest piece", 3, kLongNameChecksumOffset, 0, 4},
      {"sequence number out of place", 2, 0, 0x03, 4},
      {"farthest piece not marked as the last", 1, 0, 0x03, 4},
      {"a nearer piece marked as the last ends the run there", 2, 0, 0x42, 2},
      {"a deleted piece", 2, 0, 0xE5, 4},
      {"a piece that is no long-name entry", 2, kAttributeOffset, 0x20, 4},
  };
  for (const auto& row : rows) {
    std::vector<std::vector<uint8_t>> entries = {Entry("FILE    TXT", 0x20), piece(0x43),
                                                 piece(0x02), piece(0x01), shortEntry};
    entries[row.entry][row.offset] = row.value;
    std::vector<uint8_t> bytes;
    for (const auto& e : entries) bytes.insert(bytes.end(), e.begin(), e.end());
    EXPECT_EQ(LongNameRunStart(bytes.data(), 4, 0), row.start) << row.what;
    EXPECT_EQ(LongNameRunStart(bytes.data(), 4, 2), row.start >= 2 ? row.start : 4u)
        << row.what << ", looking back no further than entry 2";
  }
}

// A boot sector with the fields the layout report reads.
std::vector<uint8_t> Boot(uint32_t sectorsPerCluster, uint32_t reserved, uint32_t fatSize16,
                          uint32_t fatSize32, uint32_t rootEntries, uint32_t totalSectors,
                          const char* type16, const char* type32) {
  std::vector<uint8_t> b(kBootSectorBytes, 0);
  Put16(&b[kBytesPerSectorOffset], 512);
  b[kSectorsPerClusterOffset] = static_cast<uint8_t>(sectorsPerCluster);
  Put16(&b[kReservedSectorsOffset], reserved);
  b[kNumberOfFatsOffset] = 2;
  Put16(&b[kRootEntryCountOffset], rootEntries);
  Put16(&b[kFatSize16Offset], fatSize16);
  Put32(&b[kTotalSectors32Offset], totalSectors);
  Put32(&b[kFatSize32Offset], fatSize32);
  Put32(&b[kRootClusterOffset], 2);
  if (type16 != nullptr) memcpy(&b[kFat16TypeTextOffset], type16, strlen(type16));
  if (type32 != nullptr) memcpy(&b[kFat32TypeTextOffset], type32, strlen(type32));
  Put16(&b[kSignatureOffset], 0xAA55);
  return b;
}

TEST(FatFormat, LayoutReportOfABootSector) {
  const struct {
    const char* what;
    std::vector<uint8_t> boot;
    const char* report;
  } rows[] = {
      {"FAT32: 8 sectors per cluster, 32 reserved, 2 FATs of 1000 sectors",
       Boot(8, 32, 0, 1000, 0, 2032 + 8 * 70000, nullptr, "FAT32   "),
       "Drive open OK.\nFile system: FAT32\nSector size: 512\nCluster size: 8\n"
       "FAT table start: 32\nFAT table size: 1000\nRoot dir start sector: 2032\n"
       "Root dir size: 0\n"},
      {"FAT16: 4 sectors per cluster, 1 reserved, 2 FATs of 250 sectors, 512 root entries",
       Boot(4, 1, 250, 0, 512, 60000, "FAT16   ", nullptr),
       "Drive open OK.\nFile system: FAT16\nSector size: 512\nCluster size: 4\n"
       "FAT table start: 1\nFAT table size: 250\nRoot dir start sector: 501\n"
       "Root dir size: 32\n"},
      {"FAT16 with 500 root entries: the last root sector is partly used",
       Boot(4, 1, 250, 0, 500, 60000, "FAT16   ", nullptr),
       "Drive open OK.\nFile system: FAT16\nSector size: 512\nCluster size: 4\n"
       "FAT table start: 1\nFAT table size: 250\nRoot dir start sector: 501\n"
       "Root dir size: 32\n"},
      {"the 16-bit FAT size wins over the 32-bit one",
       Boot(4, 1, 250, 777, 512, 60000, "FAT16   ", nullptr),
       "Drive open OK.\nFile system: FAT16\nSector size: 512\nCluster size: 4\n"
       "FAT table start: 1\nFAT table size: 250\nRoot dir start sector: 501\n"
       "Root dir size: 32\n"},
  };
  for (const auto& row : rows) {
    FatGeometry g;
    std::string error;
    EXPECT_TRUE(ParseBootSector(row.boot.data(), &g, &error)) << row.what << ": " << error;
    EXPECT_EQ(ExpectedLayoutReport(g), row.report) << row.what;
  }
}

// The two readings of a boot sector: ReadBootSectorFields, as a reader of the volume takes it
// (the kind by the form of the boot sector), and ParseBootSector, which also holds the sector to
// the published format (the signature, and a cluster count that agrees with the form).
TEST(FatFormat, KindOfABootSector) {
  std::vector<uint8_t> unsigned16 = Boot(4, 1, 250, 0, 512, 60000, "FAT16   ", nullptr);
  Put16(&unsigned16[kSignatureOffset], 0);
  const struct {
    const char* what;
    std::vector<uint8_t> boot;
    bool fieldsRead;
    bool parsed;
    bool fat32;
    uint32_t lastCluster;
  } rows[] = {
      {"FAT16", Boot(4, 1, 250, 0, 512, 60000, "FAT16   ", nullptr), true, true, false, 14867},
      {"FAT32", Boot(8, 32, 0, 1000, 0, 2032 + 8 * 70000, nullptr, "FAT32   "), true, true, true,
       70001},
      {"a FAT32 form over few clusters is FAT32", Boot(1, 32, 0, 200, 0, 432 + 20000, nullptr, ""),
       true, true, true, 20001},
      {"no signature", unsigned16, true, false, false, 14867},
      {"a FAT16 form over FAT12's count is FAT12",
       Boot(4, 1, 16, 0, 512, 16000, "FAT16   ", nullptr), true, true, false, 3984},
      {"a FAT16 form over FAT32's count: the last cluster is the highest a FAT16 number may be",
       Boot(1, 1, 256, 0, 512, 70000, "FAT16   ", nullptr), true, false, false, 0xFFEF},
      {"FATs that reach past 32 bits of sectors",
       Boot(8, 32, 0, 0x80000000u, 0, 100000, nullptr, "FAT32   "), false, false, true, 0},
  };
  for (const auto& row : rows) {
    FatGeometry g;
    std::string error;
    EXPECT_EQ(ReadBootSectorFields(row.boot.data(), &g, &error), row.fieldsRead)
        << row.what << ": " << error;
    EXPECT_EQ(g.isFat32, row.fat32) << row.what;
    EXPECT_EQ(g.lastCluster, row.lastCluster) << row.what;
    FatGeometry parsed;
    error.clear();
    EXPECT_EQ(ParseBootSector(row.boot.data(), &parsed, &error), row.parsed)
        << row.what << ": " << error;
    EXPECT_EQ(parsed.isFat32, g.isFat32) << row.what;
  }
}

}  // namespace
