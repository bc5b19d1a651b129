// The CRC-32 (the reflected polynomial 0xEDB88320) that GPT headers and entry arrays carry, and
// that the journal puts behind its header and each record.
#pragma once

#include <cstddef>
#include <cstdint>

uint32_t Crc32(const uint8_t* bytes, size_t size);
// The CRC-32 of bytes that follow those whose CRC-32 is crc (0 for none), so that a long run of
// bytes can be checked in pieces: Crc32Update(Crc32(a), b) is the CRC-32 of a and b together.
uint32_t Crc32Update(uint32_t crc, const uint8_t* bytes, size_t size);
