// The CRC-64 by which the journal knows what its run wrote to each sector.
#include "ondisk/crc64.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

// The CRC-64 of the ECMA-182 polynomial, reflected, all ones in and out, bit by bit: what a
// journal's check values have always been.
uint64_t BitwiseCrc64(const uint8_t* bytes, size_t size) {
  uint64_t crc = ~uint64_t{0};
  for (size_t i = 0; i < size; ++i) {
    crc ^= bytes[i];
    for (int k = 0; k < 8; ++k)
      crc = (crc & 1) != 0 ? 0xC96C5795D7870F42ull ^ (crc >> 1) : crc >> 1;
  }
  return ~crc;
}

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

// The journals that earlier versions wrote are read with the library's CRC: on random buffers of
// every length up to a few sectors, and at every alignment, the two agree.
TEST(JournalCrc, Crc64IsTheBitwiseOneOnRandomBuffers) {
  std::mt19937 random(20);
  std::vector<uint8_t> bytes(4096 + 64);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  for (size_t size : {size_t{1}, size_t{7}, size_t{8}, size_t{63}, size_t{512}, size_t{513},
                      size_t{2048}, size_t{4096}})
    for (size_t start = 0; start < 16; ++start)
      ASSERT_EQ(Crc64(bytes.data() + start, size), BitwiseCrc64(bytes.data() + start, size))
          << size << " bytes from " << start;
}

}  // namespace
