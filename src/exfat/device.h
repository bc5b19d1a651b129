// The exFAT library's path to the volume: whole transfers at byte offsets from the volume's
// start, which the program that opened the volume carries out. The library itself makes no
// system call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Transfers bytes bytes at offset (from the volume's start) into or from buffer, all of them;
// false with *problem, the words of ExfatTransferProblem, when the transfer fails.
using ExfatReader = bool (*)(void* context, uint64_t offset, uint8_t* buffer, size_t bytes,
                             std::string* problem);
using ExfatWriter = bool (*)(void* context, uint64_t offset, const uint8_t* buffer, size_t bytes,
                             std::string* problem);

// An open volume: its size and the program's transfers on it, each handed context.
struct ExfatDevice {
  uint64_t size = 0;  // bytes of the volume
  ExfatReader read = nullptr;
  ExfatWriter write = nullptr;  // null: the volume is not written through this device
  void* context = nullptr;
};

// Reads bytes bytes at offset into buffer. A transfer that runs past size fails before the
// device is asked, as does one that the device cannot complete: false with *problem, and the
// buffer's contents are of no use.
bool ExfatRead(const ExfatDevice& device, uint64_t offset, uint8_t* buffer, size_t bytes,
               std::string* problem);
// Writes bytes bytes from buffer at offset; fails as a read does.
bool ExfatWrite(const ExfatDevice& device, uint64_t offset, const uint8_t* buffer, size_t bytes,
                std::string* problem);
// The words of a transfer that failed for why: "cannot read 4096 bytes at byte 8192: " and why.
std::string ExfatTransferProblem(bool write, uint64_t offset, size_t bytes, const std::string& why);
