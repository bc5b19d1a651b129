// The file-system interface over volumes of the same tree in FAT16, FAT32 (mkfs.fat and mtools)
// and exFAT (the tests' own exFAT writer): the walk gives the same entries in the same order, the
// same DIRECTORY finds the same start directory, a volume not cleanly unmounted is judged alike,
// and the claims of clusters give each directory of a sound volume its clusters alone, whatever
// the file system. What the program prints of them is the end-to-end tests'.
#include "fs/fs.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "exfat/exfat_test_device.h"
#include "fs/claims.h"
#include "fs/tree_walk.h"
#include "linux/modes/judge.h"
#include "linux/modes/start_directory.h"
#include "platform/posix/posix_layer.h"
#include "support/exfat_image.h"
#include "support/support.h"

namespace {

enum class Kind { Fat16, Fat32, Exfat };

struct FsCase {
  const char* name;
  Kind kind;
};

void PrintTo(const FsCase& c, std::ostream* os) { *os << c.name; }

const FsCase kCases[] = {{"Fat16", Kind::Fat16}, {"Fat32", Kind::Fat32}, {"Exfat", Kind::Exfat}};

// The tree of every volume, in this order on disk: Music/ (Album 1/ (b.mp3, a.mp3)), readme.txt.
void MakeFatTree(const std::string& image, const VolumeKind& kind) {
  MakeVolume(image, kind);
  ASSERT_EQ(Mtools(image, "mmd", "::/Music"), 0);
  ASSERT_EQ(Mtools(image, "mmd", ShellQuote("::/Music/Album 1")), 0);
  PutFile(image, "Music/Album 1/b.mp3", "bee");
  PutFile(image, "Music/Album 1/a.mp3", "ay");
  PutFile(image, "readme.txt", "read me");
}

std::vector<uint8_t> ExfatTree() {
  using exfat_image::FileSet;
  exfat_image::Image image = exfat_image::NewImage(9, 0, 400);
  exfat_image::Entries album = FileSet(exfat_image::PutFile(image, u"b.mp3", "bee"));
  const exfat_image::Entries a = FileSet(exfat_image::PutFile(image, u"a.mp3", "ay"));
  album.insert(album.end(), a.begin(), a.end());
  const exfat_image::FileDescription albumDir =
      exfat_image::PutDirectory(image, u"Album 1", 1, true, album);
  const exfat_image::FileDescription music =
      exfat_image::PutDirectory(image, u"Music", 1, false, FileSet(albumDir));
  exfat_image::Entries root = exfat_image::RootSystemEntries(image);
  for (const exfat_image::Entries& set :
       {FileSet(music), FileSet(exfat_image::PutFile(image, u"readme.txt", "read me"))})
    root.insert(root.end(), set.begin(), set.end());
  exfat_image::WriteDirectory(image, image.rootClusters, root);
  return image.bytes;
}

class FsTable : public TempFolderTest, public ::testing::WithParamInterface<FsCase> {
 protected:
  void TearDown() override {
    Close();
    TempFolderTest::TearDown();
  }
  void Close() {
    CloseFs(&volume);
    volume = FsVolume{};
    exfatImage.reset();
    ForgetVolumes();
  }
  // Makes the tree's volume afresh, marked as not cleanly unmounted when dirty, and opens it.
  void Open(bool dirty = false) {
    Close();
    image = dir + "/card.img";
    if (GetParam().kind == Kind::Exfat) {
      std::vector<uint8_t> bytes = ExfatTree();
      if (dirty) bytes[106] |= 0x02;  // VolumeDirty, outside the boot checksum
      WriteBytes(image, bytes);
      exfatImage = std::make_unique<OpenImage>(image);
      std::string problem;
      ASSERT_TRUE(OpenExfatFs(exfatImage->device, "card.img", &volume, &problem)) << problem;
    } else {
      const bool fat32 = GetParam().kind == Kind::Fat32;
      MakeFatTree(image, fat32 ? kFat32 : kFat16);
      if (dirty) {
        std::vector<uint8_t> bytes = ReadBytes(image);
        bytes[fat32 ? 65 : 37] |= 0x01;  // the dirty flag of the boot sector
        WriteBytes(image, bytes);
      }
      RegisterVolume(u'E', image);
      std::string problem;
      ASSERT_TRUE(OpenFatFs(*RegisteredVolume(u'E'), "card.img", &volume, &problem)) << problem;
    }
    std::string problem;
    ASSERT_TRUE(LoadFsRoot(&volume, &problem)) << problem;
  }

