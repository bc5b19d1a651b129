// The end-to-end tests' own FAT reader and its judges, on volumes made by mkfs.fat and mtools:
// a judge that passed everything would let every end-to-end test pass.
#include "support/fat_reader.h"

#include <string>
#include <vector>

#include "support/e2e_support.h"
#include "support/support.h"

namespace {

// The volume is opened anew on each call, so a patch works from the boot sector as it stands on
// disk then, earlier patches included. The offset counts bytes from the start of the image.
void PatchImage(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes) {
  WriteImage(MustOpenFatImage(path), offset, bytes);
}

// Every test here runs once per volume kind, each time on a fresh volume in its own image file.
// The helpers keep only the path of the image; what they read comes from disk at each call.
class FatReader : public TempFolderTest, public ::testing::WithParamInterface<VolumeKind> {
 protected:
  void SetUp() override {
    // The base class goes first: the image path below is built from dir.
    TempFolderTest::SetUp();
    image = dir + "/volume.img";
    MakeVolume(image, GetParam());
  }

  void Build(const std::vector<TreeStep>& steps) { BuildTree(image, steps, dir + "/source"); }
  // Reads the image again on each call, so deletions and patches made since the last look are
  // seen; a RawDirectory that a test keeps is a snapshot from before them. EXPECT is used since
  // gtest's ASSERT macros cannot return from a function with a result, so after a failure the test
  // goes on with whatever d holds.
  RawDirectory Find(const std::string& path) {
    FatImage fat;
    RawDirectory d;
    std::string error;
    EXPECT_TRUE(OpenFatImage(image, &fat, &error)) << error;
    EXPECT_TRUE(FindDirectory(fat, path, &d, &error)) << error;
    return d;
  }
  // Folds verdict and reason into one string: "sorted" on success, otherwise the judge's reason,
  // in which the tests look for a phrase. That way a refusal for the wrong reason fails too.
  std::string Judge(const std::string& path) {
    std::string why;
    return CheckSortedDirectory(Find(path), &why) ? "sorted" : why;
  }

