// The directory listing stand-in of the POSIX layer against volumes made by mkfs.fat and mtools,
// and against fixtures patched from them for what the tools cannot make.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/fat_listing.h"
#include "platform/posix/faults.h"
#include "platform/posix/posix_layer.h"
#include "support/fat_reader.h"
#include "support/support.h"

namespace {

std::u16string Wide(const std::string& utf8) {
  std::u16string wide;
  EXPECT_TRUE(Utf8ToWide(utf8, &wide)) << utf8;
  return wide;
}

// One entry as the tests write it: the long name (UTF-8) with a '/' behind a directory, a '|',
// and the short name.
std::string Describe(const FindRecord& record) {
  std::string text = WideToUtf8(record.longName);
  if ((record.attributes & kFindAttributeDirectory) != 0) text += "/";
  return text + "|" + WideToUtf8(record.shortName);
}

// Lists pattern (UTF-8) through the layer. *code gets the error of a failed find-first, else 0.
std::vector<std::string> List(const std::string& pattern, uint32_t* code = nullptr) {
  std::vector<std::string> entries;
  std::u16string wide = Wide(pattern);
  FindRecord record;
  FindHandle find = FindFirstEntry(wide.c_str(), &record);
  if (code != nullptr) *code = find == kInvalidFind ? LastErrorCode() : 0;
  if (find == kInvalidFind) return entries;
  do {
    entries.push_back(Describe(record));
  } while (FindNextEntry(find, &record));
  FindEnd(find);
  return entries;
}

using Names = std::vector<std::string>;

class ListingTest : public VolumeTest, public ::testing::WithParamInterface<VolumeKind> {
 protected:
  void SetUp() override {
    VolumeTest::SetUp();
    image = dir + "/vol.img";
    MakeVolume(image, GetParam().fatBits, GetParam().sizeKiB, "-s 1 -n MYLABEL");
    RegisterVolume(u'E', image);
  }

  void Mmd(const std::string& path) {
    ASSERT_EQ(Mtools(image, "mmd", ShellQuote("::/" + path)), 0);
  }

  // The image offset of the live short entry with the 11-byte name field in directory first.
  uint64_t EntryOffset(uint32_t first, const char* field) {
    return ShortEntryOffset(MustOpenFatImage(image), first, field);
  }