  std::string image;
  std::unique_ptr<OpenImage> exfatImage;
  FsVolume volume;
};

std::string Utf8(const std::u16string& text) { return WideToUtf8(text.c_str()); }

// Each directory the walk meets: its path, then its entries, folders marked with a '/'.
std::string Walked(const FsVolume& volume, const std::u16string& path, const FsPlace& start) {
  std::string text;
  std::unordered_set<uint32_t> met;
  for (const uint32_t unit : FsSystemUnits(volume)) met.insert(unit);
  WalkFsTree(volume, path, start, met, [&](const FsWalkedDirectory& directory) {
    text += Utf8(directory.path) + ":";
    for (const FsEntry& entry : directory.entries)
      text += " " + Utf8(entry.name) + (entry.folder ? "/" : "");
    if (directory.state != FsWalkState::Whole) text += " (not whole: " + directory.problem + ")";
    text += "\n";
  });
  return text;
}

TEST_P(FsTable, TheWalkGivesTheSameEntriesInTheirOrderOnDisk) {
  Open();
  EXPECT_EQ(Walked(volume, u"/", FsRootPlace(volume)),
            "/: Music/ readme.txt\n"
            "/Music: Album 1/\n"
            "/Music/Album 1: b.mp3 a.mp3\n");
}

TEST_P(FsTable, TheSameDirectoryFindsTheSameStart) {
  Open();
  struct Row {
    std::vector<std::u16string> components;
    const char* longPath;  // "" when refused
  };
  const Row rows[] = {
      {{}, "/"},
      {{u"Music", u"Album 1"}, "/Music/Album 1"},
      {{u"music", u"ALBUM 1"}, "/Music/Album 1"},  // without regard to case
      {{u"Music", u"Album 2"}, ""},
      {{u"readme.txt"}, ""},  // a file
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.longPath);
    StartDirectory start;
    std::string problem;
    const bool found = FindStartDirectory(&volume, row.components, &start, &problem);
    EXPECT_EQ(found, *row.longPath != '\0') << problem;
    if (!found) {
      EXPECT_FALSE(problem.empty());
      continue;
    }
    EXPECT_EQ(Utf8(start.longPath), row.longPath);
    if (row.components.empty()) continue;
    EXPECT_EQ(Walked(volume, start.longPath, start.place), "/Music/Album 1: b.mp3 a.mp3\n");
  }
}

TEST_P(FsTable, AVolumeNotCleanlyUnmountedIsJudgedAlike) {
  for (const bool dirty : {false, true}) {
    SCOPED_TRACE(dirty ? "dirty" : "clean");
    Open(dirty);
    std::vector<FsFinding> findings;
    std::string problem;
    ASSERT_TRUE(JudgeFs(volume, &findings, &problem)) << problem;
    ASSERT_EQ(findings.size(), dirty ? 1u : 0u);
    const auto quiet = [](const std::string&) {};
    ForceFlags force;
    EXPECT_EQ(CheckBeforeWriting(volume, true, force, quiet, &problem), !dirty);
    if (!dirty) continue;
    EXPECT_EQ(findings[0].words.rfind("card.img was not cleanly unmounted (", 0), 0u)
        << findings[0].words;
    EXPECT_TRUE(findings[0].blocksWriting);
    ASSERT_NE(findings[0].force, nullptr);
    EXPECT_STREQ(findings[0].force, "dirty");
    // A check only warns; --force=dirty passes it, with one line.
    std::vector<std::string> lines;
    const auto note = [&](const std::string& line) { lines.push_back(line); };
    EXPECT_TRUE(CheckBeforeWriting(volume, false, force, note, &problem));
    force.dirty = true;
    EXPECT_TRUE(CheckBeforeWriting(volume, true, force, note, &problem));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("a sorting run refuses it until"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], findings[0].words + "; sorted all the same, as --force=dirty asks");
  }
}

TEST_P(FsTable, TheClaimsOfASoundVolumeGiveEachDirectoryItsClustersAlone) {
  Open();
  FsClaims claims;
  std::string problem;
  ASSERT_TRUE(ClaimFsTree(volume, &claims, &problem)) << problem;
  // The directories, each once: /, /Music/ and /Music/Album 1/; no file of a sound volume claims
  // a directory's cluster, so none stands among the claimants.
  EXPECT_EQ(claims.claimants.size(), 3u);
  EXPECT_EQ(claims.directories.size(), 3u);
  for (const auto& [key, directory] : claims.directories) {
    const std::u16string& path = claims.claimants[directory.claimant];
    SCOPED_TRACE(Utf8(path));
    // Every directory holds a cluster but the FAT16 root region.
    EXPECT_EQ(directory.units.empty(), GetParam().kind == Kind::Fat16 && path == u"/");
    for (const uint32_t unit : directory.units)
      EXPECT_EQ(claims.ofUnit.at(unit), std::vector<uint32_t>{directory.claimant});
  }
  StartDirectory album;
  ASSERT_TRUE(FindStartDirectory(&volume, {u"Music", u"Album 1"}, &album, &problem)) << problem;
  EXPECT_EQ(FsForeignClaim(volume, claims, album.place), "");
  EXPECT_EQ(FsForeignClaim(volume, claims, FsRootPlace(volume)), "");
}

INSTANTIATE_TEST_SUITE_P(FileSystems, FsTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FsCase>& caseInfo) {
                           return std::string(caseInfo.param.name);
                         });

}  // namespace
