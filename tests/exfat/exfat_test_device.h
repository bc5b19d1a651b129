// An exFAT image file opened as the library's device, with a gate that counts transfers and can
// fail a chosen one, for the exFAT tests.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "exfat/device.h"
#include "support/support.h"

// Counts the transfers that pass the gate; fails transfer number failAt (from 1), 0 for none.
struct TransferCounter {
  uint32_t reads = 0;
  uint32_t writes = 0;
  uint32_t failAt = 0;
  std::vector<uint64_t> writeOffsets;
};

inline bool CountingGate(void* context, bool write, uint64_t offset, size_t, std::string* problem) {
  auto* counter = static_cast<TransferCounter*>(context);
  const uint32_t number = counter->reads + counter->writes + 1;
  if (number == counter->failAt) {
    *problem = "the test fails transfer " + std::to_string(number);
    counter->failAt = 0;
    return false;
  }
  ++(write ? counter->writes : counter->reads);
  if (write) counter->writeOffsets.push_back(offset);
  return true;
}

// An image file open for reading and writing, as the library's device: each transfer passes
// the counting gate, then goes to the file by pread or pwrite.
struct OpenImage {
  int fd = -1;
  ExfatDevice device;
  TransferCounter counter;

  explicit OpenImage(const std::string& path, uint64_t size = 0) {
    fd = open(path.c_str(), O_RDWR);
    device.size = size ? size : static_cast<uint64_t>(lseek(fd, 0, SEEK_END));
    device.read = Read;
    device.write = Write;
    device.context = this;
  }
  ~OpenImage() {
    if (fd >= 0) close(fd);
  }
  OpenImage(const OpenImage&) = delete;
  OpenImage& operator=(const OpenImage&) = delete;

  static bool Read(void* context, uint64_t offset, uint8_t* buffer, size_t bytes,
                   std::string* problem) {
    auto* image = static_cast<OpenImage*>(context);
    if (!CountingGate(&image->counter, false, offset, bytes, problem)) return false;
    if (pread(image->fd, buffer, bytes, static_cast<off_t>(offset)) == static_cast<ssize_t>(bytes))
      return true;
    *problem = ExfatTransferProblem(false, offset, bytes, "the image ended");
    return false;
  }
  static bool Write(void* context, uint64_t offset, const uint8_t* buffer, size_t bytes,
                    std::string* problem) {
    auto* image = static_cast<OpenImage*>(context);
    if (!CountingGate(&image->counter, true, offset, bytes, problem)) return false;
    if (pwrite(image->fd, buffer, bytes, static_cast<off_t>(offset)) == static_cast<ssize_t>(bytes))
      return true;
    *problem = ExfatTransferProblem(true, offset, bytes, "the image took less");
    return false;
  }
};
