// The CRC-64 of the ECMA-182 polynomial in its reflected form (0xC96C5795D7870F42, all ones in
// and out), by which the journal tells each sector that its run wrote.
#pragma once

#include <cstddef>
#include <cstdint>

uint64_t Crc64(const uint8_t* bytes, size_t size);
