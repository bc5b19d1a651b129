// The ordering when its working storage cannot be had: each allocation in turn is made to
// fail, and the ordering must then give false, print nothing and leave the image exactly as it
// was.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "linux/report/name_order.h"
#include "platform/platform.h"
#include "platform/posix/faults.h"
#include "sorter.h"
#include "support/support.h"

namespace {

std::vector<uint8_t> Entry(const char* field, uint8_t attribute, uint8_t tag) {
  std::vector<uint8_t> e(kEntrySize, 0);
  memset(e.data(), ' ', kEntryNameFieldLength);
  memcpy(e.data(), field, strlen(field));
  e[kEntryAttributeOffset] = attribute;
  e[28] = tag;
  return e;
}

// A subdirectory out of order, with long-name runs, a deleted entry and a kept 0x05 entry.
std::vector<uint8_t> UnorderedImage() {
  std::vector<uint8_t> image;
  auto add = [&](const std::vector<uint8_t>& e) { image.insert(image.end(), e.begin(), e.end()); };
  add(Entry(".", kAttributeDirectory, 1));
  add(Entry("..", kAttributeDirectory, 2));
  add(Entry("ZULU    MP3", 0x20, 3));
  add(Entry("\x01LONG", kAttributeLongName, 4));
  add(Entry("ECHO    MP3", 0x20, 5));
  add(Entry("\xE5OLD    MP3", 0x20, 6));
  add(Entry("\x05KANJI  MP3", 0x20, 7));
  add(Entry("ALPHA   MP3", 0x20, 8));
  image.resize(16 * kEntrySize, 0);
  return image;
}

// The largest directory, 65,536 entries, with its short entries in descending order: the most
// working storage that the ordering asks for.
std::vector<uint8_t> LargeUnorderedImage() {
  std::vector<uint8_t> image;
  for (uint32_t i = 65536; i > 0; --i) {
    char name[12];
    snprintf(name, sizeof name, "N%07uTXT", static_cast<unsigned>(i));
    std::vector<uint8_t> e = Entry(name, 0x20, static_cast<uint8_t>(i));
    image.insert(image.end(), e.begin(), e.end());
  }
  return image;
}

// A root directory of files whose long names take 20 long-name entries each (255 characters),
// in descending order: keys longer than the ordering's first guess, so that its block of keys
// grows while the keys are made.
std::vector<uint8_t> LongNamesImage() {
  static const unsigned kCharOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  std::vector<uint8_t> image;
  for (int file = 40; file > 0; --file) {
    char field[12];
    snprintf(field, sizeof field, "LONG~%03dTXT", file);
    std::u16string name(255, u'a' + static_cast<char16_t>(file % 26));
    name[0] = u'0' + static_cast<char16_t>(file / 10);
    name[1] = u'0' + static_cast<char16_t>(file % 10);
    uint8_t sum = 0;
    for (int i = 0; i < 11; ++i)
      sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + static_cast<uint8_t>(field[i]));
    for (int piece = 20; piece >= 1; --piece) {
      std::vector<uint8_t> e(kEntrySize, 0);
      e[0] = static_cast<uint8_t>(piece | (piece == 20 ? 0x40 : 0));
      e[kEntryAttributeOffset] = kAttributeLongName;
      e[13] = sum;
      for (int k = 0; k < 13; ++k) {
        const size_t at = static_cast<size_t>(piece - 1) * 13 + static_cast<size_t>(k);
        const char16_t c = at < name.size() ? name[at] : at == name.size() ? 0 : 0xFFFF;
        e[kCharOffsets[k]] = static_cast<uint8_t>(c);
        e[kCharOffsets[k] + 1] = static_cast<uint8_t>(c >> 8);
      }
      image.insert(image.end(), e.begin(), e.end());
    }
    std::vector<uint8_t> e = Entry(field, 0x20, static_cast<uint8_t>(file));
    image.insert(image.end(), e.begin(), e.end());
  }
  image.resize(image.size() + 4 * kEntrySize, 0);
  return image;
}

// Each image in each order: the order of short names, and the Linux program's order of names.
class EntryOrderFaults : public ::testing::TestWithParam<NameOrderChoice> {
 protected:
  void SetUp() override {
    ResetFaults();
    const char* problem = nullptr;
    ASSERT_TRUE(UseOrder(GetParam(), &problem)) << problem;
  }
  void TearDown() override {
    ResetFaults();
    entryOrder = {nullptr, nullptr, nullptr};
  }
};

TEST_P(EntryOrderFaults, EachFailedAllocationLeavesTheImageAsItWas) {
  for (const std::vector<uint8_t>& before :
       {UnorderedImage(), LargeUnorderedImage(), LongNamesImage()}) {
    SCOPED_TRACE(std::to_string(before.size() / kEntrySize) + " entries");
    ResetFaults();
    std::vector<uint8_t> ordered = before;
    ASSERT_TRUE(SortEntries(ordered.data(), static_cast<uint32_t>(ordered.size())));
    ASSERT_FALSE(ordered == before);
    const uint32_t allocations = CallCount(LayerCall::Allocate);
    ASSERT_GE(allocations, 1u);

    for (uint32_t nth = 1; nth <= allocations; ++nth) {
      ResetFaults();
      FailCalls(LayerCall::Allocate, nth, kErrorNotEnoughMemory);
      std::vector<uint8_t> image = before;
      StartCapture();
      EXPECT_FALSE(SortEntries(image.data(), static_cast<uint32_t>(image.size())))
          << "allocation " << nth;
      EXPECT_EQ(StopCapture(), "") << "allocation " << nth;
      EXPECT_TRUE(image == before) << "allocation " << nth << " failed";
    }

    // With every allocation granted, the result is the ordered image again.
    ResetFaults();
    std::vector<uint8_t> image = before;
    EXPECT_TRUE(SortEntries(image.data(), static_cast<uint32_t>(image.size())));
    EXPECT_TRUE(image == ordered);
  }
}

INSTANTIATE_TEST_SUITE_P(Orders, EntryOrderFaults,
                         ::testing::Values(NameOrderChoice::ShortNames, NameOrderChoice::Names),
                         [](const ::testing::TestParamInfo<NameOrderChoice>& caseInfo) {
                           return std::string(
                               caseInfo.param == NameOrderChoice::Names ? "Names" : "ShortNames");
                         });

}  // namespace
