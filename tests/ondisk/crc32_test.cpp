// The CRC-32 of the GPT and the journal.
#include "ondisk/crc32.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

// The CRC-32 of the reflected polynomial 0xEDB88320, all ones in and out, bit by bit: what the
// GPT and the journals of earlier versions carry.
uint32_t BitwiseCrc32(const uint8_t* bytes, size_t size) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) {
    crc ^= bytes[i];
    for (int k = 0; k < 8; ++k) crc = (crc & 1) != 0 ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
  }
  return crc ^ 0xFFFFFFFFu;
}

// The CRC-32 of the records, checked in pieces: the known answer for "123456789", whole and split
// at every point, and an empty piece changes nothing.
TEST(JournalCrc, Crc32UpdateContinuesACrcInPieces) {
  const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(Crc32(digits, sizeof digits), 0xCBF43926u);
  EXPECT_EQ(Crc32Update(0, digits, sizeof digits), 0xCBF43926u);
  for (size_t split = 0; split <= sizeof digits; ++split)
    EXPECT_EQ(Crc32Update(Crc32(digits, split), digits + split, sizeof digits - split), 0xCBF43926u)
        << "split after " << split << " bytes";
  EXPECT_EQ(Crc32Update(Crc32Update(Crc32(digits, 4), digits + 4, 0), digits + 4, 5), 0xCBF43926u);
  EXPECT_EQ(Crc32(digits, 0), 0u);
}

// On random buffers of many lengths and alignments, whole and continued in two pieces, the
// library's CRC-32 is the bitwise one.
TEST(JournalCrc, Crc32IsTheBitwiseOneOnRandomBuffers) {
  std::mt19937 random(32);
  std::vector<uint8_t> bytes(70000);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  for (size_t size : {size_t{1}, size_t{3}, size_t{16}, size_t{92}, size_t{4100}, size_t{65537}})
    for (size_t start = 0; start < 8; ++start) {
      const uint8_t* at = bytes.data() + start;
      ASSERT_EQ(Crc32(at, size), BitwiseCrc32(at, size)) << size << " bytes from " << start;
      const size_t half = size / 2;
      ASSERT_EQ(Crc32Update(Crc32(at, half), at + half, size - half), BitwiseCrc32(at, size))
          << size << " bytes from " << start << ", in two pieces";
    }
}

}  // namespace
