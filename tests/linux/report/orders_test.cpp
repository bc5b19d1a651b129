// The random order's generator and shuffle: the published SplitMix64 numbers, so that a seed
// gives the same order on every machine, and the shuffle of a directory image, which keeps every
// entry and makes no file more likely than another to come first.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "linux/report/name_order.h"
#include "linux/report/shuffle.h"
#include "sorter.h"

namespace {

// A directory image of files with the given 8.3 name fields, attribute "archive", and free
// entries behind them.
std::vector<uint8_t> FilesImage(const std::vector<std::string>& names) {
  std::vector<uint8_t> image;
  for (const std::string& name : names) {
    uint8_t entry[kEntrySize] = {};
    memcpy(entry, name.data(), 11);
    entry[11] = 0x20;
    image.insert(image.end(), entry, entry + kEntrySize);
  }
  image.resize(image.size() + 4 * kEntrySize, 0);
  return image;
}

// The first letters of the names of an image's entries, in their order.
std::string Letters(const std::vector<uint8_t>& image, size_t count) {
  std::string letters;
  for (size_t i = 0; i < count; ++i) letters += static_cast<char>(image[i * kEntrySize]);
  return letters;
}

// The image ordered at random with seed.
std::vector<uint8_t> Shuffled(const std::vector<uint8_t>& image, uint64_t seed) {
  OrderOptions options;
  options.seeded = true;
  options.seed = seed;
  std::string problem;
  EXPECT_TRUE(UseOrderWith(NameOrderChoice::Random, options, &problem)) << problem;
  std::vector<uint8_t> ordered = image;
  EXPECT_TRUE(SortEntries(ordered.data(), static_cast<uint32_t>(ordered.size())));
  return ordered;
}

class RandomOrder : public ::testing::Test {
 protected:
  void TearDown() override { entryOrder = {nullptr, nullptr, nullptr}; }
};

TEST(Generator, GivesThePublishedSplitMix64Numbers) {
  // The reference implementation's numbers for the states 0 and 1234567.
  uint64_t state = 0;
  EXPECT_EQ(NextRandom(&state), 0xE220A8397B1DCDAFu);
  EXPECT_EQ(NextRandom(&state), 0x6E789E6AA1B965F4u);
  EXPECT_EQ(NextRandom(&state), 0x06C45D188009454Fu);
  state = 1234567;
  EXPECT_EQ(NextRandom(&state), 6457827717110365317u);
  EXPECT_EQ(NextRandom(&state), 3203168211198807973u);
}

TEST(Generator, DrawsBelowTheBoundAndReachesEveryValue) {
  uint64_t state = 42;
  for (const uint64_t bound : {uint64_t{1}, uint64_t{3}, uint64_t{7}, (uint64_t{1} << 63) + 1}) {
    std::map<uint64_t, int> seen;
    for (int i = 0; i < 600; ++i) {
      const uint64_t r = RandomBelow(&state, bound);
      ASSERT_LT(r, bound);
      ++seen[r];
    }
    if (bound <= 7) {
      EXPECT_EQ(seen.size(), bound) << "bound " << bound;
    }
  }
}

TEST_F(RandomOrder, EachOfFourFilesComesFirstAboutAQuarterOfTheTime) {
  const std::vector<uint8_t> image =
      FilesImage({"ALPHA   MP3", "BRAVO   MP3", "CHARLIE MP3", "DELTA   MP3"});
  std::map<char, int> first;
  std::map<std::string, int> orders;
  constexpr int kSeeds = 400;
  for (uint64_t seed = 0; seed < kSeeds; ++seed) {
    const std::vector<uint8_t> ordered = Shuffled(image, seed);
    const std::string letters = Letters(ordered, 4);
    ++first[letters[0]];
    ++orders[letters];
    EXPECT_TRUE(Shuffled(image, seed) == ordered) << "seed " << seed << " gave two orders";
  }
  // 100 each is expected, with a standard deviation of about 8.7.
  for (const char letter : {'A', 'B', 'C', 'D'}) {
    EXPECT_GE(first[letter], 60) << letter;
    EXPECT_LE(first[letter], 140) << letter;
  }
  // Every one of the 24 orders is drawn (each about 17 times).
  EXPECT_EQ(orders.size(), 24u);
  for (const auto& [letters, count] : orders) {
    std::string sorted = letters;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, "ABCD") << "an entry was lost or doubled";
  }
}

TEST_F(RandomOrder, TheOrderDependsOnTheNamesNotOnTheirPlaceOnDisk) {
  // Two copies of one folder, copied in two orders, shuffle alike: a second run with the seed
  // finds the folder in order.
  const std::vector<uint8_t> one = FilesImage(
      {"A       MP3", "B       MP3", "C       MP3", "D       MP3", "E       MP3", "F       MP3"});
  const std::vector<uint8_t> other = FilesImage(
      {"E       MP3", "C       MP3", "A       MP3", "F       MP3", "B       MP3", "D       MP3"});
  for (uint64_t seed : {1u, 2u, 99u}) {
    const std::vector<uint8_t> ordered = Shuffled(one, seed);
    EXPECT_TRUE(Shuffled(other, seed) == ordered) << "seed " << seed;
    EXPECT_TRUE(Shuffled(ordered, seed) == ordered) << "seed " << seed;
  }
  EXPECT_FALSE(Shuffled(one, 1) == Shuffled(one, 2));
}

}  // namespace
