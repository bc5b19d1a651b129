// The ordering of directory images: a table of small images with the image expected after
// SortEntries, the byte order of CompareNames, the end of the live part, and a seeded property
// test over many random images, judged by the tests' own model of the ordering (ExpectedOrder of
// support/fat_format.h). Pure computations on bytes; the same cases run in the Windows build.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "sorter.h"
#include "support/fat_format.h"

namespace {

using Entry = std::array<uint8_t, kEntrySize>;
using Image = std::vector<uint8_t>;

constexpr unsigned kTagOffset = 28;  // the file size field: a mark the ordering never reads

// A short entry with an 11-byte name field (name and extension, blank-padded) and an attribute;
// tag marks the entry so that two entries with the same name can be told apart.
Entry Short(const std::string& field, uint8_t attribute = 0x20, uint8_t tag = 1) {
  Entry e{};
  memset(e.data(), ' ', kEntryNameFieldLength);
  memcpy(e.data(), field.data(), std::min<size_t>(field.size(), kEntryNameFieldLength));
  e[kEntryAttributeOffset] = attribute;
  e[kTagOffset] = tag;
  return e;
}

// A long-name entry with its sequence byte; tag stands in for its name characters.
Entry Long(uint8_t sequence, uint8_t tag) {
  Entry e{};
  e[0] = sequence;
  e[1] = tag;
  e[kEntryAttributeOffset] = kAttributeLongName;
  return e;
}

Entry Dot() { return Short(".", kAttributeDirectory); }
Entry DotDot() { return Short("..", kAttributeDirectory); }
Entry Deleted(const std::string& field) {
  Entry e = Short(field);
  e[0] = kEntryDeleted;
  return e;
}
Entry Zero() { return Entry{}; }
// A free entry that still holds the bytes of an earlier one.
Entry Stale(const std::string& field) {
  Entry e = Short(field);
  e[0] = kEntryFree;
  return e;
}

// The entries one after the other, then zero entries up to entries in all.
Image Build(const std::vector<Entry>& list, size_t entries) {
  Image image(std::max(entries, list.size()) * kEntrySize, 0);
  for (size_t i = 0; i < list.size(); ++i)
    std::copy(list[i].begin(), list[i].end(),
              image.begin() + static_cast<std::ptrdiff_t>(i * kEntrySize));
  return image;
}

struct OrderCase {
  const char* name;
  std::vector<Entry> input;
  std::vector<Entry> expected;  // then zeros up to the input's length
  size_t entries;               // entries in the image
};

// Shared entries of the cases.
const Entry kAlpha = Short("ALPHA   MP3");
const Entry kBeta = Short("BETA    MP3");
const Entry kGamma = Short("GAMMA   MP3");
const Entry kLong1 = Long(0x01, 0xA1);
const Entry kLong2 = Long(0x02, 0xA2);
const Entry kLong3 = Long(0x43, 0xA3);

std::vector<OrderCase> OrderCases() {
  std::vector<OrderCase> cases;
  cases.push_back({"EmptySubdirectoryUnchanged", {Dot(), DotDot()}, {Dot(), DotDot()}, 16});
  cases.push_back({"RootFromOffsetZeroWithLabelByName",
                   {kGamma, Short("MUSIC      ", 0x08), kAlpha},
                   {kAlpha, kGamma, Short("MUSIC      ", 0x08)},
                   16});
  cases.push_back({"OrderedImageUnchanged",
                   {Dot(), DotDot(), kLong2, kLong1, kAlpha, kBeta, kLong1, kGamma},
                   {Dot(), DotDot(), kLong2, kLong1, kAlpha, kBeta, kLong1, kGamma},
                   16});
  cases.push_back({"DeletedAndStaleEntriesClosedUp",
                   {Dot(), DotDot(), kGamma, Deleted("OLD     MP3"), kAlpha, Deleted("GONE    MP3"),
                    kBeta, Stale("STALE   MP3"), Stale("AAAAAAAAMP3")},
                   {Dot(), DotDot(), kAlpha, kBeta, kGamma},
                   16});
  cases.push_back({"KeyWithThreeLongEntriesMovesAsOneGroup",
                   {Dot(), DotDot(), kGamma, kLong3, kLong2, kLong1, kAlpha},
                   {Dot(), DotDot(), kLong3, kLong2, kLong1, kAlpha, kGamma},
                   16});
  {
    // Two clusters of 16 entries: the run of ALPHA begins at entry 14 and its key is entry 17.
    std::vector<Entry> input{Dot(), DotDot()};
    for (int i = 0; i < 12; ++i) input.push_back(Short("Z" + std::to_string(10 + i)));
    input.insert(input.end(), {kLong3, kLong2, kLong1, kAlpha});
    std::vector<Entry> expected{Dot(), DotDot(), kLong3, kLong2, kLong1, kAlpha};
    for (int i = 0; i < 12; ++i) expected.push_back(Short("Z" + std::to_string(10 + i)));
    cases.push_back({"RunAcrossClusterBoundaryMovesWhole", input, expected, 32});
  }
  cases.push_back({"EqualNamesDifferentExtensionsBothKeptInImageOrder",
                   {Dot(), DotDot(), kLong1, Short("SAME    TXT", 0x20, 1), kBeta,
                    Short("SAME    MP3", 0x20, 2), kAlpha},
                   {Dot(), DotDot(), kAlpha, kBeta, kLong1, Short("SAME    TXT", 0x20, 1),
                    Short("SAME    MP3", 0x20, 2)},
                   16});
  cases.push_back({"OrphanRunsDropped",
                   {Dot(), DotDot(), kLong2, kLong1, Deleted("SONG    MP3"), kBeta, kLong1,
                    Short("..", kAttributeDirectory), kAlpha, kLong3},
                   {Dot(), DotDot(), kAlpha, kBeta},
                   16});
  cases.push_back(
      {"NoKeyLeavesOnlyTheDotEntries",
       {Dot(), DotDot(), Deleted("A       MP3"), kLong2, kLong1, Deleted("B       MP3")},
       {Dot(), DotDot()},
       16});
  cases.push_back({"NoKeyInARootLeavesZeros", {kLong1, Deleted("A       MP3")}, {}, 16});
  cases.push_back({"NulInsideANameSortsByTheBytesBeforeIt",
                   {Short("ABC"), Short("AB"), Short(std::string("AB\0XYZ", 6)), Short("AA")},
                   {Short("AA"), Short(std::string("AB\0XYZ", 6)), Short("AB"), Short("ABC")},
                   16});
  cases.push_back({"RunReachesBackToOffsetZeroOfARoot",
                   {kLong2, kLong1, kGamma, kAlpha},
                   {kAlpha, kLong2, kLong1, kGamma},
                   16});
  {
    // A ".." entry whose attribute byte reads as a long-name entry still never joins a run.
    Entry dotDot = DotDot();
    dotDot[kEntryAttributeOffset] = kAttributeLongName;
    cases.push_back({"RunStopsAtTheDotEntries",
                     {Dot(), dotDot, kLong1, kGamma, kAlpha},
                     {Dot(), dotDot, kAlpha, kLong1, kGamma},
                     16});
  }
  cases.push_back({"ByteOrder",
                   {Short("\x80SONG"), Short("abc"), Short("TRACK~1"), Short("TRACKA"), Short("ZZ"),
                    Short("A2"), Short("A10"), Short("ABC"), Short("AB")},
                   {Short("A10"), Short("A2"), Short("AB"), Short("ABC"), Short("TRACKA"),
                    Short("TRACK~1"), Short("ZZ"), Short("abc"), Short("\x80SONG")},
                   16});
  cases.push_back({"EntriesBehindTheEndMarkerGone",
                   {Dot(), DotDot(), kBeta, Zero(), kAlpha, kLong1, Short("AAA")},
                   {Dot(), DotDot(), kBeta},
                   16});
  cases.push_back({"EndMarkerAtOffsetZeroClearsTheImage", {Stale("A"), kAlpha}, {}, 4});
  {
    Entry kanji = Short("\x05KANJI  MP3");
    Entry reserved40 = Short("RES40   MP3", 0x20 | 0x40);
    Entry reserved80 = Short("RES80   MP3", 0x80);
    cases.push_back(
        {"KanjiAndReservedBitEntriesKeptAfterTheSortedGroups",
         {Dot(), DotDot(), kLong2, kLong1, kanji, kGamma, reserved80, kLong1, reserved40, kAlpha},
         {Dot(), DotDot(), kAlpha, kGamma, kLong2, kLong1, kanji, reserved80, kLong1, reserved40},
         16});
  }
  {
    // Long-name entries in front of a key travel with it even when marked deleted.
    Entry deletedLong = kLong1;
    deletedLong[0] = kEntryDeleted;
    cases.push_back({"DeletedLongEntriesInFrontOfAKeyTravelWithIt",
                     {Dot(), DotDot(), kGamma, deletedLong, kAlpha},
                     {Dot(), DotDot(), deletedLong, kAlpha, kGamma},
                     16});
  }
  cases.push_back({"LoneDotEntryIsNoDotPair", {Dot(), kGamma, kAlpha}, {kAlpha, kGamma}, 8});
  cases.push_back({"SingleEntryImage", {kAlpha}, {kAlpha}, 1});
  return cases;
}

void PrintTo(const OrderCase& c, std::ostream* out) { *out << c.name; }

class OrderTable : public ::testing::TestWithParam<OrderCase> {};

// The sorter gives the known answer, and so does the model that judges the random images below.
TEST_P(OrderTable, ImageComesOutAsExpected) {
  const OrderCase& c = GetParam();
  Image image = Build(c.input, c.entries);
  const Image expected = Build(c.expected, image.size() / kEntrySize);
  EXPECT_EQ(ExpectedOrder(image), expected) << "the tests' model of the ordering";
  ASSERT_TRUE(SortEntries(image.data(), static_cast<uint32_t>(image.size())));
  EXPECT_EQ(image, expected);
}

INSTANTIATE_TEST_SUITE_P(EntryOrder, OrderTable, ::testing::ValuesIn(OrderCases()),
                         [](const ::testing::TestParamInfo<OrderCase>& caseInfo) {
                           return std::string(caseInfo.param.name);
                         });

// A key as the ordering makes it: the name bytes up to the first NUL, then a NUL.
SortKey KeyOf(const uint8_t* entry, uint32_t offset) {
  SortKey key{};
  for (unsigned i = 0; i < kEntryNameLength && entry[i] != 0; ++i)
    key.name[i] = static_cast<char>(entry[i]);
  key.offset = offset;
  return key;
}

int Compare(const std::string& a, const std::string& b) {
  Entry x = Short(a), y = Short(b);
  SortKey kx = KeyOf(x.data(), 0), ky = KeyOf(y.data(), 32);
  const SortKey* rx = &kx;
  const SortKey* ry = &ky;
  const int result = CompareNames(&rx, &ry);
  return result < 0 ? -1 : result > 0 ? 1 : 0;
}

TEST(CompareNames, UnsignedByteOrderOfTheEightNameBytes) {
  for (const NameOrderAnswer& row : kNameOrderAnswers) {
    EXPECT_EQ(Compare(row.a, row.b), row.sign) << "\"" << row.a << "\" vs \"" << row.b << "\"";
    EXPECT_EQ(Compare(row.b, row.a), -row.sign) << "\"" << row.b << "\" vs \"" << row.a << "\"";
  }
}

TEST(LiveLength, EndsAtTheFirstEntryWhoseFirstByteIsZero) {
  Entry longWithZero = kLong1;
  longWithZero[0] = 0;
  struct Row {
    const char* what;
    std::vector<Entry> entries;
    size_t total;
    uint32_t live;
  } rows[] = {
      {"no free entry", {kAlpha, kBeta}, 2, 64},
      {"free first entry", {Stale("A"), kAlpha}, 2, 0},
      {"free entry among live ones", {kAlpha, kBeta, Stale("C"), kGamma}, 4, 64},
      {"long-name entry with first byte zero", {kAlpha, longWithZero, kBeta}, 3, 32},
      {"zero entries behind", {kAlpha}, 8, 32},
  };
  for (const Row& row : rows) {
    Image image = Build(row.entries, row.total);
    EXPECT_EQ(LiveLength(image.data(), static_cast<uint32_t>(image.size())), row.live) << row.what;
  }
  EXPECT_EQ(LiveLength(nullptr, 0), 0u);
}

// --- Property test over random images ------------------------------------------------------

// Random images in which every entry carries its own index + 1 as its tag (4 bytes), so that no
// two entries are alike.
class RandomImages {
 public:
  explicit RandomImages(uint32_t seed) : random_(seed) {}

  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(random_() % n); }

