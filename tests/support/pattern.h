// Known bytes for the tests that write and read back: each seed gives other bytes, and no two
// neighbouring sectors of one pattern are alike. Portable: the Windows test program uses it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

inline std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 8));
  return bytes;
}
