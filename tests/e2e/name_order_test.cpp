// The order of names end to end: a card filled as on Linux sorted by a run without options, and
// by --order short; a second run that writes nothing; names that only the tie-breaks order.
// Judged by the tests' own FAT reader against the tests' own model of the order of names.
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "e2e/program_run.h"
#include "platform/posix/faults.h"
#include "support/e2e_support.h"
#include "support/fat_reader.h"
#include "support/linux_card.h"
#include "support/support.h"

namespace {

// The track number of each track of the albums, by "album/file"; files that are no tracks have
// none.
int TrackNumberOf(const std::vector<CardAlbum>& albums, const std::string& album,
                  const std::string& file) {
  for (const CardAlbum& a : albums) {
    if (a.name != album) continue;
    for (size_t i = 0; i < a.tracks.size(); ++i)
      if (a.tracks[i] == file) return static_cast<int>(i) + 1;
  }
  return 0;
}

// True when the album's tracks stand in track order on disk.
bool InTrackOrder(const std::vector<CardAlbum>& albums, const RawDirectory& dir) {
  int last = 0;
  for (const ListedEntry& e : ListEntries(dir)) {
    const int n = TrackNumberOf(albums, dir.longPath, e.longName);
    if (n == 0) continue;
    if (n < last) return false;
    last = n;
  }
  return true;
}

// Records a failure unless the directory stands in the order of names by the model: "." and ".."
// first (in a subdirectory), the volume label first (in the root), then the subdirectories, then
// the files, each group in ascending order.
void ExpectNameOrder(const RawDirectory& dir) {
  const size_t first = dir.isRoot ? 0 : 2;
  if (!dir.isRoot) {
    EXPECT_EQ(EntryAt(dir, 0)[0], '.') << dir.longPath;
    EXPECT_EQ(EntryAt(dir, 1)[0], '.') << dir.longPath;
  }
  const std::vector<ListedEntry> entries = ListEntries(dir);
  size_t labels = 0;
  for (size_t at = first; at < EntryCount(dir); ++at) {
    const uint8_t* e = EntryAt(dir, at);
    if (e[0] == 0) break;
    if (e[11] == 0x0F || (e[11] & 0x08) == 0) continue;
    EXPECT_TRUE(dir.isRoot && at == first) << "the volume label stands at entry " << at;
    ++labels;
  }
  EXPECT_EQ(labels, dir.isRoot ? 1u : 0u) << "/" << dir.longPath;
  for (size_t i = 1; i < entries.size(); ++i) {
    const ListedEntry& a = entries[i - 1];
    const ListedEntry& b = entries[i];
    const bool aDir = (a.attributes & 0x10) != 0;
    const bool bDir = (b.attributes & 0x10) != 0;
    EXPECT_FALSE(!aDir && bDir) << "/" << dir.longPath << ": the file " << a.longName
                                << " stands before the folder " << b.longName;
    if (aDir == bDir) {
      EXPECT_LE(CompareByModel(a.longName, b.longName), 0)
          << "/" << dir.longPath << ": " << a.longName << " stands before " << b.longName;
    }
  }
}

class NameOrderCard : public VolumeTest, public ::testing::WithParamInterface<VolumeKind> {
 protected:
  void SetUp() override {
    VolumeTest::SetUp();
    image = dir + "/card.img";
    source = dir + "/source";
    MakeVolume(image, GetParam());
    albums = CardAlbums();
    BuildTree(image, CardSteps(albums), source);
    // Labelled after it was filled: the label's entry stands behind the albums.
    std::string out;
    EXPECT_EQ(Mtools(image, "mlabel", "::CARD", &out), 0) << out;
    ASSERT_FALSE(HasFailure()) << "the card could not be made";
  }

  // Every directory of the card, the root last.
  std::vector<RawDirectory> Directories(const std::string& path) {
    const FatImage fat = MustOpenFatImage(path);
    RawDirectory root;
    std::vector<RawDirectory> all;
    std::string error;
    EXPECT_TRUE(ReadRootDirectory(fat, &root, &error)) << error;
    root.isRoot = true;
    EXPECT_TRUE(CollectTree(fat, root, false, &all, &error)) << error;
    return all;
  }

