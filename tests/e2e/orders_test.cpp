// The orders and their options end to end, on volumes of real tools and of the tests' own exFAT
// writer: a podcast folder by time, each option on one small folder against the tests' own model
// of its order (a table of cases), the random order (everything kept, the same seed alike byte
// for byte, two runs without one apart), the leftovers of a Mac and of Windows put last, exFAT's
// times to the hundredth of a second and across offsets from UTC, and the command lines refused.
// Judged by the tests' own FAT and exFAT readers and by fsck.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "e2e/program_run.h"
#include "support/e2e_support.h"
#include "support/exfat_image.h"
#include "support/fat_reader.h"
#include "support/support.h"

namespace {

using Names = std::vector<std::string>;

// The long names (or 8.3 names) of a directory's files and folders on disk, in their order.
Names NamesIn(const std::string& image, const std::string& path) {
  const FatImage fat = MustOpenFatImage(image);
  RawDirectory dir;
  std::string error;
  EXPECT_TRUE(FindDirectory(fat, path, &dir, &error)) << error;
  Names names;
  for (const ListedEntry& e : ListEntries(dir)) names.push_back(e.longName);
  return names;
}

std::string Shown(const Names& names) {
  std::string text;
  for (const std::string& name : names) text += "[" + name + "]";
  return text;
}

// fsck.fat -n finds nothing to mend.
void ExpectClean(const std::string& image) {
  std::string out;
  EXPECT_EQ(CheckVolume(image, &out), 0) << out;
}

class OrdersTest : public ::testing::TestWithParam<VolumeKind> {
 protected:
  void SetUp() override {
    dir = MakeTempDir();
    image = dir + "/card.img";
    // mtools writes a host file's time in local time; the tests' times are UTC.
    setenv("TZ", "UTC", 1);
    tzset();
    MakeVolume(image, GetParam());
  }
  void TearDown() override { RemoveTree(dir); }

  // Copies a file into the card at cardPath with its last-written time set to when, as mtools
  // keeps a host file's time (mcopy -m).
  void PutTimedFile(const std::string& cardPath, const std::string& when) {
    const std::string local = dir + "/timed";
    WriteText(local, cardPath + " contents");
    MustRun("touch -d " + ShellQuote(when) + " " + ShellQuote(local));
    std::string out;
    ASSERT_EQ(Mtools(image, "mcopy",
                     "-m -o " + ShellQuote(local) + " " + ShellQuote("::/" + cardPath), &out),
              0)
        << out;
  }
  void PutDir(const std::string& cardPath) {
    std::string out;
    ASSERT_EQ(Mtools(image, "mmd", ShellQuote("::/" + cardPath), &out), 0) << out;
  }
  void SetAttributes(const std::string& attributes, const std::string& cardPath) {
    std::string out;
    ASSERT_EQ(Mtools(image, "mattrib", attributes + " " + ShellQuote("::/" + cardPath), &out), 0)
        << out;
  }
  // Sets the write date and time of the entry named nameField (11 bytes) in the directory
  // at path.
  void SetWriteTime(const std::string& path, const char* nameField, uint16_t date, uint16_t time) {
    const FatImage fat = MustOpenFatImage(image);
    RawDirectory d;
    std::string error;
    ASSERT_TRUE(FindDirectory(fat, path, &d, &error)) << error;
    const long at = FindShortEntry(d, nameField);
    ASSERT_GE(at, 0) << nameField;
    const std::vector<uint8_t> bytes = {static_cast<uint8_t>(time), static_cast<uint8_t>(time >> 8),
                                        static_cast<uint8_t>(date),
                                        static_cast<uint8_t>(date >> 8)};
    ASSERT_TRUE(
        WriteImage(fat, DirectoryByteOffset(d, static_cast<uint64_t>(at) * 32 + 22), bytes));
  }
  // Runs the program with the arguments on volume (a sorting run without a journal), then
  // DIRECTORY when one is given.
  ProgramResult Run(std::vector<std::string> arguments, const std::string& volume,
                    const std::string& directory = "") {
    if (std::find(arguments.begin(), arguments.end(), "--check") == arguments.end())
      arguments.insert(arguments.begin(), "--no-journal");
    arguments.push_back(volume);
    if (!directory.empty()) arguments.push_back(directory);
    return RunOrvelSortAsGiven(arguments);
  }

