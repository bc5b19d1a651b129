// The CRC-64 by which the journal knows what its run wrote to each sector.
#include "ondisk/crc64.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The known answer for "123456789", and sectors that differ in one bit anywhere differ in their
// CRC-64.
TEST(JournalCrc, Crc64TellsSectorsApart) {
  const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(Crc64(digits, sizeof digits), 0x995DC9BBDF1939FAull);
  EXPECT_EQ(Crc64(digits, 0), 0u);
  std::vector<uint8_t> sector(512, 0);
  const uint64_t zeros = Crc64(sector.data(), sector.size());
  for (size_t at : {size_t{0}, size_t{31}, size_t{511}}) {
    sector[at] = 0x01;
    EXPECT_NE(Crc64(sector.data(), sector.size()), zeros) << "bit 0 of byte " << at;
    sector[at] = 0;
  }
}

}  // namespace
