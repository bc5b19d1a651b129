// The CRC-32 of the GPT and the journal.
#include "ondisk/crc32.h"

#include <gtest/gtest.h>

namespace {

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

}  // namespace
