// The order of an exFAT directory's entry sets, over directories built entry by entry with the
// tests' own writer: what moves, what stays first, what is dropped, and every directory that
// must not be written at all.
#include "exfat/entry_sets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "exfat/exfat_test_keys.h"
#include "support/exfat_image.h"

namespace {

using exfat_image::Entries;
using exfat_image::FileDescription;
using exfat_image::FileSet;

// Room for 16 entries. A file with a name of up to 15 code units takes three of them (file, stream
// extension, one name entry), so five such files fit and still leave an end marker.
constexpr size_t kDirectoryBytes = 16 * 32;  // one cluster of 512 bytes

// Joins the parts with nothing between or behind them. The end marker comes only from Padded, so a
// case can also build a directory that is full to its last byte.
Entries Cat(std::initializer_list<Entries> parts) {
  Entries all;
  for (const Entries& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Entries File(const std::u16string& name, Entries extra = {}) {
  FileDescription described;
  described.name = name;
  described.extra = std::move(extra);
  return FileSet(described);
}

// The cluster and length only make the entry plausible: the ordering gets the directory's bytes
// and no volume, so it cannot follow them.
Entries Dir(const std::u16string& name) {
  FileDescription described;
  described.name = name;
  described.directory = true;
  described.firstCluster = 9;
  described.dataLength = 512;
  return FileSet(described);
}

// Fills up with zeros, which an exFAT reader takes as the end of the directory: three short files
// use 288 bytes and get 224 zeros. The maximum keeps entries that already fill the cluster from
// being cut, and these then have no end marker.
Entries Padded(Entries entries) {
  entries.resize(std::max(entries.size(), kDirectoryBytes), 0);
  return entries;
}

// The sets of bytes in order, as the tests' reader sees them.
std::vector<exfat_image::ReadSet> SetsOf(const std::vector<uint8_t>& bytes) {
  exfat_image::ReadDirectory directory;
  std::string problem;
  // EXPECT rather than ASSERT, because ASSERT cannot return from a function that gives a value. A
  // failed read marks the test as failed and the caller goes on with the sets read so far.
  EXPECT_TRUE(exfat_image::ReadEntrySets(bytes, &directory, &problem)) << problem;
  return directory.sets;
}

// The sets in order, each shown by its name, or by its type when it has none.
std::string Shown(const std::vector<uint8_t>& bytes) {
  std::string shown;
  for (const exfat_image::ReadSet& set : SetsOf(bytes)) {
    if (!shown.empty()) shown += ' ';
    if (set.file) {
      shown += exfat_image::Utf8(set.name) + (set.directory ? "/" : "");
    } else {
      // The type is shown in decimal, so the volume GUID entry, type 0xA0, appears as #160 in the
      // expected strings.
      shown += "#" + std::to_string(set.type);
    }
  }
  return shown;
}

struct OrderCase {
  const char* name;
  // A function rather than the bytes themselves, so that the entries are built when the test runs
  // and not while the static table is initialised.
  std::function<Entries()> directory;
  bool root;
  ExfatNameKey key;
  ExfatOrderOutcome outcome;
  const char* expected;  // the sets in order; or, for an error, words of the problem
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

// Flips one bit in the low byte of the stored checksum. The sum leaves out its own two bytes, so
// the computed value stays the same and the two cannot agree.
Entries WithChecksumBroken(Entries set) {
  set[2] ^= 0x01;
  return set;
}

const OrderCase kOrderCases[] = {
    {"FilesByName",
     [] {
       return Cat({File(u"b.mp3"), File(u"c.mp3"), File(u"a.mp3")});
     },
     false, CodeUnitKey, ExfatOrderOutcome::Reordered, "a.mp3 b.mp3 c.mp3"},
    {"DirectoriesBeforeFiles",
     [] {
       // By code units a capital sorts before a small letter (B is 0x42, a is 0x61), hence B.txt
       // before a.txt. The directories come first whatever their names.
       return Cat({File(u"a.txt"), Dir(u"Zed"), File(u"B.txt"), Dir(u"Alpha")});
     },
     false, CodeUnitKey, ExfatOrderOutcome::Reordered, "Alpha/ Zed/ B.txt a.txt"},
    {"AlreadyInOrderIsUnchanged",
     [] {
       return Cat({Dir(u"A"), File(u"b"), File(u"c")});
     },
     false, CodeUnitKey, ExfatOrderOutcome::Unchanged, "A/ b c"},
    {"EmptyDirectoryIsUnchanged", [] { return Entries{}; }, false, CodeUnitKey,
     ExfatOrderOutcome::Unchanged, ""},
    {"DeletedSetsAmongLiveOnesAreDropped",
     [] {
       return Cat({exfat_image::Deleted(File(u"gone")), File(u"b"),
                   exfat_image::Deleted(Dir(u"old")), File(u"a")});
     },
     false, CodeUnitKey, ExfatOrderOutcome::Reordered, "a b"},
    {"DeletedSetsAloneAreDroppedInPlace",
     [] {
       // The live sets are in order already, so the deleted one between them is the only reason to
       // write: b moves from byte 192 to byte 96 and zeros follow it.
       return Cat({File(u"a"), exfat_image::Deleted(File(u"gone")), File(u"b")});
     },
     false, CodeUnitKey, ExfatOrderOutcome::Reordered, "a b"},
    {"VendorEntriesMoveWithTheirSet",
     [] {
       // The expected string shows names only. That each vendor entry stayed with its set is
       // proved by the comparison of whole sets in OrdersOrRefuses.
       return Cat({File(u"z", Cat({exfat_image::VendorExtension(0x5A)})), File(u"m"),
                   File(u"a", exfat_image::VendorExtension(0x11))});
     },
     false, CodeUnitKey, ExfatOrderOutcome::Reordered, "a m z"},
    {"LongNamesOverSeveralNameEntries",
     [] {
       // Names of 33 and 32 code units need three name entries each, at 15 units an entry, so each
       // set is five entries long and has to move as a whole.
       return Cat(
           {File(u"the second of two long names.flac"), File(u"the first of two long names.flac")});
     },
     false, CodeUnitKey, ExfatOrderOutcome::Reordered,
     "the first of two long names.flac the second of two long names.flac"},
    {"RootKeepsItsSystemEntriesFirst",
     [] {
       exfat_image::Image image = exfat_image::NewImage(9, 0, 2100);
       const Entries system = exfat_image::RootSystemEntries(image);
       // The system entries keep the order they had and are not sorted by type: 131 stays in front
       // of 129.
       return Cat({system, exfat_image::GuidEntry(7), File(u"b"), File(u"a")});
     },
     true, CodeUnitKey, ExfatOrderOutcome::Reordered, "#131 #129 #130 #160 a b"},
    {"BenignPrimaryStaysFirstInAnyDirectory",
     [] {
       return Cat({File(u"b"), exfat_image::GuidEntry(1), File(u"a")});
     },
     false, CodeUnitKey, ExfatOrderOutcome::Reordered, "#160 a b"},
    {"NumbersByValueWithANumericKey",
     [] {
       // By code units "track 2.mp3" would come last, behind "Track 10.mp3". The numeric key
       // compares 1, 2 and 10 as values and ignores case.
       return Cat({File(u"Track 10.mp3"), File(u"track 2.mp3"), File(u"Track 1.mp3"),
                   File(u"07 Intro.mp3")});
     },
     false, NumericKey, ExfatOrderOutcome::Reordered,
     "07 Intro.mp3 Track 1.mp3 track 2.mp3 Track 10.mp3"},
    {"EqualKeysByCodeUnits",
     [] {
       // The key makes both names equal, so the code units decide: B (0x42) before b (0x62).
       // Without that second comparison the result would depend on the order found.
       return Cat({File(u"b"), File(u"B")});
     },
     false, NumericKey, ExfatOrderOutcome::Reordered, "B b"},

    {"WrongSetChecksum",
     [] {
       return Cat({File(u"b"), WithChecksumBroken(File(u"a"))});
     },
     false, CodeUnitKey, ExfatOrderOutcome::Error, "fails its set checksum"},
    {"SecondaryCountPastTheEnd",
     [] {
       // Entries not in use up to the last two, which begin a set of three.
       Entries entries = File(u"a");
       // Type 0x05 has the in-use bit 0x80 clear but is not zero, so these eleven entries are
       // passed over and do not end the directory.
       while (entries.size() < kDirectoryBytes - 64)
         entries.push_back(entries.size() % 32 ? 0 : 0x05);
       Entries last = File(u"b");
       // The file entry lies at byte 448 and its first secondary at 480. The second secondary it
       // counts would begin at 512, just behind the directory.
       entries.insert(entries.end(), last.begin(), last.begin() + 64);
       return entries;
     },
     false, CodeUnitKey, ExfatOrderOutcome::Error, "past the end of the directory"},
    {"SecondaryCountOverTheEndMarker",
     [] {
       Entries set = File(u"a");
       // The set has two secondary entries but now claims four, so the third falls on the zeros at
       // byte 192. The checksum is left stale, so the count has to be checked before the sum for
       // this message to appear.
       set[1] = 4;
       return Cat({File(u"b"), set});
     },
     false, CodeUnitKey, ExfatOrderOutcome::Error, "is none in use"},
    {"UnknownCriticalPrimary",
     [] {
       Entries odd(32, 0);
       // In use (0x80), with the secondary bit 0x40 and the benign bit 0x20 both clear: a critical
       // primary, which may not be skipped when it is unknown.
       odd[0] = 0x86;
       return Cat({File(u"b"), odd, File(u"a")});
     },
     false, CodeUnitKey, ExfatOrderOutcome::Error, "critical primary entry of type 0x86"},
    {"SecondaryOutsideASet",
     [] {
       const Entries set = File(u"stray");
       // Only the stream extension of the set, without the file entry that should lead it.
       return Cat({File(u"b"), Entries(set.begin() + 32, set.begin() + 64)});
     },
     false, CodeUnitKey, ExfatOrderOutcome::Error, "outside an entry set"},
    {"StreamExtensionNotFirst",
     [] {
       Entries set = File(u"a");
       std::swap_ranges(set.begin() + 32, set.begin() + 64, set.begin() + 64);
       // The checksum is made right again, so that the order of the secondary entries is the only
       // thing wrong with the set.
       exfat_image::Put16(set.data() + 2, exfat_image::SetChecksum(set.data(), 3));
       return set;
     },
     false, CodeUnitKey, ExfatOrderOutcome::Error, "does not begin with a stream extension"},
    {"NameLongerThanItsEntries",
     [] {
       Entries set = File(u"a");
       set[32 + 3] = 16;  // two name entries needed, one there
       exfat_image::Put16(set.data() + 2, exfat_image::SetChecksum(set.data(), 3));
       return set;
     },
     false, CodeUnitKey, ExfatOrderOutcome::Error, "which its secondary entries do not hold"},
    {"CriticalSecondaryBehindTheName",
     [] {
       Entries odd(32, 0);
       // In use and secondary, but with the benign bit 0x20 clear, unlike the vendor extensions
       // that the cases above accept.
       odd[0] = 0xC5;
       return File(u"a", odd);
     },
     false, CodeUnitKey, ExfatOrderOutcome::Error, "only benign entries may follow"},
    {"BitmapOutsideTheRoot",
     [] {
       exfat_image::Image image = exfat_image::NewImage(9, 0, 2100);
       // The same system entries that the root case accepts; only the root flag differs.
       return Cat({File(u"b"), exfat_image::RootSystemEntries(image)});
     },
     false, CodeUnitKey, ExfatOrderOutcome::Error, "belongs in the root directory alone"},
};

class OrderTable : public ::testing::TestWithParam<OrderCase> {};

TEST_P(OrderTable, OrdersOrRefuses) {
  const OrderCase& c = GetParam();
  const Entries before = Padded(c.directory());
  const ExfatOrdering ordering = OrderExfatDirectory(before.data(), before.size(), c.root, c.key);
  // Stops here on a wrong outcome, because the checks below read the new bytes, which only make
  // sense when the directory was not refused.
  ASSERT_EQ(ordering.outcome, c.outcome) << ordering.problem;
  if (c.outcome == ExfatOrderOutcome::Error) {
    EXPECT_NE(ordering.problem.find(c.expected), std::string::npos) << ordering.problem;
    return;
  }
  // The result replaces the directory in its own clusters, so it may neither grow nor shrink.
  ASSERT_EQ(ordering.bytes.size(), before.size());
  EXPECT_EQ(Shown(ordering.bytes), c.expected);
  if (c.outcome == ExfatOrderOutcome::Unchanged) {
    EXPECT_EQ(ordering.bytes, before);
  }

  // Every set in use stands whole, byte for byte, and nothing but zeros stands behind them.
  std::vector<std::string> setsBefore;
  // Both lists are sorted before they are compared: the order was checked above, and this shows
  // that no set was lost, doubled or altered. Deleted sets are in neither list.
  std::vector<std::string> setsAfter;
  for (const auto& set : SetsOf(before))
    setsBefore.emplace_back(set.bytes.begin(), set.bytes.end());
  for (const auto& set : SetsOf(ordering.bytes)) {
    setsAfter.emplace_back(set.bytes.begin(), set.bytes.end());
  }
  std::sort(setsBefore.begin(), setsBefore.end());
  std::sort(setsAfter.begin(), setsAfter.end());
  EXPECT_EQ(setsAfter, setsBefore);
  size_t used = 0;
  for (const std::string& set : setsAfter) used += set.size();
  // Also rules out gaps: were the sets not packed from byte 0, the last of them would reach beyond
  // the sum of their sizes and show up here as bytes other than zero.
  EXPECT_TRUE(std::all_of(ordering.bytes.begin() + static_cast<long>(used), ordering.bytes.end(),
                          [](uint8_t b) { return b == 0; }));
}

INSTANTIATE_TEST_SUITE_P(ExfatDirectories, OrderTable, ::testing::ValuesIn(kOrderCases),
                         [](const ::testing::TestParamInfo<OrderCase>& caseInfo) {
                           return std::string(caseInfo.param.name);
                         });

TEST(ExfatEntrySets, SubdirectoriesGiveWhereTheyLie) {
  FileDescription chained;
  chained.name = u"Chained";
  chained.directory = true;
  chained.firstCluster = 40;
  chained.dataLength = 2048;
  chained.noFatChain = false;
  FileDescription contiguous = chained;
  contiguous.name = u"Contiguous";
  contiguous.firstCluster = 50;
  contiguous.noFatChain = true;
  // A copy of the contiguous folder, so its bytes still hold cluster 50 and length 2048. The zeros
  // expected at the end therefore come from the cleared flag alone.
  Entries unallocated = FileSet(contiguous);
  unallocated[32 + 1] = 0;  // AllocationPossible clear: its cluster fields mean nothing
  // The flag byte is covered by the checksum; without a new sum the whole directory would be
  // refused.
  exfat_image::Put16(unallocated.data() + 2, exfat_image::SetChecksum(unallocated.data(), 3));
  const Entries bytes =
      Padded(Cat({FileSet(chained), File(u"file"), FileSet(contiguous), unallocated}));
  std::vector<ExfatEntrySet> sets;
  std::string problem;
  ASSERT_TRUE(ReadExfatEntrySets(bytes.data(), bytes.size(), false, &sets, &problem)) << problem;
  const std::vector<ExfatEntrySet> directories = ExfatSubdirectories(sets);
  ASSERT_EQ(directories.size(), 3u);
  EXPECT_EQ(directories[0].name, u"Chained");
  EXPECT_EQ(directories[0].place.firstCluster, 40u);
  EXPECT_EQ(directories[0].place.dataLength, 2048u);
  EXPECT_FALSE(directories[0].place.noFatChain);
  EXPECT_EQ(directories[1].name, u"Contiguous");
  EXPECT_TRUE(directories[1].place.noFatChain);
  EXPECT_EQ(directories[2].place.firstCluster, 0u);
  EXPECT_EQ(directories[2].place.dataLength, 0u);
}

}  // namespace

namespace {

// Directories with random bytes changed: the order either refuses or keeps every set whole, and
// never reads outside the directory (the sanitizer build watches that).
TEST(ExfatEntrySets, DamagedDirectoriesAreRefusedOrKeptWhole) {
  // A fixed seed, so each run makes the same damage and a round number in a failure message can be
  // reproduced.
  std::mt19937 random(7);
  const Entries sample =
      Padded(Cat({File(u"b", exfat_image::VendorExtension(3)), Dir(u"Zed"),
                  exfat_image::Deleted(File(u"old")), File(u"a"), exfat_image::GuidEntry(4)}));
  int refused = 0;
  for (int round = 0; round < 3000; ++round) {
    Entries bytes = sample;
    const int changes = 1 + static_cast<int>(random() % 4);
    for (int c = 0; c < changes; ++c) {
      // A place may be hit twice or be given the value it had, so a round can leave the directory
      // undamaged; both outcomes are therefore allowed.
      bytes[random() % bytes.size()] = static_cast<uint8_t>(random());
    }
    const ExfatOrdering ordering = OrderExfatDirectory(bytes.data(), bytes.size(), false,
                                                       round % 2 ? NumericKey : CodeUnitKey);
    if (ordering.outcome == ExfatOrderOutcome::Error) {
      EXPECT_FALSE(ordering.problem.empty());
      ++refused;
      continue;
    }
    std::vector<std::string> before;
    std::vector<std::string> after;
    // SetsOf fails the test when the tests' reader refuses the bytes, so a directory that the
    // ordering accepts must be readable by both.
    for (const auto& set : SetsOf(bytes)) before.emplace_back(set.bytes.begin(), set.bytes.end());
    for (const auto& set : SetsOf(ordering.bytes)) {
      after.emplace_back(set.bytes.begin(), set.bytes.end());
      // Sums the set as it stands in the result and compares it with the value stored in bytes 2
      // and 3, low byte first.
      EXPECT_EQ(exfat_image::SetChecksum(set.bytes.data(), set.bytes.size() / 32),
                static_cast<uint16_t>(set.bytes[2] | (set.bytes[3] << 8)))
          << "round " << round;
    }
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, before) << "round " << round;
  }
  // Guards the test itself: if more than a third of the rounds were not refused, the damage would
  // hardly be reaching the checks.
  EXPECT_GT(refused, 1000);  // most changes hit a checksum
}

}  // namespace
