// liblzma's CRC-64 is this one (the CRC-64 of the .xz format: ECMA-182, reflected, all ones in
// and out).
#include "ondisk/crc64.h"

#include <lzma.h>

uint64_t Crc64(const uint8_t* bytes, size_t size) { return lzma_crc64(bytes, size, 0); }
