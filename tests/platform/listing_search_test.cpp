// How the directory listing stand-in finds the components of a pattern: by the whole long name
// or the whole short name, without regard to letter case, at every length a long-name run can
// have; and through a directory whose clusters lie far apart in the FAT.
#include <string>
#include <vector>

#include "platform/platform.h"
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

// The long names of a listing of pattern (UTF-8), or nothing with *code set.
std::vector<std::string> List(const std::string& pattern, uint32_t* code) {
  std::vector<std::string> names;
  std::u16string wide = Wide(pattern);
  FindRecord record;
  FindHandle find = FindFirstEntry(wide.c_str(), &record);
  *code = find == kInvalidFind ? LastErrorCode() : 0;
  if (find == kInvalidFind) return names;
  do {
    names.push_back(WideToUtf8(record.longName));
  } while (FindNextEntry(find, &record));
  FindEnd(find);
  return names;
}

class ListingSearchTest : public VolumeTest, public ::testing::WithParamInterface<VolumeKind> {
 protected:
  void SetUp() override {
    VolumeTest::SetUp();
    image = dir + "/vol.img";
    MakeVolume(image, GetParam().fatBits, GetParam().sizeKiB, "-s 1");
    RegisterVolume(u'E', image);
  }

  std::string image;
};

// Each directory holds one subdirectory named after it, so that a listing through it shows
// that the component named the right one.
TEST_P(ListingSearchTest, AComponentIsAWholeLongOrShortNameInAnyLetterCase) {
  const std::vector<std::string> names = {
      "Exactly13Char",               // one long-name entry without a NUL behind the name
      "Twenty-six characters long",  // two entries, no NUL either
      "Album",
      "Album 1",
      "Album 12",  // each the start of the next
      "MiXeD CaSe Name",
      "ÄÖÜ Straße",
      "Disc Number.Two",
      "DISC.2",
      "lower"};
  std::string arguments;
  for (const std::string& name : names)
    arguments += " " + ShellQuote("::/" + name) + " " + ShellQuote("::/" + name + "/in " + name);
  ASSERT_EQ(Mtools(image, "mmd", arguments), 0);

  // The short names, from the listing of the root.
  FindRecord record;
  FindHandle find = FindFirstEntry(u"E:\\*", &record);
  ASSERT_NE(find, kInvalidFind);
  std::vector<std::pair<std::string, std::string>> listed;  // long, short
  do {
    listed.push_back({WideToUtf8(record.longName), WideToUtf8(record.shortName)});
  } while (FindNextEntry(find, &record));
  FindEnd(find);
  ASSERT_EQ(listed.size(), names.size());

  auto upper = [](std::string s) {
    for (char& c : s)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
  };
  auto lower = [](std::string s) {
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
  };
  for (const auto& [longName, shortName] : listed) {
    std::vector<std::string> ways = {longName, upper(longName), lower(longName)};
    if (!shortName.empty()) ways.insert(ways.end(), {shortName, lower(shortName)});
    for (const std::string& way : ways) {
      uint32_t code = 0;
      const std::vector<std::string> inside = List("E:\\" + way + "\\*", &code);
      EXPECT_EQ(code, 0u) << way;
      EXPECT_EQ(inside, (std::vector<std::string>{".", "..", "in " + longName})) << way;
    }
  }

  for (const char* miss : {"Exactly13Cha", "Exactly13Chars", "Twenty-six characters lon",
                           "Twenty-six characters long!", "Alb", "Album 123", "MiXeD CaSe",
                           "Disc Number", "DISC", "DISC.20", "ÄÖÜ"}) {
    uint32_t code = 0;
    List(std::string("E:\\") + miss + "\\*", &code);
    EXPECT_EQ(code, kErrorPathNotFound) << miss;
  }
}

// The clusters of a directory are moved far apart, so that the links of its chain stand in
// different blocks of the FAT: the listing still holds every entry, and a search finds the
// entry in the last cluster.
TEST_P(ListingSearchTest, ADirectoryWhoseLinksLieFarApartInTheFat) {
  std::string arguments = ShellQuote("::/Spread");
  for (int i = 0; i < 40; ++i)
    arguments += " " + ShellQuote("::/Spread/Folder with a long name " + std::to_string(i));
  arguments += " " + ShellQuote("::/Spread/Last One") + " " + ShellQuote("::/Spread/Last One/X");
  ASSERT_EQ(Mtools(image, "mmd", arguments), 0);
  uint32_t code = 0;
  const std::vector<std::string> before = List("E:\\Spread\\*", &code);
  ASSERT_EQ(code, 0u);

  const FatImage v = MustOpenFatImage(image);
  const uint32_t first = SubdirectoryCluster(v, 0, "SPREAD     ");
  const std::vector<uint32_t> chain = ChainOf(v, first);
  ASSERT_GE(chain.size(), 6u);
  // 4,500 entries apart: more than one 4 KiB block of FAT entries of either kind.
  std::vector<uint32_t> moved = {chain[0]};
  for (size_t i = 1; i < chain.size(); ++i) {
    const uint32_t to = chain[0] + static_cast<uint32_t>(i) * 4500;
    ASSERT_LE(to, v.geometry.lastCluster);
    ASSERT_EQ(RawFatEntry(v, to), 0u);
    WriteCluster(v, to, ReadCluster(v, chain[i]));
    SetFatEntry(v, chain[i], 0);
    moved.push_back(to);
  }
  for (size_t i = 0; i + 1 < moved.size(); ++i) SetFatEntry(v, moved[i], moved[i + 1]);
  SetFatEntry(v, moved.back(), v.geometry.isFat32 ? 0x0FFFFFFF : 0xFFFF);

  EXPECT_EQ(List("E:\\Spread\\*", &code), before);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(List("E:\\Spread\\Last One\\*", &code), (std::vector<std::string>{".", "..", "X"}));
  EXPECT_EQ(code, 0u);
  std::string output;
  EXPECT_EQ(RunCommand("fsck.fat -n " + ShellQuote(image), &output), 0) << output;
}

INSTANTIATE_TEST_SUITE_P(Kinds, ListingSearchTest, ::testing::ValuesIn(kVolumeKinds),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

}  // namespace
