// zlib's CRC-32 is this one (the reflected polynomial 0xEDB88320, all ones in and out), and its
// running value continues across pieces as Crc32Update does.
#include "ondisk/crc32.h"

#include <zlib.h>

uint32_t Crc32Update(uint32_t crc, const uint8_t* bytes, size_t size) {
  return static_cast<uint32_t>(crc32_z(crc, bytes, size));
}

uint32_t Crc32(const uint8_t* bytes, size_t size) { return Crc32Update(0, bytes, size); }