  size_t AlbumsInTrackOrder(const std::string& path) {
    size_t n = 0;
    for (const RawDirectory& d : Directories(path)) n += !d.isRoot && InTrackOrder(albums, d);
    return n;
  }

  std::string image;
  std::string source;
  std::vector<CardAlbum> albums;
};

// A run without options: every album's tracks in track order, the albums in the order of their
// names, the files as they were, the volume clean; and a second run writes nothing at all.
TEST_P(NameOrderCard, RunWithoutOptionsPutsEveryAlbumInTrackOrder) {
  const size_t before = AlbumsInTrackOrder(image);
  EXPECT_LT(before, albums.size()) << "the card as filled is in track order already";
  // A check in the order of names: every album would be reordered, none is left alone for its
  // digits, and there is no note on long names, which belongs to the order of short names.
  ProgramResult check = RunOrvelSortAsGiven({"--check", image});
  EXPECT_EQ(check.status, 3) << check.out << check.err;
  // The lines that grep '^/.* would be sorted$' counts.
  size_t reordered = 0;
  std::istringstream lines(check.out);
  for (std::string line; std::getline(lines, line);)
    reordered += line.compare(0, 1, "/") == 0 && line.size() > 16 &&
                 line.compare(line.size() - 16, 16, " would be sorted") == 0;
  EXPECT_GE(reordered, albums.size() - before) << check.out;
  EXPECT_EQ(check.out.find("left alone"), std::string::npos) << check.out;
  EXPECT_EQ(check.out.find("long names out of order"), std::string::npos) << check.out;

  ProgramResult run = RunOrvelSortAsGiven({image});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out.find("error"), std::string::npos) << run.out;
  EXPECT_EQ(AlbumsInTrackOrder(image), albums.size()) << "of " << albums.size() << " albums";
  const std::vector<RawDirectory> all = Directories(image);
  for (const RawDirectory& d : all) ExpectNameOrder(d);
  std::vector<std::string> names;
  for (const ListedEntry& e : ListEntries(all.back())) names.push_back(e.longName);
  std::vector<std::string> expected;
  for (const CardAlbum& a : albums) expected.push_back(a.name);
  EXPECT_EQ(names, expected) << "the albums in the root";
  std::string fsck;
  EXPECT_EQ(CheckVolume(image, &fsck), 0) << fsck;
  ReadBackTree(image, dir + "/read-back");
  ExpectSameTree(source, dir + "/read-back", "after the run");

  check = RunOrvelSortAsGiven({"--check", image});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_EQ(check.out.find("would be sorted"), std::string::npos) << check.out;

  // The second run: no device write, and no journal kept.
  const std::vector<uint8_t> sorted = ReadBytes(image);
  const std::string trace = dir + "/second.trace";
  const std::string journal = dir + "/second.journal";
  ProgramResult second =
      RunOrvelSortTest(dir, {"--order", "name", "--journal", journal, image}, "", trace);
  EXPECT_EQ(second.status, 0) << second.out << second.err;
  std::vector<TracedCall> calls;
  ASSERT_TRUE(ReadTraceFile(trace, &calls));
  size_t writes = 0;
  for (const TracedCall& call : calls) writes += call.kind == LayerCall::Write;
  EXPECT_EQ(writes, 0u) << "the second run wrote to the volume";
  EXPECT_TRUE(ReadBytes(image) == sorted);
  struct stat st {};
  EXPECT_NE(stat(journal.c_str(), &st), 0) << "a run that wrote nothing kept its journal";
}

