// The ordering when its working storage cannot be had: each allocation in turn is made to
// fail, and the ordering must then give false, print nothing and leave the image exactly as it
// was.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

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

class EntryOrderFaults : public ::testing::Test {
 protected:
  void SetUp() override { ResetFaults(); }
  void TearDown() override { ResetFaults(); }
};

TEST_F(EntryOrderFaults, EachFailedAllocationLeavesTheImageAsItWas) {
  for (const std::vector<uint8_t>& before : {UnorderedImage(), LargeUnorderedImage()}) {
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

}  // namespace
