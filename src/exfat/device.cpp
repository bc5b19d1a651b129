// Transfers on the volume with pread and pwrite: interrupted calls are retried, partial ones go
// on where they stopped, and a transfer that the device cannot complete fails.
#include "exfat/device.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Compares bytes with the room left behind offset instead of adding the two, since a sum of two
// large unsigned values could wrap and pass. With a size of 1000 and offset 900, 200 bytes fail
// because only 100 remain; zero bytes at offset 1000 pass.
bool InRange(const ExfatDevice& device, uint64_t offset, size_t bytes, std::string* problem) {
  if (offset <= device.size && bytes <= device.size - offset) return true;
  *problem = "the volume ends before byte " + std::to_string(offset + bytes);
  return false;
}

std::string Where(uint64_t offset, size_t bytes) {
  return std::to_string(bytes) + " bytes at byte " + std::to_string(offset);
}

}  // namespace

bool ExfatRead(const ExfatDevice& device, uint64_t offset, uint8_t* buffer, size_t bytes,
               std::string* problem) {
  if (!InRange(device, offset, bytes, problem)) return false;
  // Asked once per call, after the range check, with the whole range and the offset as the caller
  // gave it, without base.
  if (device.gate && !device.gate(device.gateContext, false, offset, bytes, problem)) return false;
  size_t done = 0;
  while (done < bytes) {
    // Buffer and file position both advance by done, so a partial read resumes at the first byte
    // still lacking.
    const ssize_t got = pread(device.fd, buffer + done, bytes - done,
                              static_cast<off_t>(device.base + offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *problem = "cannot read " + Where(offset, bytes) + ": " + strerror(errno);
      return false;
    }
    // A zero return is the end of the file or device; without this exit done would stop growing
    // and the loop would never finish.
    if (got == 0) {
      *problem = "cannot read " + Where(offset, bytes) + ": the device ended";
      return false;
    }
    done += static_cast<size_t>(got);
  }
  return true;
}

bool ExfatWrite(const ExfatDevice& device, uint64_t offset, const uint8_t* buffer, size_t bytes,
                std::string* problem) {
  if (!InRange(device, offset, bytes, problem)) return false;
  if (device.gate && !device.gate(device.gateContext, true, offset, bytes, problem)) return false;
  size_t done = 0;
  while (done < bytes) {
    const ssize_t put = pwrite(device.fd, buffer + done, bytes - done,
                               static_cast<off_t>(device.base + offset + done));
    // An interrupted call wrote nothing, so done stays as it is and the same range is tried again.
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) {
      *problem = "cannot write " + Where(offset, bytes) + ": " + strerror(errno);
      return false;
    }
    // Taken as a failure because repeating a call that makes no progress could loop forever.
    if (put == 0) {
      *problem = "cannot write " + Where(offset, bytes) + ": the device took nothing";
      return false;
    }
    done += static_cast<size_t>(put);
  }
  return true;
}