  std::string image;
};

TEST_P(ListingTest, RootEntriesInOnDiskOrderWithTheNamesOfTheDriver) {
  PutFile(image, "readme.txt", "lower-case 8.3: case flags, no long name");
  PutFile(image, "README2.TXT", "upper-case 8.3");
  PutFile(image, "Gone.txt", "deleted below");
  PutFile(image, "Long File Name.txt", "a long name");
  Mmd("VOL.1");
  Mmd("Motörhead");
  PutFile(image, "mixedCase", "a long name without an extension");
  ASSERT_EQ(Mtools(image, "mdel", "::/Gone.txt"), 0);

  // mtools writes the Ö of the short name as 0x99, as code page 437 (and 850) has it.
  ASSERT_GE(FindShortEntry(MustReadDirectory(MustOpenFatImage(image), 0), "MOT\x99RH~1   "), 0);

  EXPECT_EQ(List("E:\\*"), (Names{
                               "readme.txt|",
                               "README2.TXT|",
                               "Long File Name.txt|LONGFI~1.TXT",
                               "VOL.1/|",
                               "Motörhead/|MOTÖRH~1",
                               "mixedCase|MIXEDC~1",
                           }))
      << "no volume label, no deleted entry, no long-name entry of its own";
  EXPECT_EQ(List("E:\\*.*"), List("E:\\*"));

  // Past the last entry, find-next fails with the code of no more entries.
  FindRecord record;
  FindHandle find = FindFirstEntry(u"E:\\*", &record);
  ASSERT_NE(find, kInvalidFind);
  int count = 1;
  while (FindNextEntry(find, &record)) ++count;
  EXPECT_EQ(count, 6);
  EXPECT_EQ(LastErrorCode(), kErrorNoMoreFiles);
  EXPECT_FALSE(FindNextEntry(find, &record));
  FindEnd(find);
  EXPECT_FALSE(FindNextEntry(find, &record));
  EXPECT_EQ(LastErrorCode(), kErrorInvalidHandle) << "a listing that was ended";
}

TEST_P(ListingTest, ShortNamesOfCodePage437SurviveTheEightBitConversion) {
  Mmd("Motörhead");
  Mmd("Ärger");
  FindRecord record;
  FindHandle find = FindFirstEntry(u"E:\\*", &record);
  ASSERT_NE(find, kInvalidFind) << LastErrorCode();
  std::vector<std::string> bytes;
  do {
    char oem[32];
    int n = WideToOem(record.shortName, oem, sizeof oem);
    ASSERT_GT(n, 0);
    bytes.push_back(std::string(oem, static_cast<size_t>(n - 1)));
  } while (FindNextEntry(find, &record));
  FindEnd(find);
  EXPECT_EQ(bytes, (std::vector<std::string>{"MOT\x99RH~1", "\x8ERGER"}))
      << "the bytes that stand on disk";
}

TEST_P(ListingTest, NestedDirectoriesByLongOrShortNamesInAnyLetterCase) {
  Mmd("Music");
  Mmd("Music/Album One");
  Mmd("Music/Album One/CD 1");
  PutFile(image, "Music/Album One/Track.mp3", "x");
  Mmd("VOL.1");
  Mmd("VOL.1/Inner");
  Mmd("Motörhead");
  Mmd("Motörhead/Live");

  const Names album = {"./|", "../|", "CD 1/|CD1~1", "Track.mp3|TRACK.MP3"};
  for (const char* pattern :
       {"E:\\Music\\Album One\\*", "E:\\MUSIC\\ALBUMO~1\\*", "E:\\music\\album one\\*",
        "E:\\mUSIC\\albumo~1\\*", "E:\\Music\\\\Album One\\*", "E:\\Music\\CD 1\\..\\Album One\\*",
        "E:\\.\\Music\\Album One\\*"})
    EXPECT_EQ(List(pattern), album) << pattern;
  EXPECT_EQ(List("E:\\Music\\Album One\\cd1~1\\*"), (Names{"./|", "../|"}));
  EXPECT_EQ(List("E:\\vol.1\\*"), (Names{"./|", "../|", "Inner/|INNER"}));
  EXPECT_EQ(List("E:\\MOTÖRH~1\\*"), (Names{"./|", "../|", "Live/|LIVE"}));
  EXPECT_EQ(List("E:\\motörhead\\*"), (Names{"./|", "../|", "Live/|LIVE"}))
      << "Ö and ö are the same letter";
}

TEST_P(ListingTest, FailuresGiveWindowsCodes) {
  Mmd("Music");
  PutFile(image, "Music/Track.mp3", "x");
  struct Case {
    const char* pattern;
    uint32_t code;
  } cases[] = {
      {"E:\\Absent\\*", kErrorPathNotFound},
      {"E:\\Music\\Absent\\*", kErrorPathNotFound},
      {"E:\\Music\\Track.mp3\\*", kErrorPathNotFound},  // a file names no directory
      {"E:\\Musi\\*", kErrorPathNotFound},
      {"F:\\*", kErrorPathNotFound},  // no volume for the drive
      {"E:*", kErrorPathNotFound},
      {"E:\\Music\\*.mp3", kErrorInvalidParameter},  // the stand-in lists whole directories
      {"E:\\Music", kErrorInvalidParameter},
  };
  for (const Case& c : cases) {
    uint32_t code = 0;
    EXPECT_EQ(List(c.pattern, &code), Names{}) << c.pattern;
    EXPECT_EQ(code, c.code) << c.pattern;
  }
}

TEST_P(ListingTest, AnEmptyRootListsNothing) {
  uint32_t code = 0;
  EXPECT_EQ(List("E:\\*", &code), Names{});
  EXPECT_EQ(code, kErrorFileNotFound);
}

TEST_P(ListingTest, EveryFindFirstReadsTheVolumeAfresh) {
  Mmd("Music");
  EXPECT_EQ(List("E:\\*"), (Names{"Music/|MUSIC"}));
  FindRecord record;
  FindHandle open = FindFirstEntry(u"E:\\*", &record);
  ASSERT_NE(open, kInvalidFind);
  Mmd("Pop");
  EXPECT_EQ(List("E:\\*"), (Names{"Music/|MUSIC", "Pop/|POP"}));
  EXPECT_FALSE(FindNextEntry(open, &record)) << "a listing already open keeps what it read";
  FindEnd(open);
}

// A volume held by its descriptor is listed through the read cache of the device calls: the
// listing takes what the cache holds, and keeps nothing in it (the device reads afresh what the
// listing read), and what a write through the device changes is what the next listing shows.
TEST_P(ListingTest, AHeldVolumeIsListedThroughTheCacheOfTheDevice) {
  Mmd("MUSIC");
  const int held = open(image.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  RegisterVolume(u'E', held, {}, image);
  ASSERT_EQ(List("E:\\*"), (Names{"MUSIC/|"}));

  const int64_t entry = static_cast<int64_t>(EntryOffset(0, "MUSIC      "));
  const int64_t block = entry / 512 * 512;
  const DeviceHandle device = OpenDevice(u"\\\\.\\E:");
  ASSERT_NE(device, kInvalidDevice);
  uint8_t bytes[512];
  ResetFaults();
  ASSERT_TRUE(SeekDevice(device, block));
  ASSERT_TRUE(ReadDevice(device, bytes, sizeof bytes));
  EXPECT_EQ(MediumCount(LayerCall::Read), 1u) << "the listing kept the block in the cache";
  ASSERT_TRUE(SeekDevice(device, entry));
  ASSERT_TRUE(WriteDevice(device, "POP        ", 11));
  CloseDevice(device);
  EXPECT_EQ(List("E:\\*"), (Names{"POP/|"}));
  ForgetVolumes();
  close(held);
}

TEST_P(ListingTest, LowerCaseFlagsApplyToTheLettersOfTheirPart) {
  PutFile(image, "NAME.EXT", "x");
  const uint64_t entry = EntryOffset(0, "NAME    EXT");
  const FatImage v = MustOpenFatImage(image);
  struct Case {
    uint8_t flags;
    const char* listed;
  } cases[] = {{0x00, "NAME.EXT|"},
               {0x08, "name.EXT|"},
               {0x10, "NAME.ext|"},
               {0x18, "name.ext|"},
               {0xE7, "NAME.EXT|"}};
  for (const Case& c : cases) {
    WriteImage(v, entry + 12, {c.flags});
    EXPECT_EQ(List("E:\\*"), Names{c.listed}) << int{c.flags};
  }
  // Only the letters A to Z change: the Ö of code page 437 stays as it is.
  WriteImage(v, entry, {'M', 0x99, 'T', '1', ' ', ' ', ' ', ' '});
  WriteImage(v, entry + 12, {0x18});
  EXPECT_EQ(List("E:\\*"), Names{"mÖt1.ext|"});
}

// A long name is taken only from a whole run of long-name entries in front of its short entry,
// with every sequence number in place and the checksum of that short entry.
TEST_P(ListingTest, LongNamesOnlyFromValidRuns) {
  struct Case {
    const char* what;
    int entry;  // the long-name entry patched, counted from the one nearest the short entry
    int offset;
    uint8_t value;
    const char* listed;
  } cases[] = {
      {"untouched", 0, 0, 0x01, "A Rather Long File Name.txt|ARATHE~1.TXT"},
      {"wrong checksum in one entry", 1, 13, 0x00, "ARATHE~1.TXT|"},
      {"sequence number out of place", 0, 0, 0x02, "ARATHE~1.TXT|"},
      {"first entry not marked as the last part", 2, 0, 0x03, "ARATHE~1.TXT|"},
      {"sequence number 0", 0, 0, 0x40, "ARATHE~1.TXT|"},
      {"sequence number beyond 20", 2, 0, 0x55, "ARATHE~1.TXT|"},
      {"a part deleted", 1, 0, 0xE5, "ARATHE~1.TXT|"},
      {"the short entry deleted", -1, 0, 0xE5, nullptr},
  };
  for (const Case& c : cases) {
    MakeVolume(image, GetParam().fatBits, GetParam().sizeKiB, "-s 1");
    PutFile(image, "A Rather Long File Name.txt", "x");  // three long-name entries
    PutFile(image, "NEXT.TXT", "x");
    const uint64_t shortEntry = EntryOffset(0, "ARATHE~1TXT");
    const FatImage v = MustOpenFatImage(image);
    uint8_t value = c.value;
    if (c.offset == 13) value = static_cast<uint8_t>(ImageBytes(v, shortEntry - 32 + 13, 1)[0] + 1);
    WriteImage(
        v, shortEntry - 32 * static_cast<uint64_t>(c.entry + 1) + static_cast<uint64_t>(c.offset),
        {value});
    Names expected;
    if (c.listed != nullptr) expected.push_back(c.listed);
    expected.push_back("NEXT.TXT|");
    EXPECT_EQ(List("E:\\*"), expected) << c.what;
  }
}

// Long-name entries whose short entry is gone belong to no entry, not to the one after them.
TEST_P(ListingTest, OrphanLongNamesAreNotListed) {
  PutFile(image, "A Rather Long File Name.txt", "x");
  PutFile(image, "NEXT.TXT", "x");
  const uint64_t shortEntry = EntryOffset(0, "ARATHE~1TXT");
  const uint64_t nextEntry = EntryOffset(0, "NEXT    TXT");
  ASSERT_EQ(nextEntry, shortEntry + 32);
  // NEXT.TXT moves into the place of the run's short entry: the run now stands in front of an
  // entry whose checksum it does not carry.
  const FatImage v = MustOpenFatImage(image);
  WriteImage(v, shortEntry, ImageBytes(v, nextEntry, 32));
  WriteImage(v, nextEntry, {0xE5});
  EXPECT_EQ(List("E:\\*"), (Names{"NEXT.TXT|"}));
}

// With 512-byte clusters, a subdirectory holds 16 entries per cluster: five names of three
// entries each behind "." and ".." put the fifth name's run across the cluster boundary.
TEST_P(ListingTest, ARunAcrossAClusterBoundary) {
  Mmd("Dir");
  Names expected = {"./|", "../|"};
  for (int i = 1; i <= 5; ++i) {
    std::string name = "Long Name Number " + std::to_string(i);
    PutFile(image, "Dir/" + name, "x");
    expected.push_back(name + "|LONGNA~" + std::to_string(i));
  }
  const FatImage v = MustOpenFatImage(image);
  uint32_t dirCluster = SubdirectoryCluster(v, 0, "DIR        ");
  ASSERT_EQ(ChainOf(v, dirCluster).size(), 2u);
  ASSERT_EQ(FindShortEntry(MustReadDirectory(v, dirCluster), "LONGNA~5   "), 16)
      << "the short entry opens the cluster";
  EXPECT_EQ(List("E:\\Dir\\*"), expected);
}

// The reads of a directory's folders alone and of the units of its files keep the whole read's
// entries, each as that read lists it: the first its folders, the second every entry, where a file
// may come without its names. Among files with long names: a folder with a short name only, a
// deleted one, runs across a cluster boundary (512-byte clusters), the dot entries, a file whose
// 8.3 name begins with a dot and one whose 8.3 name is all blanks (not listed).
TEST_P(ListingTest, TheReadsOfFoldersAndOfUnitsKeepTheEntriesOfTheWholeRead) {
  Mmd("Dir");
  for (int i = 1; i <= 6; ++i) {
    PutFile(image, "Dir/A Long File Name " + std::to_string(i) + ".mp3", "x");
    Mmd("Dir/Folder With A Long Name " + std::to_string(i));
  }
  Mmd("Dir/SHORT");
  Mmd("Dir/Gone Folder");
  ASSERT_EQ(Mtools(image, "mrd", ShellQuote("::/Dir/Gone Folder")), 0);
  PutFile(image, "Dir/DOT.TXT", "x");
  PutFile(image, "Dir/BLANK.TXT", "x");
  const uint32_t dirCluster = SubdirectoryCluster(MustOpenFatImage(image), 0, "DIR        ");
  const FatImage v = MustOpenFatImage(image);
  WriteImage(v, EntryOffset(dirCluster, "DOT     TXT"), {'.'});
  WriteImage(v, EntryOffset(dirCluster, "BLANK   TXT"), std::vector<uint8_t>(11, ' '));
  ListingVolume volume;
  uint32_t code = 0;
  ASSERT_TRUE(OpenListingVolume(*RegisteredVolume(u'E'), &volume, &code)) << code;
  auto describe = [](const ListingEntry& e) {
    return WideToUtf8(e.longName.c_str()) + "|" + WideToUtf8(e.shortName.c_str()) + "|" +
           WideToUtf8(e.storedName.c_str()) + "|" + std::to_string(e.attributes) + "|" +
           std::to_string(e.firstCluster);
  };
  for (const uint32_t first : {0u, dirCluster}) {
    SCOPED_TRACE(first);
    std::vector<ListingEntry> whole, folders, units;
    ASSERT_TRUE(ReadListingDirectory(volume, first, nullptr, &whole, &code)) << code;
    ASSERT_TRUE(ReadListingFolders(volume, first, &folders, &code)) << code;
    ASSERT_TRUE(ReadListingUnits(volume, first, &units, &code)) << code;
    std::vector<std::string> expected, listed;
    for (const ListingEntry& e : whole)
      if ((e.attributes & kFindAttributeDirectory) != 0) expected.push_back(describe(e));
    for (const ListingEntry& e : folders) listed.push_back(describe(e));
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(listed.size(), first == 0 ? 1u : 9u);

    ASSERT_EQ(units.size(), whole.size());
    EXPECT_EQ(whole.size(), first == 0 ? 1u : 16u) << "the blank name is not listed";
    size_t unnamed = 0;
    for (size_t i = 0; i < whole.size(); ++i) {
      const ListingEntry& w = whole[i];
      const ListingEntry& u = units[i];
      const bool named = (w.attributes & kFindAttributeDirectory) != 0 || w.storedName[0] == u'.';
      EXPECT_EQ(u.attributes, w.attributes) << describe(w);
      EXPECT_EQ(u.firstCluster, w.firstCluster) << describe(w);
      if (named) {
        EXPECT_EQ(describe(u), describe(w));
      } else {
        EXPECT_TRUE(u.longName.empty() && u.shortName.empty() && u.storedName.empty())
            << describe(u);
        ++unnamed;
      }
    }
    EXPECT_EQ(unnamed, first == 0 ? 0u : 6u);
  }
  CloseListingVolume(&volume);
}

TEST_P(ListingTest, TheEndMarkerEndsTheDirectory) {
  Mmd("Dir");
  for (int i = 1; i <= 20; ++i) PutFile(image, "Dir/F" + std::to_string(i) + ".TXT", "x");
  const FatImage v = MustOpenFatImage(image);
  uint32_t dirCluster = SubdirectoryCluster(v, 0, "DIR        ");
  ASSERT_EQ(ChainOf(v, dirCluster).size(), 2u);
  WriteImage(v, EntryOffset(dirCluster, "F4      TXT"), {0x00});
  EXPECT_EQ(List("E:\\Dir\\*"), (Names{"./|", "../|", "F1.TXT|", "F2.TXT|", "F3.TXT|"}))
      << "nothing behind the marker, in this cluster or the next";
}

// A directory whose chain is damaged before its end marker cannot be listed, nor passed through
// to a name behind the damage, and the walk along the chain ends in bounded time.
TEST_P(ListingTest, DamagedChainsFailTheListing) {
  Mmd("Dir");
  Mmd("Dir/Inner");
  // "." and "..", Inner with its long-name entry and 12 files fill the first 512-byte cluster:
  // no end marker in it.
  for (int i = 1; i <= 12; ++i) PutFile(image, "Dir/F" + std::to_string(i) + ".TXT", "x");
  const FatImage v = MustOpenFatImage(image);
  const uint32_t dirCluster = SubdirectoryCluster(v, 0, "DIR        ");
  ASSERT_EQ(ChainOf(v, dirCluster).size(), 1u);
  ASSERT_EQ(FindShortEntry(MustReadDirectory(v, dirCluster), "F12     TXT"), 15);
  const uint32_t end = RawFatEntry(v, dirCluster);
  const uint64_t innerEntry = EntryOffset(dirCluster, "INNER      ");

  struct Case {
    const char* what;
    uint32_t fatValue;
  } cases[] = {
      {"a loop onto itself", dirCluster},
      {"a free cluster", 0},
      {"cluster 1", 1},
      {"beyond the data region", v.geometry.lastCluster + 1},
      {"a bad cluster", v.geometry.isFat32 ? 0x0FFFFFF7u : 0xFFF7u},
  };
  for (const Case& c : cases) {
    SetFatEntry(v, dirCluster, c.fatValue);
    for (const char* pattern : {"E:\\Dir\\*", "E:\\Dir\\Absent\\*"}) {
      uint32_t code = 0;
      EXPECT_EQ(List(pattern, &code), Names{}) << c.what << " " << pattern;
      EXPECT_EQ(code, 1392u) << c.what << " " << pattern;
    }
    EXPECT_EQ(List("E:\\Dir\\Inner\\*"), (Names{"./|", "../|"}))
        << c.what << ": a path passes where its component is found before the damage";
  }
  SetFatEntry(v, dirCluster, end);
  EXPECT_EQ(List("E:\\Dir\\Inner\\*"), (Names{"./|", "../|"}));

  // An entry whose first cluster lies outside the data region.
  for (uint32_t cluster : {0u, 1u, v.geometry.lastCluster + 1}) {
    SetEntryFirstCluster(v, innerEntry, cluster);
    uint32_t code = 0;
    EXPECT_EQ(List("E:\\Dir\\Inner\\*", &code), Names{}) << cluster;
    EXPECT_EQ(code, 1392u) << cluster;
  }
}

TEST_P(ListingTest, TheFaultsFacilityFailsTheNthCall) {
  Mmd("Music");
  Mmd("Pop");
  ResetFaults();
  FailCalls(LayerCall::FindFirst, 2, 5);
  FailCalls(LayerCall::FindNext, 1, 31);
  uint32_t code = 0;
  EXPECT_EQ(List("E:\\*", &code), (Names{"Music/|MUSIC"})) << "the first find-next fails";
  EXPECT_EQ(LastErrorCode(), 31u);
  EXPECT_EQ(List("E:\\*", &code), Names{});
  EXPECT_EQ(code, 5u);
  EXPECT_EQ(List("E:\\*", &code), (Names{"Music/|MUSIC", "Pop/|POP"}));
  EXPECT_EQ(CallCount(LayerCall::FindFirst), 3u);
  std::vector<bool> failed;
  for (const TracedCall& call : CallTrace())
    if (call.kind == LayerCall::FindFirst) failed.push_back(call.failed);
  EXPECT_EQ(failed, (std::vector<bool>{false, true, false}));
  EXPECT_EQ(CallCount(LayerCall::Read), 0u) << "the listing is no device call";
}

INSTANTIATE_TEST_SUITE_P(Kinds, ListingTest, ::testing::ValuesIn(kVolumeKinds),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// Listings of volumes made for one case each.
class ListingVolumeTest : public VolumeTest {};

// Volumes that the stand-in does not read, as an unrecognised file system.
TEST_F(ListingVolumeTest, ListingRefusesWhatIsNoFatVolume) {
  const std::string image = dir + "/vol.img";
  RegisterVolume(u'E', image);
  uint32_t code = 0;
  EXPECT_EQ(List("E:\\*", &code), Names{});
  EXPECT_EQ(code, kErrorPathNotFound) << "no image at the registered path";

  WriteBytes(image, std::vector<uint8_t>(100, 0));
  EXPECT_EQ(List("E:\\*", &code), Names{});
  EXPECT_EQ(code, 1005u) << "shorter than a boot sector";

  struct Patch {
    const char* what;
    size_t offset;
    std::vector<uint8_t> bytes;
  } patches[] = {
      {"bytes per sector", 11, {0x00, 0x03}},
      {"sectors per cluster", 13, {3}},
      {"reserved sectors", 14, {0, 0}},
      {"number of FATs", 16, {0}},
      {"media byte", 21, {0x12}},
      {"root entries on FAT32", 17, {0x00, 0x02}},
      {"root cluster", 44, {0, 0, 0, 0}},
  };
  for (const Patch& p : patches) {
    MakeVolume(image, 32, 40000, "-s 1");
    ASSERT_EQ(Mtools(image, "mmd", "::/Music"), 0);
    ASSERT_EQ(List("E:\\*"), (Names{"Music/|MUSIC"}));
    std::vector<uint8_t> bytes = ReadBytes(image);
    for (size_t i = 0; i < p.bytes.size(); ++i) bytes[p.offset + i] = p.bytes[i];
    WriteBytes(image, bytes);
    EXPECT_EQ(List("E:\\*", &code), Names{}) << p.what;
    EXPECT_EQ(code, 1005u) << p.what;
  }
}

// A FAT16 root region is read to its end when no end marker stands in it.
TEST_F(ListingVolumeTest, ListingReadsAFullFat16RootRegion) {
  const std::string image = dir + "/vol.img";
  MakeVolume(image, 16, 20000, "-s 1 -r 16");
  RegisterVolume(u'E', image);
  Names expected;
  for (int i = 10; i < 26; ++i) {
    PutFile(image, "F" + std::to_string(i) + ".TXT", "x");
    expected.push_back("F" + std::to_string(i) + ".TXT|");
  }
  EXPECT_EQ(List("E:\\*"), expected);
}

}  // namespace
