// The check mode of directory load and store: the verdict that SortDirectoryFat32/16 leave for
// the run loop, with no write call at all, and the long names that a sorted image still holds
// out of order.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/faults.h"
#include "sorter.h"
#include "support/e2e_support.h"
#include "support/fat_reader.h"
#include "support/support.h"

namespace {

// --- Verdicts on volumes made by mtools ------------------------------------------------------

class CheckMode : public VolumeTest, public ::testing::WithParamInterface<VolumeKind> {
 protected:
  // The run mode is shared by the whole test program, so it goes back to sorting here; a check
  // mode left behind would change the tests that follow.
  void TearDown() override {
    runMode = RunMode::Sort;
    VolumeTest::TearDown();
  }
};

// The two names go together: the test reads the later one just where the earlier one is not null.
struct VerdictCase {
  const char* path;
  CheckVerdict verdict;
  const char16_t* earlier;  // null: no long names out of order
  const char16_t* later;
};

TEST_P(CheckMode, LeavesAVerdictAndWritesNothing) {
  const std::string image = dir + "/volume.img";
  MakeVolume(image, GetParam().fatBits, GetParam().sizeKiB);
  // The steps run in this order: gone.txt has to be put in before its deletion can leave a deleted
  // entry in the root. The file lists are deliberately unsorted in Shuffled and Digits.
  BuildTree(image,
            {{TreeStep::MakeDir, "Shuffled", {}},
             {TreeStep::MakeDir, "InOrder", {}},
             {TreeStep::MakeDir, "Digits", {}},
             {TreeStep::PutFiles,
              "Shuffled",
              {"Track 03 - Charlie.mp3", "Track 01 - Alpha.mp3", "Track 02 - Bravo.mp3"}},
             {TreeStep::PutFiles, "InOrder", {"alpha.mp3", "Bravo.mp3", "CHARLIE.MP3"}},
             {TreeStep::PutFiles, "Digits", {"2 Two.mp3", "1 One.mp3"}},
             {TreeStep::PutFiles, "", {"gone.txt"}},
             {TreeStep::DeleteFile, "gone.txt", {}}},
            dir + "/source");
  // Taken once the tree is complete and before the sorter opens the image, so that the comparison
  // at the end covers everything the sorter did.
  const std::vector<uint8_t> before = ReadBytes(image);
  ASSERT_TRUE(OpenSorterOn(image));
  runMode = RunMode::Check;

  // The shuffled folder's short names follow the order of copying: in order as they stand, with
  // long names out of order. The root holds a deleted entry, which a sort would drop.
  const VerdictCase cases[] = {
      {"E:\\SHUFFLED\\", CheckVerdict::InOrder, u"Track 03 - Charlie.mp3", u"Track 01 - Alpha.mp3"},
      {"E:\\INORDER\\", CheckVerdict::InOrder, nullptr, nullptr},
      {"E:\\DIGITS\\", CheckVerdict::LeftAlone, nullptr, nullptr},
      {"E:\\", CheckVerdict::WouldBeReordered, nullptr, nullptr},
  };
  for (const VerdictCase& c : cases) {
    const int64_t sector = ResolveDirectory(c.path);
    ASSERT_GE(sector, 0) << c.path;
    // Cleared as the run loop clears it, but for a verdict that the call must overwrite.
    directoryCheck = DirectoryCheck{};
    // The seed differs from the expected verdict: InOrder where LeftAlone is expected, LeftAlone
    // elsewhere. A call that returns without setting a verdict therefore fails the comparison
    // below.
    directoryCheck.verdict =
        c.verdict == CheckVerdict::LeftAlone ? CheckVerdict::InOrder : CheckVerdict::LeftAlone;
    // Comes after the lookup of the directory, so that the trace examined below concerns the check
    // itself.
    ResetFaults();
    const bool result =
        volumeLayout.isFat32 ? SortDirectoryFat32(sector) : SortDirectoryFat16(sector);
    // A directory that is left alone still counts as success; false is for a failure such as the
    // unreadable root below.
    EXPECT_TRUE(result) << c.path;
    EXPECT_EQ(static_cast<int>(directoryCheck.verdict), static_cast<int>(c.verdict)) << c.path;
    // The flag is independent of the verdict: SHUFFLED is InOrder by its short names and still has
    // it set.
    EXPECT_EQ(directoryCheck.longNamesOutOfOrder, c.earlier != nullptr) << c.path;
    if (c.earlier != nullptr) {
      EXPECT_EQ(std::u16string(directoryCheck.earlierName), c.earlier) << c.path;
      EXPECT_EQ(std::u16string(directoryCheck.laterName), c.later) << c.path;
    }
    // Comparing the image at the end would not show a write of unchanged bytes, or one later
    // undone; the trace of calls does.
    for (const TracedCall& call : CallTrace())
      EXPECT_NE(call.kind, LayerCall::Write) << c.path << ": a check made a write call";
  }

  // A directory that cannot be read is an error, in a check as in a run.
  const int64_t root = ResolveDirectory("E:\\");
  // The root is resolved before the fault is set, so that the failing read is met by the check and
  // not by the lookup.
  ResetFaults();
  FailCalls(LayerCall::Read, 1, kErrorReadFault, 1000);
  // Captures what the failure prints, to keep it out of the test output; the text itself is not
  // compared.
  StartCapture();
  const bool result = volumeLayout.isFat32 ? SortDirectoryFat32(root) : SortDirectoryFat16(root);
  StopCapture();
  EXPECT_FALSE(result);
  CloseSorter();
  EXPECT_TRUE(ReadBytes(image) == before) << "a check changed the volume";
}

INSTANTIATE_TEST_SUITE_P(Kinds, CheckMode, ::testing::ValuesIn(kVolumeKinds),
                         [](const ::testing::TestParamInfo<VolumeKind>& kind) {
                           return std::string(kind.param.name);
                         });

// --- Long names in an ordered image ----------------------------------------------------------

using Entry = std::vector<uint8_t>;

// Copies exactly 11 bytes and no terminator, so the name must come padded with spaces to that
// length. Bytes other than the name and the attributes stay zero.
Entry ShortEntry(const char* name11, uint8_t attributes = 0x20) {
  Entry e(32, 0);
  memcpy(e.data(), name11, 11);
  e[11] = attributes;
  return e;
}

// The long-name run of a name (ASCII here) for the short entry, last piece first.
std::vector<Entry> LongRun(const std::string& name, const Entry& shortEntry) {
  // Byte positions of the 13 UTF-16 units in a long-name entry. The gaps step over the attribute,
  // type and checksum at 11 to 13 and the cluster field at 26 and 27.
  static const size_t kOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  // Rounds up: 19 characters give 31 / 13 = 2 pieces, and 39 give 51 / 13 = 3 full pieces with no
  // room for a terminator. An empty name gives none.
  const size_t pieces = (name.size() + 12) / 13;
  std::vector<Entry> run;
  for (size_t n = pieces; n >= 1; --n) {
    Entry e(32, 0);
    // Pieces are numbered from 1, and the one with the highest number, stored first, also carries
    // 0x40: three pieces begin with 0x43, 0x02 and 0x01.
    e[0] = static_cast<uint8_t>(n | (n == pieces ? 0x40 : 0));
    e[11] = 0x0F;
    e[13] = ShortNameChecksum(shortEntry.data());
    for (int k = 0; k < 13; ++k) {
      const size_t at = (n - 1) * 13 + static_cast<size_t>(k);
      // After the name comes one zero unit, then 0xFFFF as filler. With 19 characters, piece 2
      // covers positions 13 to 25: six characters, the zero at 19 and six fillers.
      const uint16_t c = at < name.size()    ? static_cast<uint8_t>(name[at])
                         : at == name.size() ? 0
                                             : 0xFFFF;
      e[kOffsets[k]] = static_cast<uint8_t>(c);
      e[kOffsets[k] + 1] = static_cast<uint8_t>(c >> 8);
    }
    run.push_back(e);
  }
  return run;
}

// One group of an image: a short entry with its long name, or none.
struct Group {
  const char* shortName;  // 11 bytes
  std::string longName;   // empty: none
  uint8_t attributes = 0x20;
  bool badChecksum = false;
};

std::vector<uint8_t> Image(const std::vector<Group>& groups, bool dots) {
  std::vector<uint8_t> image;
  auto add = [&](const Entry& e) { image.insert(image.end(), e.begin(), e.end()); };
  if (dots) {
    add(ShortEntry(".          ", 0x10));
    add(ShortEntry("..         ", 0x10));
  }
  for (const Group& g : groups) {
    // Built before its long-name run, because the run carries the checksum of these 11 name bytes,
    // yet added after it, as the format stores them.
    const Entry entry = ShortEntry(g.shortName, g.attributes);
    if (!g.longName.empty()) {
      for (Entry piece : LongRun(g.longName, entry)) {
        // Flipping one bit guarantees a checksum different from the right one, in every piece of
        // the run.
        if (g.badChecksum) piece[13] ^= 1;
        add(piece);
      }
    }
    add(entry);
  }
  // Leaves 16 zeroed entries at the end; a first byte of zero marks the end of a FAT directory.
  image.resize(image.size() + 512, 0);
  return image;
}

struct LongNameCase {
  const char* name;
  std::vector<Group> groups;
  bool dots;
  const char16_t* earlier;  // null: in order
  const char16_t* later;
};

// GoogleTest finds this by argument lookup and prints the case's name in place of the raw bytes of
// the structure.
void PrintTo(const LongNameCase& c, std::ostream* os) { *os << c.name; }

// Several cases hold a trap: the deleted Alpha.mp3 would be out of order after Zed.mp3 if it were
// counted, and the three descending tracks must give the pair 05 and 02, not 02 and 01.
const LongNameCase kLongNameCases[] = {
    {"InOrderWithoutRegardToLetterCase",
     {{"ALPHA   MP3", "alpha.mp3"}, {"BRAVO   MP3", "Bravo.mp3"}, {"CHARLI~1MP3", "charlie.mp3"}},
     true,
     nullptr,
     nullptr},
    {"FirstPairOutOfOrder",
     {{"TRACK0~1MP3", "Track 05 - Echo.mp3"},
      {"TRACK0~2MP3", "Track 02 - Bravo.mp3"},
      {"TRACK0~3MP3", "Track 01 - Alpha.mp3"}},
     true,
     u"Track 05 - Echo.mp3",
     u"Track 02 - Bravo.mp3"},
    {"LongerNameAfterItsPrefix",
     {{"TRACK~1 MP3", "Track.mp3"}, {"TRACK~2 MP3", "Track"}},
     false,
     u"Track.mp3",
     u"Track"},
    {"EntriesWithoutLongNamesArePassedOver",
     {{"ZED~1   MP3", "Zed.mp3"}, {"AAA     MP3", ""}, {"ZZZ~1   MP3", "Alpha.mp3"}},
     true,
     u"Zed.mp3",
     u"Alpha.mp3"},
    {"RunWithAWrongChecksumIsNoLongName",
     {{"ZED~1   MP3", "Zed.mp3"}, {"ZZZ~1   MP3", "Alpha.mp3", 0x20, true}},
     true,
     nullptr,
     nullptr},
    {"DeletedEntriesAndTheLabelArePassedOver",
     {{"ZED~1   MP3", "Zed.mp3"},
      {"\xE5"
       "LD~1   MP3",
       "Alpha.mp3"},
      {"CARD       ", "", 0x08},
      {"ZZZ~1   MP3", "Zulu.mp3"}},
     false,
     nullptr,
     nullptr},
    {"NamesOfSeveralPieces",
     {{"A~1     MP3", "Track 10 - A very long title indeed.mp3"},
      {"A~2     MP3", "Track 09 - Another long title.mp3"}},
     true,
     u"Track 10 - A very long title indeed.mp3",
     u"Track 09 - Another long title.mp3"},
};

class LongNames : public ::testing::TestWithParam<LongNameCase> {};

TEST_P(LongNames, FirstTwoOutOfOrderAreFound) {
  const LongNameCase& c = GetParam();
  std::vector<uint8_t> image = Image(c.groups, c.dots);
  const std::vector<uint8_t> copy = image;
  char16_t earlier[kLongNameCapacity] = {};
  char16_t later[kLongNameCapacity] = {};
  const bool found =
      FindLongNamesOutOfOrder(image.data(), static_cast<uint32_t>(image.size()), earlier, later);
  EXPECT_EQ(found, c.earlier != nullptr);
  // The buffers are compared just for a pair that should be found; what they hold otherwise is
  // left open.
  if (c.earlier != nullptr) {
    EXPECT_EQ(std::u16string(earlier), c.earlier);
    EXPECT_EQ(std::u16string(later), c.later);
  }
  EXPECT_TRUE(image == copy) << "the image was changed";
}

INSTANTIATE_TEST_SUITE_P(Images, LongNames, ::testing::ValuesIn(kLongNameCases),
                         [](const ::testing::TestParamInfo<LongNameCase>& image) {
                           return std::string(image.param.name);
                         });

}  // namespace