  Image Make(uint32_t entries) {
    Image image(static_cast<size_t>(entries) * kEntrySize, 0);
    const bool dots = Below(2) == 0;
    // Names from a few letters collide often; now and then any byte, a NUL or a blank.
    const char letters[] = "AB~a 0";
    for (uint32_t i = 0; i < entries; ++i) {
      uint8_t* e = image.data() + i * kEntrySize;
      for (unsigned k = 0; k < kEntryNameFieldLength; ++k) {
        const uint32_t pick = Below(16);
        e[k] = pick < 12   ? static_cast<uint8_t>(letters[pick % 6])
               : pick < 14 ? static_cast<uint8_t>(Below(256))
                           : (pick == 14 ? 0 : ' ');
      }
      if (e[0] == 0 || e[0] == kEntryDot || e[0] == kEntryDeleted || e[0] == kEntryKanjiE5)
        e[0] = 'K';
      e[kEntryAttributeOffset] = 0x20;
      const uint32_t kind = Below(100);
      if (kind < 35) {
        e[kEntryAttributeOffset] = kAttributeLongName;  // long-name entry
        e[0] = Below(8) == 0 ? kEntryDeleted : static_cast<uint8_t>(1 + Below(0x40));
      } else if (kind < 43) {
        e[0] = kEntryDeleted;
      } else if (kind < 46) {
        e[0] = kEntryKanjiE5;
      } else if (kind < 49) {
        e[kEntryAttributeOffset] = static_cast<uint8_t>(0x40u << Below(2) | Below(0x40));
      } else if (kind < 51) {
        e[0] = kEntryDot;
      } else if (kind < 55) {
        e[kEntryAttributeOffset] = static_cast<uint8_t>(Below(0x40));  // any attribute
        if (e[kEntryAttributeOffset] == kAttributeLongName) e[kEntryAttributeOffset] = 0x08;
      }
      Store32(e + kTagOffset, i + 1);
    }
    // Now and then an end marker, with stale bytes in it and behind it.
    if (Below(3) == 0) image[Below(entries) * kEntrySize] = kEntryFree;
    if (dots && entries >= 2) {
      image[0] = kEntryDot;
      image[kEntrySize] = kEntryDot;
    }
    return image;
  }

