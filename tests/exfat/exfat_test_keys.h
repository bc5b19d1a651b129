// Name orders for the exFAT tests, standing in for the program's collation: the names' code
// units, and an order of the tests' own that reads runs of digits by their value.
#pragma once

#include <cstdint>
#include <string>

#include "support/exfat_image.h"

// Keys in the order of the names' UTF-16 code units.
inline uint32_t CodeUnitKey(const char16_t* name, uint32_t length, uint8_t* key,
                            uint32_t capacity) {
  const uint32_t needed = 2 * length;
  if (needed > capacity) return needed;
  for (uint32_t i = 0; i < length; ++i) {
    key[2 * i] = static_cast<uint8_t>(name[i] >> 8);
    key[2 * i + 1] = static_cast<uint8_t>(name[i]);
  }
  return needed;
}

// Keys in which a run of digits compares by its value (and before any letter), "07" as "7",
// and letters without regard to ASCII case.
inline uint32_t NumericKey(const char16_t* name, uint32_t length, uint8_t* key, uint32_t capacity) {
  std::string bytes;
  for (uint32_t i = 0; i < length;) {
    if (name[i] >= u'0' && name[i] <= u'9') {
      uint32_t end = i;
      while (end < length && name[end] >= u'0' && name[end] <= u'9') ++end;
      uint32_t start = i;
      while (start + 1 < end && name[start] == u'0') ++start;
      bytes += '\x01';
      bytes += static_cast<char>(end - start);  // fewer digits, smaller value
      for (uint32_t d = start; d < end; ++d) bytes += static_cast<char>(name[d]);
      i = end;
      continue;
    }
    char16_t unit = name[i];
    if (unit >= u'a' && unit <= u'z') unit = static_cast<char16_t>(unit - 32);
    bytes += '\x02';
    bytes += static_cast<char>(unit >> 8);
    bytes += static_cast<char>(unit & 0xFF);
    ++i;
  }
  if (bytes.size() > capacity) return static_cast<uint32_t>(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) key[i] = static_cast<uint8_t>(bytes[i]);
  return static_cast<uint32_t>(bytes.size());
}