  std::string dir;
  std::string image;
};

// --- By time -----------------------------------------------------------------------------------

// A podcast folder whose episodes were copied in no order, each with the day it came out:
// --order time puts them oldest first, --reverse newest first, equal times by name; mtools kept
// the times, and a second run writes nothing.
TEST_P(OrdersTest, ThePodcastsFolderByTimeOldestOrNewestFirst) {
  PutDir("Podcasts");
  const int copyOrder[] = {7, 2, 11, 4, 9, 1, 12, 5, 3, 10, 8, 6};
  for (const int n : copyOrder) {
    const std::string number = (n < 10 ? "0" : "") + std::to_string(n);
    // Episode n came out on day 13 - n: the names run against the times.
    PutTimedFile(
        "Podcasts/Episode " + number + ".mp3",
        "2024-03-" + std::string(13 - n < 10 ? "0" : "") + std::to_string(13 - n) + " 08:30:00");
  }
  // Two extras that came out at the same time as Episode 06.
  PutTimedFile("Podcasts/Extra B.mp3", "2024-03-07 08:30:00");
  PutTimedFile("Podcasts/Extra A.mp3", "2024-03-07 08:30:00");
  {
    // mtools kept the host's time: 2024-03-01 08:30:00 for Episode 12.
    const FatImage fat = MustOpenFatImage(image);
    RawDirectory d;
    std::string error;
    ASSERT_TRUE(FindDirectory(fat, "Podcasts", &d, &error)) << error;
    for (const ListedEntry& e : ListEntries(d)) {
      if (e.longName != "Episode 12.mp3") continue;
      const uint8_t* entry = EntryAt(d, e.index);
      EXPECT_EQ(ondisk::Get16(entry + 24), ((2024 - 1980) << 9) | (3 << 5) | 1);
      EXPECT_EQ(ondisk::Get16(entry + 22), (8 << 11) | (30 << 5));
    }
  }
  const Names oldestFirst = {"Episode 12.mp3", "Episode 11.mp3", "Episode 10.mp3", "Episode 09.mp3",
                             "Episode 08.mp3", "Episode 07.mp3", "Episode 06.mp3", "Extra A.mp3",
                             "Extra B.mp3",    "Episode 05.mp3", "Episode 04.mp3", "Episode 03.mp3",
                             "Episode 02.mp3", "Episode 01.mp3"};
  const std::string before = dir + "/before.img";
  CopyImage(image, before);

  const ProgramResult check = Run({"--check", "--order", "time"}, image);
  EXPECT_EQ(check.status, 3) << check.out << check.err;
  ProgramResult run = Run({"--order", "time", "--reverse"}, image);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(Shown(NamesIn(image, "Podcasts")),
            Shown(Names(oldestFirst.rbegin(), oldestFirst.rend())));
  ExpectClean(image);

  CopyImage(before, image);
  run = Run({"--order", "time"}, image);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(Shown(NamesIn(image, "Podcasts")), Shown(oldestFirst));
  ExpectClean(image);
  run = Run({"--order", "time"}, image, "Podcasts");
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("/Podcasts/ "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("already in order"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find(" sorted"), std::string::npos) << run.out;
}

// --- Each option on one folder -----------------------------------------------------------------

struct OptionCase {
  const char* name;
  std::vector<std::string> options;
  Names expected;  // the folder /Mix as the model orders it
};

// /Mix: the folders beta and Alpha; the files Apple, banana, The Zoo, Zebra, Ärlig, Track 2,
// Track 10; a Mac's twin ._Apple.mp3 and the hidden Hidden.mp3. The folders were both last
// written on 2020-01-01 00:00; each file's time is in the comment of its copy below.
const OptionCase kOptionCases[] = {
    {"Names",
     {},
     {"Alpha", "beta", "Apple.mp3", "Ärlig.mp3", "banana.mp3", "The Zoo.mp3", "Track 2.mp3",
      "Track 10.mp3", "Zebra.mp3", "._Apple.mp3", "Hidden.mp3"}},
    {"Reverse",
     {"--reverse"},
     {"beta", "Alpha", "Zebra.mp3", "Track 10.mp3", "Track 2.mp3", "The Zoo.mp3", "banana.mp3",
      "Ärlig.mp3", "Apple.mp3", "Hidden.mp3", "._Apple.mp3"}},
    {"FoldersLast",
     {"--folders", "last"},
     {"Apple.mp3", "Ärlig.mp3", "banana.mp3", "The Zoo.mp3", "Track 2.mp3", "Track 10.mp3",
      "Zebra.mp3", "Alpha", "beta", "._Apple.mp3", "Hidden.mp3"}},
    {"FoldersMixed",
     {"--folders", "mixed"},
     {"Alpha", "Apple.mp3", "Ärlig.mp3", "banana.mp3", "beta", "The Zoo.mp3", "Track 2.mp3",
      "Track 10.mp3", "Zebra.mp3", "._Apple.mp3", "Hidden.mp3"}},
    {"IgnorePrefix",
     {"--ignore-prefix", "the ", "--ignore-prefix", "A "},
     {"Alpha", "beta", "Apple.mp3", "Ärlig.mp3", "banana.mp3", "Track 2.mp3", "Track 10.mp3",
      "Zebra.mp3", "The Zoo.mp3", "._Apple.mp3", "Hidden.mp3"}},
    {"LocaleSwedish",
     {"--locale", "sv"},
     {"Alpha", "beta", "Apple.mp3", "banana.mp3", "The Zoo.mp3", "Track 2.mp3", "Track 10.mp3",
      "Zebra.mp3", "Ärlig.mp3", "._Apple.mp3", "Hidden.mp3"}},
    {"LocalePhonebook",
     {"--locale", "de@collation=phonebook"},
     {"Alpha", "beta", "Ärlig.mp3", "Apple.mp3", "banana.mp3", "The Zoo.mp3", "Track 2.mp3",
      "Track 10.mp3", "Zebra.mp3", "._Apple.mp3", "Hidden.mp3"}},
    {"Case",
     {"--case"},
     {"Alpha", "beta", "Apple.mp3", "Ärlig.mp3", "The Zoo.mp3", "Track 2.mp3", "Track 10.mp3",
      "Zebra.mp3", "banana.mp3", "._Apple.mp3", "Hidden.mp3"}},
    {"JunkInPlace",
     {"--junk-in-place"},
     {"Alpha", "beta", "._Apple.mp3", "Apple.mp3", "Ärlig.mp3", "banana.mp3", "Hidden.mp3",
      "The Zoo.mp3", "Track 2.mp3", "Track 10.mp3", "Zebra.mp3"}},
    {"Time",
     {"--order", "time"},
     {"Alpha", "beta", "Track 10.mp3", "Apple.mp3", "Zebra.mp3", "banana.mp3", "Ärlig.mp3",
      "Track 2.mp3", "The Zoo.mp3", "._Apple.mp3", "Hidden.mp3"}},
    {"TimeReversedFoldersLast",
     {"--order", "time", "--reverse", "--folders", "last"},
     {"The Zoo.mp3", "Track 2.mp3", "Ärlig.mp3", "banana.mp3", "Zebra.mp3", "Apple.mp3",
      "Track 10.mp3", "beta", "Alpha", "Hidden.mp3", "._Apple.mp3"}},
};

class OptionTable : public OrdersTest {
 protected:
  void SetUp() override {
    OrdersTest::SetUp();
    PutDir("Mix");
    PutDir("Mix/beta");
    PutTimedFile("Mix/Zebra.mp3", "2024-05-03 12:00:00");
    PutTimedFile("Mix/._Apple.mp3", "2024-05-01 12:00:00");
    PutTimedFile("Mix/Track 2.mp3", "2024-05-06 12:00:00");
    PutTimedFile("Mix/Apple.mp3", "2024-05-02 12:00:00");
    PutTimedFile("Mix/The Zoo.mp3", "2024-05-07 12:00:00");
    PutDir("Mix/Alpha");
    PutTimedFile("Mix/banana.mp3", "2024-05-04 12:00:00");
    PutTimedFile("Mix/Hidden.mp3", "2024-05-02 12:00:00");
    PutTimedFile("Mix/Ärlig.mp3", "2024-05-05 12:00:00");
    PutTimedFile("Mix/Track 10.mp3", "2024-05-01 12:00:00");
    SetAttributes("+h", "Mix/Hidden.mp3");
    const uint16_t newYear2020 = (2020 - 1980) << 9 | 1 << 5 | 1;
    SetWriteTime("Mix", "ALPHA      ", newYear2020, 0);
    SetWriteTime("Mix", "BETA       ", newYear2020, 0);
  }
};

TEST_P(OptionTable, EachOptionGivesTheOrderOfTheModel) {
  const std::string base = dir + "/base.img";
  CopyImage(image, base);
  for (const OptionCase& c : kOptionCases) {
    SCOPED_TRACE(c.name);
    CopyImage(base, image);
    const ProgramResult run = Run(c.options, image);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(Shown(NamesIn(image, "Mix")), Shown(c.expected));
    ExpectClean(image);
    // The check of the same order finds it in order.
    std::vector<std::string> check = c.options;
    check.insert(check.begin(), "--check");
    const ProgramResult again = Run(check, image);
    EXPECT_EQ(again.status, 0) << again.out << again.err;
  }
}

// --- At random ---------------------------------------------------------------------------------

// Forty songs and five folders: a seeded run keeps every entry with its long-name run whole,
// the folders before the files, fsck clean; the same seed gives byte-identical volumes, the seed
// that an unseeded run names gives its volume again, and two unseeded runs differ.
TEST_P(OrdersTest, TheRandomOrderKeepsEverythingAndRepeatsOnlyWithItsSeed) {
  PutDir("Mix");
  std::vector<std::string> names;
  for (int i = 40; i >= 1; --i) names.push_back("Song number " + std::to_string(i) + ".mp3");
  PutEmptyFiles(image, "Mix", names);
  for (const char* folder : {"Five", "Four", "Three", "Two", "One"})
    PutDir(std::string("Mix/") + folder);
  const std::string base = dir + "/base.img";
  CopyImage(image, base);
  std::vector<std::string> groupsBefore;
  {
    const FatImage fat = MustOpenFatImage(image);
    RawDirectory d;
    std::string error;
    ASSERT_TRUE(FindDirectory(fat, "Mix", &d, &error)) << error;
    groupsBefore = LiveGroups(d);
  }

  ProgramResult run = Run({"--order", "random", "--seed", "2027"}, image);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out.rfind("Shuffled with seed 2027 ", 0), 0u) << run.out;
  ExpectClean(image);
  {
    const FatImage fat = MustOpenFatImage(image);
    RawDirectory d;
    std::string error;
    ASSERT_TRUE(FindDirectory(fat, "Mix", &d, &error)) << error;
    EXPECT_TRUE(LiveGroups(d) == groupsBefore) << "an entry or a long-name run did not move whole";
    const std::vector<ListedEntry> entries = ListEntries(d);
    ASSERT_EQ(entries.size(), 45u);
    for (size_t i = 0; i < entries.size(); ++i)
      EXPECT_EQ((entries[i].attributes & 0x10) != 0, i < 5) << entries[i].longName;
  }
  const Names seeded = NamesIn(image, "Mix");
  EXPECT_NE(Shown(seeded), Shown(NamesIn(base, "Mix")));
  // The same seed again: already in order; on the volume as it was, the same bytes.
  run = Run({"--check", "--order", "random", "--seed", "2027"}, image);
  EXPECT_EQ(run.status, 0) << run.out;
  run = Run({"--check", "--order", "random", "--seed", "2028"}, image);
  EXPECT_EQ(run.status, 3) << run.out;
  const std::string second = dir + "/second.img";
  CopyImage(base, second);
  ASSERT_EQ(Run({"--order", "random", "--seed", "2027"}, second).status, 0);
  EXPECT_TRUE(ReadBytes(second) == ReadBytes(image)) << "one seed gave two volumes";

  // Unseeded: each run names its seed; two runs differ; the named seed gives the run's volume.
  const std::string third = dir + "/third.img";
  CopyImage(base, second);
  CopyImage(base, third);
  const ProgramResult one = Run({"--order", "random"}, second);
  const ProgramResult two = Run({"--order", "random"}, third);
  ASSERT_EQ(one.status, 0) << one.out << one.err;
  ASSERT_EQ(two.status, 0) << two.out << two.err;
  EXPECT_NE(Shown(NamesIn(second, "Mix")), Shown(NamesIn(third, "Mix")));
  const std::string prefix = "Shuffled with seed ";
  ASSERT_EQ(one.out.rfind(prefix, 0), 0u) << one.out;
  const std::string drawn =
      one.out.substr(prefix.size(), one.out.find(' ', prefix.size()) - prefix.size());
  CopyImage(base, third);
  ASSERT_EQ(Run({"--order", "random", "--seed", drawn}, third).status, 0);
  EXPECT_TRUE(ReadBytes(second) == ReadBytes(third)) << "seed " << drawn;
  // A check without a seed says that a run reorders.
  const ProgramResult check = Run({"--check", "--order", "random"}, base);
  EXPECT_EQ(check.status, 3) << check.out;
  EXPECT_NE(check.out.find("Without --seed each run shuffles anew"), std::string::npos)
      << check.out;
}

// --- The leftovers of other systems ------------------------------------------------------------

// An album copied as a Mac copies it, each track with its "._" twin, the .Trashes and
// .fseventsd folders, and the system folder and hidden file of Windows at the root: after a run
// the tracks come first in track order, the folders of the card first at the root.
TEST_P(OrdersTest, WhatAMacOrWindowsLeavesGoesLast) {
  PutDir("Album");
  const Names tracks = {"01 Intro.mp3", "02 Song.mp3", "03 Ballad.mp3", "04 Outro.mp3"};
  for (const std::string& track : {tracks[2], tracks[0], tracks[3], tracks[1]}) {
    PutFile(image, "Album/" + track, track);
    PutFile(image, "Album/._" + track, "AppleDouble");
  }
  PutDir("Album/.fseventsd");
  PutDir("Album/.Trashes");
  PutDir("System Volume Information");
  SetAttributes("+s +h", "System Volume Information");
  PutFile(image, "desktop.ini", "[.ShellClassInfo]");
  SetAttributes("+s +h", "desktop.ini");
  PutDir("Music");
  ASSERT_EQ(Run({}, image).status, 0);
  ExpectClean(image);
  EXPECT_EQ(
      Shown(NamesIn(image, "Album")),
      Shown({"01 Intro.mp3", "02 Song.mp3", "03 Ballad.mp3", "04 Outro.mp3", ".fseventsd",
             ".Trashes", "._01 Intro.mp3", "._02 Song.mp3", "._03 Ballad.mp3", "._04 Outro.mp3"}));
  EXPECT_EQ(Shown(NamesIn(image, "")),
            Shown({"Album", "Music", "System Volume Information", "desktop.ini"}));
}

INSTANTIATE_TEST_SUITE_P(Volumes, OrdersTest, ::testing::ValuesIn(kVolumeKinds),
                         [](const ::testing::TestParamInfo<VolumeKind>& kind) {
                           return std::string(kind.param.name);
                         });
INSTANTIATE_TEST_SUITE_P(Volumes, OptionTable, ::testing::ValuesIn(kVolumeKinds),
                         [](const ::testing::TestParamInfo<VolumeKind>& kind) {
                           return std::string(kind.param.name);
                         });

// --- Command lines -----------------------------------------------------------------------------

struct RefusedLine {
  std::vector<std::string> arguments;
  std::string message;
};

TEST(OrderCommandLine, WrongOnesAreRefusedWithOneLine) {
  const std::string dir = MakeTempDir();
  const std::string image = dir + "/card.img";
  MakeVolume(image, kFat16);
  const RefusedLine cases[] = {
      {{"--seed", "5", image}, "--seed goes with --order random"},
      {{"--order", "random", "--seed", "five", image},
       "the seed must be a number from 0 to 18446744073709551615, not 'five'"},
      {{"--order", "short", "--reverse", image},
       "--order short takes none of the options that shape the order"},
      {{"--folders", "sideways", image},
       "--folders 'sideways' is not known; use first, last or mixed"},
      {{"--list", "--reverse", image}, "the options of the order go with a sorting run or --check"},
      {{"--locale", "xx", image},
       "the locale 'xx' has no collation of its own (ICU would give the root order in its "
       "place); give a locale such as sv or de@collation=phonebook"},
      {{"--ignore-prefix", "", image}, "--ignore-prefix needs a prefix"},
  };
  const std::vector<uint8_t> before = ReadBytes(image);
  for (const RefusedLine& c : cases) {
    SCOPED_TRACE(c.message);
    const ProgramResult run = RunOrvelSortAsGiven(c.arguments);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err,
              "orvel-sort: " + c.message + "\nTry 'orvel-sort --help' for more information.\n");
    EXPECT_EQ(run.out, "");
  }
  EXPECT_TRUE(ReadBytes(image) == before);
  // Locales that ICU knows without a tailoring of their own are the root order by right.
  for (const char* locale : {"en", "fr", "root"}) {
    const ProgramResult run = RunOrvelSortAsGiven({"--check", "--locale", locale, image});
    EXPECT_EQ(run.status, 0) << locale << ": " << run.err;
  }
  RemoveTree(dir);
}

}  // namespace