 private:
  std::mt19937 random_;
};

// The ordered image is exactly the model's, byte for byte. Every entry of a random image carries a
// tag of its own, so that an entry that took the place of an equal one shows too.
void CheckOrdered(const Image& before, const Image& after) {
  ASSERT_EQ(after.size(), before.size());
  const Image expected = ExpectedOrder(before);
  if (after != expected) {
    size_t at = 0;
    while (after[at] == expected[at]) ++at;
    FAIL() << "the ordered image differs from the model at entry " << at / kEntrySize << ": "
           << DescribeEntry(&after[at - at % kEntrySize]) << " where the model has "
           << DescribeEntry(&expected[at - at % kEntrySize]);
  }
}

TEST(EntryOrderProperty, RandomImagesKeepEveryPromise) {
  for (uint32_t seed = 1; seed <= 600; ++seed) {
    RandomImages random(seed);
    // Now and then an image large enough for the sort of many keys.
    const uint32_t entries = seed % 50 == 0 ? 8192 + random.Below(16384) : 1 + random.Below(96);
    const Image before = random.Make(entries);
    Image after = before;
    SCOPED_TRACE("seed " + std::to_string(seed));
    ASSERT_TRUE(SortEntries(after.data(), static_cast<uint32_t>(after.size())));
    CheckOrdered(before, after);
    if (::testing::Test::HasFatalFailure()) return;
    // Ordering an ordered image changes nothing.
    Image again = after;
    ASSERT_TRUE(SortEntries(again.data(), static_cast<uint32_t>(again.size())));
    ASSERT_TRUE(again == after) << "ordering an ordered image changed it";
  }
}