// The same card in the order of short names: what that order has always made of it, as the
// toolkit's judge of a sort by short names sees it (the album whose names begin with digits left
// as it was).
TEST_P(NameOrderCard, ShortOrderSortsByShortNamesAsBefore) {
  const std::string before = dir + "/before.img";
  CopyImage(image, before);
  const std::vector<RawDirectory> listed = Directories(before);
  bool digits = false;
  for (const RawDirectory& d : listed) digits = digits || DigitRuleHolds(d);
  EXPECT_TRUE(digits) << "no album falls under the digit rule";

  ProgramResult run = RunOrvelSortAsGiven({"--order", "short", image});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  ExpectSortedVolume(before, image, listed, source, dir + "/read-back", "--order short");
}

INSTANTIATE_TEST_SUITE_P(Kinds, NameOrderCard, ::testing::ValuesIn(kVolumeKinds),
                         [](const ::testing::TestParamInfo<VolumeKind>& caseInfo) {
                           return std::string(caseInfo.param.name);
                         });
INSTANTIATE_TEST_SUITE_P(Fat12Kinds, NameOrderCard,
                         ::testing::Values(kFat12, kFat12Cluster4K, kFat12Cluster8K),
                         [](const ::testing::TestParamInfo<VolumeKind>& caseInfo) {
                           return std::string(caseInfo.param.name);
                         });

// Names that the collation holds equal or that have no whole long name, copied in two opposite
// orders: the order after the run is the same for both, and the tie-breaks decide as they say.
class NameOrderTies : public VolumeTest {
 protected:
  // Makes a volume with the files copied in the order given, then gives "Xrack 1.mp3" the long
  // name "track 1.mp3", the 8.3 entry "B" the name "a" (its lower-case flag), and breaks the
  // long-name runs of the two "Broken" files (a checksum changed); sorts it and gives the names
  // in their order on disk.
  std::vector<std::string> SortedNames(const std::vector<std::string>& files,
                                       const std::string& image) {
    MakeVolume(image, kFat32);
    BuildTree(image, {{TreeStep::PutFiles, "", files}}, dir + "/source-" + std::to_string(++made));
    const FatImage fat = MustOpenFatImage(image);
    RawDirectory root = MustReadDirectory(fat, 0);
    for (const ListedEntry& e : ListEntries(root)) {
      if (e.longName == "Xrack 1.mp3")
        WriteDirectoryBytes(fat, root, e.runStart * 32ull + 1, {'t'});
      if (e.longName == "B") {
        WriteDirectoryBytes(fat, root, e.index * 32ull, {'A'});
        WriteDirectoryBytes(fat, root, e.index * 32ull + 12, {0x08});
      }
      if (e.longName.rfind("Broken", 0) == 0)
        WriteDirectoryBytes(fat, root, e.runStart * 32ull + 13,
                            {static_cast<uint8_t>(EntryAt(root, e.runStart)[13] ^ 0xFF)});
    }
    ProgramResult run = RunOrvelSortAsGiven({image});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    std::vector<std::string> names;
    for (const ListedEntry& e : ListEntries(MustReadDirectory(MustOpenFatImage(image), 0)))
      names.push_back(e.longName);
    return names;
  }
  int made = 0;
};

TEST_F(NameOrderTies, TheOrderIsTheSameWhateverTheCopyOrder) {
  const std::vector<std::string> files = {
      "Track 1.mp3",    "Xrack 1.mp3",   "A", "B", "Track 07.mp3", "Track 7.mp3",
      "Broken one.mp3", "Broken two.mp3"};
  const std::vector<std::string> reversed(files.rbegin(), files.rend());
  const std::vector<std::string> forward = SortedNames(files, dir + "/forward.img");
  const std::vector<std::string> backward = SortedNames(reversed, dir + "/backward.img");
  EXPECT_EQ(forward, backward);
  // "a" and "A" differ in letter case alone, as do the two Track 1s, where the lower case comes
  // first; "Track 07" and "Track 7" collate alike and are ordered by their code units; the broken
  // runs leave the 8.3 names, in the order of their numeric tails.
  EXPECT_EQ(forward,
            (std::vector<std::string>{"a", "A", "BROKEN~1.MP3", "BROKEN~2.MP3", "track 1.mp3",
                                      "Track 1.mp3", "Track 07.mp3", "Track 7.mp3"}));
}

}  // namespace
