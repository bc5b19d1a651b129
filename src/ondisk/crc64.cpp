#include "ondisk/crc64.h"

uint64_t Crc64(const uint8_t* bytes, size_t size) {
  static uint64_t table[256];
  static bool made = false;
  if (!made) {
    for (uint64_t n = 0; n < 256; ++n) {
      uint64_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xC96C5795D7870F42ull ^ (c >> 1) : c >> 1;
      table[n] = c;
    }
    made = true;
  }
  uint64_t crc = ~uint64_t{0};
  for (size_t i = 0; i < size; ++i) crc = table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}
