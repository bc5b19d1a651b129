// The exFAT library's path to the volume: whole transfers at byte offsets of an open file
// descriptor (an image file or a block device), through pread and pwrite.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Called before every transfer with its direction, its offset from the volume's start and its
// size; false makes the transfer fail, with *problem, before the device is touched. A program
// puts its guard or journal here, a test its faults.
using ExfatTransferGate = bool (*)(void* context, bool write, uint64_t offset, size_t bytes,
                                   std::string* problem);

// An open volume. The descriptor belongs to the caller, who opens and closes it.
struct ExfatDevice {
  int fd = -1;
  uint64_t base = 0;  // bytes: where the volume begins on fd (a partition's offset)
  uint64_t size = 0;  // bytes: the device from base on
  ExfatTransferGate gate = nullptr;
  void* gateContext = nullptr;
};

// Reads bytes bytes at offset (from base) into buffer. A transfer that ends short, or that runs
// past size, fails: false with *problem, and the buffer's contents are of no use.
bool ExfatRead(const ExfatDevice& device, uint64_t offset, uint8_t* buffer, size_t bytes,
               std::string* problem);
// Writes bytes bytes from buffer at offset (from base); a short write fails as a read does.
bool ExfatWrite(const ExfatDevice& device, uint64_t offset, const uint8_t* buffer, size_t bytes,
                std::string* problem);
