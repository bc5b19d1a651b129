// End to end: the built program on volumes made by mkfs.fat and mtools, judged by the tests' own
// FAT reader, fsck.fat and mtools. Each case is one kind of volume and one start directory.
#include <algorithm>
#include <string>
#include <vector>

#include "support/e2e_support.h"
#include "support/fat_reader.h"
#include "support/support.h"

namespace {

struct SortCase {
  VolumeKind kind;
  const char* start;  // long names separated by '/'; empty for the root
  const char* label;
  bool moveRoot;  // FAT32: the root directory moved away from cluster 2 (see MoveFat32Root)
};

// Titles for a directory that runs over several clusters: every name takes three long-name
// entries and a short entry.
const char* const kTitles[] = {
    "Yankee",  "Alpha",   "Quebec", "Mike",    "Echo",   "Sierra", "Bravo",    "Whiskey",
    "Kilo",    "Uniform", "Golf",   "Charlie", "Zulu",   "Hotel",  "November", "Papa",
    "X-ray",   "Delta",   "Lima",   "Foxtrot", "Tango",  "India",  "Romeo",    "Oscar",
    "Juliett", "Victor",  "Amber",  "Yellow",  "Silver", "Cobalt", "Magenta",  "Orange"};

void PrintTo(const SortCase& c, std::ostream* out) {
  *out << c.kind.name << " volume" << (c.moveRoot ? " with its root moved" : "") << ", start at /"
       << c.start;
}

std::string TitleFile(const char* title) {
  return std::string(title) + " (Remastered Version).mp3";
}

// A music collection and its neighbours, created out of order. It holds long names, lower-case
// 8.3 names, names in code page 437 beyond ASCII (with and without long names), a directory
// whose short name has an extension, a directory whose files begin with digits (left as it is),
// names whose first byte 0xE5 is stored as 0x05 (kept behind the ordered entries), a directory
// whose long name begins with a full stop (not listed), names that begin like
// MUSIC (a file MUSIC.MP3, directories MUSICBOX and MUSIC.OLD) in front of MUSIC, deleted files,
// slots reused after deletions, an empty directory, and two directories whose clusters
// alternate on disk.
std::vector<TreeStep> CollectionSteps() {
  std::vector<TreeStep> s;
  AddFiles(&s, "", {"MUSIC.MP3", "readme.txt", "Zebra notes.txt"});
  AddDir(&s, "MUSICBOX");
  AddDir(&s, "Podcasts");
  AddDir(&s, "MUSIC.OLD");
  AddDir(&s, "Music");
  AddDir(&s, ".cache");
  AddFiles(&s, ".cache", {"zeta.txt", "alpha.txt"});
  AddFiles(&s, "MUSICBOX", {"Nothing here.txt"});
  AddDir(&s, "Music/Zephyr");
  AddDir(&s, "Music/Möwenflug");
  AddDir(&s, "Music/KESTREL");
  AddDir(&s, "Music/Café Solano");
  AddDir(&s, "Music/rock");
  AddDir(&s, "Music/VOL.1");
  AddDir(&s, "Music/ÄRGER");
  AddDir(&s, "Music/Möwenflug/Undertow");
  AddDir(&s, "Music/Möwenflug/Lanterns");
  AddFiles(&s, "Music/Möwenflug/Lanterns",
           {"The Long Road Home Again.mp3", "Ace of Clubs.mp3", "Lanterns in the Fog.mp3",
            "cover.png", "cover.jpg"});
  AddFiles(
      &s, "Music/Möwenflug/Undertow",
      {"Stay Awake.mp3", "ÕNIBUS.MP3", "Undertow.mp3", "Õnibus lento.mp3", "Broken Compass.mp3"});
  AddDir(&s, "Music/Zephyr/Night Trains");
  AddFiles(&s, "Music/Zephyr/Night Trains",
           {"05 Willow Creek.mp3", "01 Opening Bell.mp3", "03 Son of the Tide.mp3"});
  AddDir(&s, "Music/Zephyr/Night Trains/Bonus");
  AddFiles(&s, "Music/Zephyr/Night Trains/Bonus", {"Lost Track.mp3", "Another Take.mp3"});
  AddFiles(&s, "Music/KESTREL",
           {"Waterfall.mp3", "Morning Mist.mp3", "Dancing Shadows.mp3", "SOS.MP3"});
  AddDir(&s, "Music/KESTREL/HARBOUR");
  AddFiles(&s, "Music/KESTREL/HARBOUR", {"WHEN.MP3", "MONEY.MP3", "KNOWING.MP3"});
  AddFiles(&s, "Music/VOL.1", {"Side B.mp3", "Side A.mp3"});
  AddFiles(&s, "Music/ÄRGER", {"Über alles.mp3", "ÖL.MP3", "Ärger.mp3", "ZORN.MP3"});
  AddDir(&s, "Music/ÕRBITA");  // stored as 0x05 RBITA
  AddFiles(&s, "Music/ÕRBITA", {"Zeta.mp3", "Alfa.mp3"});
  AddFiles(&s, "Music/rock", {"zz last.mp3", "ab-cd.mp3"});
  AddDir(&s, "Music/Café Solano/Volume One");
  AddFiles(&s, "Music/Café Solano/Volume One", {"Smoke Rings.mp3", "Cafe Solano.mp3"});
  AddFiles(&s, "Music/Café Solano", {"Élan.mp3", "Ça va.mp3"});
  AddDir(&s, "Podcasts/Empty");
  AddFiles(&s, "Podcasts", {"Episode 10.mp3", "Episode 2.mp3", "Episode 1.mp3"});

  AddDir(&s, "Compilations");
  AddDir(&s, "Compilations/Best Of");
  AddDir(&s, "Compilations/Live");
  const int titles = static_cast<int>(sizeof kTitles / sizeof kTitles[0]);
  for (int i = 0; i < titles; ++i) {
    AddFiles(&s, "Compilations/Best Of", {TitleFile(kTitles[i])});
    if (i % 2 == 0)
      AddFiles(&s, "Compilations/Live", {std::string("Live at ") + kTitles[i] + " Hall.mp3"});
  }
  for (int i = 1; i < titles; i += 5)
    AddDelete(&s, "Compilations/Best Of/" + TitleFile(kTitles[i]));
  AddDelete(&s, "Music/KESTREL/Morning Mist.mp3");
  AddDelete(&s, "Zebra notes.txt");
  AddFiles(&s, "Compilations/Best Of", {"AARDVARK.MP3", "Zz Last of All.mp3", "Mid.mp3"});
  return s;
}

// Reads the list of directories a run from start sorts, as the volume holds them now.
std::vector<RawDirectory> ListedDirectories(const FatImage& image, const std::string& start) {
  RawDirectory startDir;
  std::vector<RawDirectory> list;
  std::string error;
  if (!FindDirectory(image, start, &startDir, &error) ||
      !CollectTree(image, startDir, true, &list, &error))
    ADD_FAILURE() << "reading " << image.path << ": " << error;
  return list;
}

class SortVolume : public TempFolderTest, public ::testing::WithParamInterface<SortCase> {};

TEST_P(SortVolume, SortsEveryListedDirectoryAndNothingElse) {
  const SortCase& c = GetParam();
  const std::string image = dir + "/volume.img";
  const std::string before = dir + "/before.img";
  const std::string afterFirst = dir + "/after-first.img";
  const std::string source = dir + "/source";
  MakeVolume(image, c.kind);
  BuildTree(image, CollectionSteps(), source);
  std::string error;
  if (c.moveRoot) {
    ASSERT_TRUE(MoveFat32Root(image, &error)) << error;
  }
  ASSERT_FALSE(HasFailure()) << "the volume could not be made";
  std::string fsck;
  ASSERT_EQ(CheckVolume(image, &fsck), 0) << "the volume as made is not clean:\n" << fsck;
  CopyImage(image, before);

  const FatImage was = MustOpenFatImage(before);
  const std::vector<RawDirectory> listed = ListedDirectories(was, c.start);
  ASSERT_FALSE(listed.empty());

  // The fixture holds what it is meant to: a directory left alone by the digit rule below the
  // whole-volume and MUSIC starts, and a directory of several clusters out of order on disk.
  if (std::string(c.start).empty()) {
    bool digits = false, scattered = false;
    for (const RawDirectory& d : listed) {
      digits = digits || DigitRuleHolds(d);
      for (size_t i = 1; i < d.clusters.size(); ++i)
        scattered = scattered || d.clusters[i] != d.clusters[i - 1] + 1;
    }
    EXPECT_TRUE(digits) << "no listed directory falls under the digit rule";
    EXPECT_TRUE(scattered) << "no listed directory has clusters out of order";
  }

  // First run.
  std::string console, errors;
  EXPECT_EQ(RunSorterProgram(image, c.start, &console, &errors), 0);
  EXPECT_EQ(errors, "");
  EXPECT_EQ(console, ExpectedReport(image, was, MustOpenFatImage(image), listed) +
                         JournalLine(NewestJournal(), image));
  ExpectSortedVolume(before, image, listed, source, dir + "/read-back", "after the first run");

  // A second run finds every directory in order and changes nothing.
  CopyImage(image, afterFirst);
  const FatImage now = MustOpenFatImage(afterFirst);
  std::vector<RawDirectory> secondOrder = ListedDirectories(now, c.start);
  EXPECT_EQ(RunSorterProgram(image, c.start, &console, &errors), 0);
  EXPECT_EQ(errors, "");
  EXPECT_EQ(console, ExpectedReport(image, now, MustOpenFatImage(image), secondOrder));
  std::vector<uint64_t> changed;
  ASSERT_TRUE(ChangedSectors(afterFirst, image, was.geometry.bytesPerSector, &changed, &error))
      << error;
  EXPECT_TRUE(changed.empty()) << "the second run changed " << changed.size()
                               << " sectors, the first of them sector " << changed[0];
}

const SortCase kCases[] = {
    {kFat16, "", "Root", false},
    {kFat16, "Music", "Music", false},
    {kFat16, "Music/Möwenflug", "Moewenflug", false},
    {kFat32Cluster512, "", "Root", false},
    {kFat32Cluster512, "Music", "Music", false},
    {kFat32Cluster512, "Compilations/Best Of", "BestOf", false},
    {kFat32Cluster512, "", "RootMoved", true},
    {kFat32Cluster4K, "", "Root", false},
    {kFat32Cluster4K, "Music/Möwenflug", "Moewenflug", false},
    {kFat32Cluster4K, "Compilations", "Compilations", false},
    {kFat32Cluster4K, "Music", "RootMovedMusic", true},
    {kFat32Sector4K, "", "Root", false},
    {kFat32Sector4K, "Music/Café Solano", "CafeSolano", false},
    {kFat12, "", "Root", false},
    {kFat12, "Music", "Music", false},
    {kFat12Cluster1K, "", "Root", false},
    {kFat12Cluster2K, "", "Root", false},
    {kFat12Cluster4K, "", "Root", false},
    {kFat12Cluster8K, "Music", "Music", false},
    {kFat12Cluster8K, "Compilations/Best Of", "BestOf", false},
};

INSTANTIATE_TEST_SUITE_P(Volumes, SortVolume, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SortCase>& caseInfo) {
                           return std::string(caseInfo.param.kind.name) + "_" +
                                  caseInfo.param.label;
                         });

}  // namespace