TEST(EntryOrderProperty, LargestDirectoryInRandomOrder) {
  // 65,536 entries: distinct keys with runs of up to three long-name entries, shuffled.
  std::mt19937 random(7);
  std::vector<std::vector<Entry>> groups;
  uint32_t index = 0;
  while (index < 65536 - 4) {
    std::vector<Entry> group;
    const uint32_t runLength = random() % 4;
    for (uint32_t k = runLength; k > 0; --k) group.push_back(Long(static_cast<uint8_t>(k), 0));
    char name[9];
    snprintf(name, sizeof name, "T%07u", static_cast<unsigned>(random() % 10000000));
    group.push_back(Short(name));
    index += static_cast<uint32_t>(group.size());
    groups.push_back(group);
  }
  std::shuffle(groups.begin(), groups.end(), random);
  Image before(65536 * kEntrySize, 0);
  size_t at = 0;
  for (const auto& group : groups)
    for (const Entry& e : group) {
      std::copy(e.begin(), e.end(), before.begin() + static_cast<std::ptrdiff_t>(at));
      Store32(&before[at + kTagOffset], static_cast<uint32_t>(at / kEntrySize + 1));
      at += kEntrySize;
    }
  Image after = before;
  ASSERT_TRUE(SortEntries(after.data(), static_cast<uint32_t>(after.size())));
  CheckOrdered(before, after);
}

}  // namespace