  std::string image;
};

// Files that mtools creates in ascending order of their short names stand in order on disk.
const std::vector<std::string> kAscending = {"Alpha song.mp3", "BRAVO.MP3", "Charlie song.mp3",
                                             "delta.mp3", "Echo the last one.mp3"};

TEST_P(FatReader, AcceptsADirectoryInOrderWithDotsFirst) {
  Build({{TreeStep::MakeDir, "Album", {}}, {TreeStep::PutFiles, "Album", kAscending}});
  EXPECT_EQ(Judge("Album"), "sorted");
  // A group is a short entry with its long-name run, and the dot entries are not counted: five
  // files give 5, though they fill more than five entries. The lower-case path also checks that
  // the lookup ignores case.
  EXPECT_EQ(LiveGroups(Find("album")).size(), kAscending.size());
}

TEST_P(FatReader, RefusesADirectoryOutOfOrder) {
  Build({{TreeStep::MakeDir, "Album", {}},
         {TreeStep::PutFiles, "Album", {"Zulu song.mp3", "Alpha song.mp3"}}});
  EXPECT_NE(Judge("Album").find("stands behind an entry with a greater name"), std::string::npos)
      << Judge("Album");
}

// Two directories keep the cases apart: in one the deleted entries have live ones on both sides,
// in the other they lie between the last live entry and the end marker.
TEST_P(FatReader, RefusesDeletedEntriesAmongTheLiveOnesAndBehindThem) {
  Build({{TreeStep::MakeDir, "Middle", {}},
         {TreeStep::PutFiles, "Middle", kAscending},
         {TreeStep::DeleteFile, "Middle/Charlie song.mp3", {}},
         {TreeStep::MakeDir, "Last", {}},
         {TreeStep::PutFiles, "Last", kAscending},
         {TreeStep::DeleteFile, "Last/Echo the last one.mp3", {}}});
  EXPECT_NE(Judge("Middle"), "sorted");
  EXPECT_NE(Judge("Last"), "sorted");
  EXPECT_EQ(LiveGroups(Find("Middle")).size(), kAscending.size() - 1);
}

TEST_P(FatReader, RefusesABrokenLongNameRunAndStaleBytesBehindTheEnd) {
  Build({{TreeStep::MakeDir, "Album", {}}, {TreeStep::PutFiles, "Album", kAscending}});
  RawDirectory album = Find("Album");
  ASSERT_EQ(Judge("Album"), "sorted");
  // Entry 2 is the first long-name entry of "Alpha song.mp3": spoil its checksum.
  ASSERT_EQ(EntryAt(album, 2)[11], 0x0F);
  // Entries 0 and 1 are the dots, so the checksum is at byte 2 * 32 + 13 = 77 of the directory.
  // XOR with 1 yields a different value whatever was there, and the snapshot in album still has
  // the old byte for putting it back, so that the next refusal can come only from the stale byte.
  PatchImage(image, album.ranges[0].offset + 2 * 32 + 13,
             {static_cast<uint8_t>(EntryAt(album, 2)[13] ^ 1)});
  EXPECT_NE(Judge("Album").find("does not belong to the run"), std::string::npos) << Judge("Album");
  PatchImage(image, album.ranges[0].offset + 2 * 32 + 13, {EntryAt(album, 2)[13]});
  // A stale byte behind the end marker.
  size_t end = 2;
  while (EntryAt(album, end)[0] != 0) ++end;
  // The entry after the end marker is changed, not the marker, whose first byte must stay zero.
  // Dots and files take at most 14 entries, so marker and patched entry still lie within the 16
  // entries of a 512-byte cluster, and ranges[0] covers them.
  PatchImage(image, album.ranges[0].offset + (end + 1) * 32 + 5, {0x41});
  EXPECT_NE(Judge("Album").find("is not zero"), std::string::npos) << Judge("Album");
}

// Upper-case 8.3 names need no long-name entries, so each file is one entry and the offsets below
// can be counted out. It also leaves no checksum for a changed name byte to break.
TEST_P(FatReader, OrdersNamesAsUnsignedBytesWithANulEndingAName) {
  Build({{TreeStep::MakeDir, "Album", {}},
         {TreeStep::PutFiles, "Album", {"AB.MP3", "ABC.MP3", "TRACKA.MP3", "ZZ.MP3"}}});
  RawDirectory album = Find("Album");
  ASSERT_EQ(Judge("Album"), "sorted");
  // Entries 2 to 5: AB, ABC, TRACKA, ZZ. "A" (a NUL for the B) sorts before "ABC", and a
  // first byte of 0x80 sorts after every ASCII name.
  PatchImage(image, album.ranges[0].offset + 2 * 32 + 1, {0x00});
  // Read as a signed char, 0x80 would be -128 and sort before the "T" of TRACKA; the directory
  // passes only if bytes compare unsigned.
  PatchImage(image, album.ranges[0].offset + 5 * 32 + 0, {0x80});
  EXPECT_EQ(Judge("Album"), "sorted");
  // 0x81 in front of 0x80: out of order.
  PatchImage(image, album.ranges[0].offset + 4 * 32 + 0, {0x81});
  EXPECT_NE(Judge("Album").find("stands behind"), std::string::npos) << Judge("Album");
}

TEST_P(FatReader, FindsDirectoriesByLongOrShortNamesInAnyCase) {
  Build({{TreeStep::MakeDir, "Music", {}},
         {TreeStep::MakeDir, "Music/Möwenflug", {}},
         {TreeStep::MakeDir, "Music/VOL.1", {}},
         {TreeStep::MakeDir, "Music/rock", {}}});
  // The path is given in UTF-8, while the short name on disk holds the single code page byte 0x99
  // for the capital umlaut. The hex escape ends at the W, which is no hex digit.
  EXPECT_EQ(Find("music/MÖWENF~1").shortPath, "E:\\MUSIC\\M\x99WENF~1\\");
  EXPECT_EQ(Find("Music/Möwenflug").longPath, "Music/Möwenflug");
  EXPECT_EQ(Find("MUSIC/vol.1").shortPath, "E:\\MUSIC\\VOL.1\\");
  EXPECT_EQ(Find("Music/ROCK").shortPath, "E:\\MUSIC\\rock\\");  // a listing shows it in lower case
  FatImage fat;
  RawDirectory d;
  std::string error;
  ASSERT_TRUE(OpenFatImage(image, &fat, &error)) << error;
  // Called directly, since Find would record the expected failure as a test failure.
  EXPECT_FALSE(FindDirectory(fat, "Music/Zephyr", &d, &error));
}

TEST_P(FatReader, CollectsTheTreeChildrenFirstInListingOrder) {
  Build({{TreeStep::MakeDir, "B", {}},
         {TreeStep::MakeDir, "A", {}},
         {TreeStep::MakeDir, "B/Inner", {}},
         {TreeStep::MakeDir, ".hidden", {}},
         {TreeStep::MakeDir, ".hidden/Below", {}},
         {TreeStep::PutFiles, "A", {"file.txt"}}});
  FatImage fat;
  RawDirectory root;
  std::vector<RawDirectory> list;
  std::string error;
  ASSERT_TRUE(OpenFatImage(image, &fat, &error)) << error;
  ASSERT_TRUE(ReadRootDirectory(fat, &root, &error)) << error;
  ASSERT_TRUE(CollectTree(fat, root, true, &list, &error)) << error;
  std::vector<std::string> paths;
  for (const RawDirectory& d : list) paths.push_back(d.shortPath);
  // B stands before A because it was created first: siblings keep their order on disk, and each
  // directory follows its own children. With true, .hidden is left out together with what lies
  // below it.
  EXPECT_EQ(paths, (std::vector<std::string>{"E:\\B\\INNER\\", "E:\\B\\", "E:\\A\\", "E:\\"}));
  ASSERT_TRUE(CollectTree(fat, root, false, &list, &error)) << error;
  // All six now: the root, B, B/Inner, A, .hidden and .hidden/Below. The list is reused, so the
  // count also shows that the earlier four were dropped.
  EXPECT_EQ(list.size(), 6u);
  // The root comes last. On FAT16 it is one fixed area outside the clusters; on FAT32 it is a
  // cluster chain with one range per cluster.
  EXPECT_EQ(list.back().ranges.size(), GetParam().fatBits == 16 ? 1u : root.clusters.size());
}

// The short name TWENTY~1 has a digit in its numeric tail, and still the rule must not hold for
// Letters. In Digits one name that begins with digits is enough, though it is not the first file.
TEST_P(FatReader, SeesTheDigitRuleInShortNamesOnly) {
  Build({{TreeStep::MakeDir, "Digits", {}},
         {TreeStep::PutFiles, "Digits", {"Intro.mp3", "02 Second.mp3"}},
         {TreeStep::MakeDir, "Letters", {}},
         {TreeStep::PutFiles, "Letters", {"Twenty tracks and more to come here.mp3"}}});
  EXPECT_TRUE(DigitRuleHolds(Find("Digits")));
  EXPECT_FALSE(DigitRuleHolds(Find("Letters")));
}

// The patches reach every place they name: a FAT entry in every copy of the FAT, seen by the
// FAT read afterwards; the bytes of a directory across its cluster boundary; a boot sector
// field in sector 0 and in the backup of a FAT32 boot sector; a short entry renamed with its
// long name kept.
TEST_P(FatReader, PatchesReachEveryPlaceTheyName) {
  Build({{TreeStep::MakeDir, "Album", {}}, {TreeStep::PutFiles, "Album", kAscending}});
  std::vector<std::string> names;
  // Eighty one-entry names on top of the dots and kAscending make at least 93 entries, or 2976
  // bytes, more than one cluster of up to 2048 bytes. The cluster boundary check below needs a
  // second cluster.
  for (int i = 10; i < 90; ++i) names.push_back("F" + std::to_string(i) + ".TXT");
  PutEmptyFiles(image, "Album", names);
  const FatImage v = MustOpenFatImage(image);
  const FatGeometry& g = v.geometry;
  const uint32_t width = g.isFat32 ? 4 : 2;

  // The highest cluster number is the least likely to be in use on a nearly empty volume; the
  // assertion makes sure of it before the entry is overwritten.
  const uint32_t free = g.lastCluster;
  ASSERT_EQ(v.fat[free], 0u);
  ASSERT_TRUE(SetFatEntry(v, free, 0x0ABC));
  EXPECT_EQ(v.fat[free], 0x0ABCu);
  EXPECT_EQ(RawFatEntry(v, free), 0x0ABCu);
  for (uint32_t copy = 0; copy < g.numberOfFats; ++copy) {
    // Byte offset of the entry within one copy of the FAT. With 1 reserved sector, 250 sectors per
    // FAT and 512-byte sectors, copy 1 begins at (1 + 250) * 512 = 128512, and 16-bit entry 14867
    // lies 29734 bytes further, at 158246. The 64-bit casts keep the products from wrapping.
    const uint64_t at =
        (uint64_t{g.reservedSectors} + uint64_t{copy} * g.fatSize) * g.bytesPerSector +
        uint64_t{free} * width;
    const std::vector<uint8_t> entry = ImageBytes(v, at, width);
    EXPECT_EQ(width == 4 ? ondisk::Get32(entry.data()) : ondisk::Get16(entry.data()), 0x0ABCu)
        << "FAT copy " << copy;
  }

  RawDirectory album = Find("Album");
  ASSERT_GE(album.clusters.size(), 2u);
  std::vector<uint8_t> bytes(64);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(0xA0 + i);
  // Starts 32 bytes before the end of the first cluster, so half of the 64 bytes fall in its last
  // entry and half in the first entry of the next. Each half is checked through its own range, as
  // the clusters of a chain need not be neighbours on disk.
  ASSERT_TRUE(WriteDirectoryBytes(v, album, g.bytesPerCluster - 32, bytes));
  EXPECT_EQ(ImageBytes(v, album.ranges[0].offset + g.bytesPerCluster - 32, 32),
            std::vector<uint8_t>(bytes.begin(), bytes.begin() + 32));
  EXPECT_EQ(ImageBytes(v, album.ranges[1].offset, 32),
            std::vector<uint8_t>(bytes.begin() + 32, bytes.end()));

  // Sector 6 is read before the patch, so that on FAT16 it can be shown to be untouched.
  const std::vector<uint8_t> backupBefore = ImageBytes(v, 6 * 512, 512);
  // Offset 3 is the OEM name, eight bytes that have no part in the layout, so the volume still
  // reads the same afterwards.
  ASSERT_TRUE(PatchBootSector(v, 3, {'O', 'R', 'V', 'E', 'L', 'T', 'S', 'T'}));
  EXPECT_EQ(ImageBytes(v, 3, 8), (std::vector<uint8_t>{'O', 'R', 'V', 'E', 'L', 'T', 'S', 'T'}));
  if (g.isFat32) {
    EXPECT_EQ(ondisk::Get16(v.bootSector.data() + ondisk::kBackupBootSectorOffset), 6u);
    EXPECT_EQ(ImageBytes(v, 6 * 512 + 3, 8),
              (std::vector<uint8_t>{'O', 'R', 'V', 'E', 'L', 'T', 'S', 'T'}));
  } else {
    EXPECT_EQ(ImageBytes(v, 6 * 512, 512), backupBefore) << "FAT16 has no backup boot sector";
  }

  // Names are given as 11-byte fields, without the dot. The long-name entries carry a checksum of
  // the short name, so they must be updated with it or the long name would no longer belong to the
  // entry.
  ASSERT_TRUE(RenameShortEntry(v, album.firstCluster, "ALPHAS~1MP3", "ALPHAT~1MP3"));
  const std::vector<ListedEntry> listed = ListEntries(Find("Album"));
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed[0].shortName, "ALPHAT~1.MP3");
  EXPECT_EQ(listed[0].longName, "Alpha song.mp3") << "the checksum follows the new name";
}

TEST_P(FatReader, NamesTheSectorsThatChanged) {
  const std::string copy = dir + "/copy.img";
  CopyImage(image, copy);
  std::vector<uint64_t> changed;
  std::string error;
  ASSERT_TRUE(ChangedSectors(image, copy, 512, &changed, &error)) << error;
  EXPECT_TRUE(changed.empty());
  // mkfs.fat begins the boot sector with a jump instruction, so a zero is a real change here. The
  // two patches after it open the copy with this byte already zeroed.
  PatchImage(copy, 0, {0x00});
  // The last byte of sector 100: a comparison that stopped short of the sector's end would miss
  // it.
  PatchImage(copy, 100 * 512 + 511, {0x5A});
  PatchImage(copy, 5000 * 512 + 7, {0x5A});
  ASSERT_TRUE(ChangedSectors(image, copy, 512, &changed, &error)) << error;
  EXPECT_EQ(changed, (std::vector<uint64_t>{0, 100, 5000}));
}

// The kind's name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores only.
INSTANTIATE_TEST_SUITE_P(Kinds, FatReader, ::testing::Values(kFat16, kFat32Cluster512),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

}  // namespace
