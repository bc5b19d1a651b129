// The code pages of the POSIX layer, 437 and 850, against the C library's own converters, and
// the conversions that follow the page chosen: WideToOem, the console text, the listing's names.
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/posix_layer.h"
#include "support/support.h"

namespace {

// The characters of the bytes 0x80 to 0xFF of a code page as iconv converts them.
std::vector<char16_t> IconvHighHalf(const std::string& dir, int page) {
  std::vector<uint8_t> bytes;
  for (int b = 0x80; b <= 0xFF; ++b) bytes.push_back(static_cast<uint8_t>(b));
  WriteBytes(dir + "/high", bytes);
  std::string output;
  const int status = RunCommand("iconv -f CP" + std::to_string(page) + " -t UTF-16LE " +
                                    ShellQuote(dir + "/high") + " >" + ShellQuote(dir + "/wide"),
                                &output);
  EXPECT_EQ(status, 0) << output;
  const std::vector<uint8_t> wide = ReadBytes(dir + "/wide");
  std::vector<char16_t> out;
  for (size_t i = 0; i + 1 < wide.size(); i += 2)
    out.push_back(static_cast<char16_t>(wide[i] | (wide[i + 1] << 8)));
  return out;
}

class CodePageTables : public VolumeTest, public ::testing::WithParamInterface<int> {
 protected:
  void TearDown() override {
    SetCodePage(437);
    VolumeTest::TearDown();
  }
};

TEST_P(CodePageTables, EveryByteAsTheCLibraryReadsItAndBack) {
  const int page = GetParam();
  const std::vector<char16_t> expected = IconvHighHalf(dir, page);
  ASSERT_EQ(expected.size(), 128u);
  ASSERT_TRUE(SetCodePage(page));
  EXPECT_EQ(CodePage(), page);
  for (int b = 0; b < 256; ++b) {
    const auto byte = static_cast<uint8_t>(b);
    const char16_t character =
        b < 0x80 ? static_cast<char16_t>(b) : expected[static_cast<size_t>(b - 0x80)];
    EXPECT_EQ(OemToUnicode(byte), character) << "byte " << b;
    uint8_t back = 0;
    EXPECT_TRUE(UnicodeToOem(character, &back)) << "byte " << b;
    EXPECT_EQ(back, byte) << "byte " << b;
    // WideToOem encodes with the page, and the console decodes with it.
    if (b == 0) continue;  // the NUL ends the text
    const char16_t text[] = {character, 0};
    char oem[2];
    ASSERT_EQ(WideToOem(text, oem, 2), 2) << "byte " << b;
    EXPECT_EQ(static_cast<uint8_t>(oem[0]), byte);
    EXPECT_EQ(OemToUtf8(oem, 1), WideToUtf8(text)) << "byte " << b;
  }
}

INSTANTIATE_TEST_SUITE_P(Pages, CodePageTables, ::testing::Values(437, 850),
                         [](const ::testing::TestParamInfo<int>& page) {
                           return "Cp" + std::to_string(page.param);
                         });

// The characters that set the two pages apart: each page writes only its own.
TEST(CodePageChoice, EachPageHoldsItsOwnCharacters) {
  const struct {
    char16_t character;
    int in437;  // the byte in code page 437, or -1
    int in850;
  } cases[] = {
      {u'Ø', -1, 0x9D}, {u'Ï', -1, 0xD8},   {u'¥', 0x9D, 0xBE},
      {u'╪', 0xD8, -1}, {u'Ä', 0x8E, 0x8E}, {u'€', -1, -1},
  };
  for (const auto& c : cases) {
    for (int page : {437, 850}) {
      ASSERT_TRUE(SetCodePage(page));
      const int want = page == 437 ? c.in437 : c.in850;
      uint8_t byte = 0;
      EXPECT_EQ(UnicodeToOem(c.character, &byte), want >= 0) << page << " " << int{c.character};
      if (want >= 0) {
        EXPECT_EQ(byte, want) << page;
      }
    }
  }
  EXPECT_FALSE(SetCodePage(1252));
  EXPECT_EQ(CodePage(), 850) << "a refused page changes nothing";
  ASSERT_TRUE(SetCodePage(437));
}

// The listing stand-in decodes short names with the page chosen.
TEST_F(VolumeTest, ListingDecodesShortNamesWithThePageChosen) {
  const std::string image = dir + "/volume.img";
  MakeVolume(image, 16, 20000);
  std::string output;
  ASSERT_EQ(Mtools(image, "mmd", "'::/NAÏVE'", &output), 0) << output;
  RegisterVolume(u'E', image);
  for (const auto& [page, name] : {std::pair<int, std::u16string>{437, u"NA╪VE"},
                                   std::pair<int, std::u16string>{850, u"NAÏVE"}}) {
    ASSERT_TRUE(SetCodePage(page));
    FindRecord record;
    const FindHandle find = FindFirstEntry(u"E:\\*", &record);
    ASSERT_NE(find, kInvalidFind) << LastErrorCode();
    EXPECT_EQ(std::u16string(record.longName), name) << page;
    FindEnd(find);
  }
  SetCodePage(437);
}

}  // namespace
