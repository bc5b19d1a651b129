// Transfers on the volume through the program's reader and writer, each checked first against
// the volume's end.
#include "exfat/device.h"

namespace {

// The length is compared with what is left behind offset, not offset + bytes with the size, so
// that the test cannot wrap: 50 bytes at offset 100 of a volume of 120 find 20 left and fail. A
// transfer of zero bytes at the very end passes.
bool InRange(const ExfatDevice& device, uint64_t offset, size_t bytes, std::string* problem) {
  if (offset <= device.size && bytes <= device.size - offset) return true;
  *problem = "the volume ends before byte " + std::to_string(offset + bytes);
  return false;
}

}  // namespace

bool ExfatRead(const ExfatDevice& device, uint64_t offset, uint8_t* buffer, size_t bytes,
               std::string* problem) {
  if (!InRange(device, offset, bytes, problem)) return false;
  return device.read(device.context, offset, buffer, bytes, problem);
}

bool ExfatWrite(const ExfatDevice& device, uint64_t offset, const uint8_t* buffer, size_t bytes,
                std::string* problem) {
  // The range is tested before the missing writer, so a write past the end of a read-only volume
  // is reported as a range problem.
  if (!InRange(device, offset, bytes, problem)) return false;
  if (device.write == nullptr) {
    *problem = ExfatTransferProblem(true, offset, bytes, "the volume is open for reading only");
    return false;
  }
  return device.write(device.context, offset, buffer, bytes, problem);
}

std::string ExfatTransferProblem(bool write, uint64_t offset, size_t bytes,
                                 const std::string& why) {
  return std::string(write ? "cannot write " : "cannot read ") + std::to_string(bytes) +
         " bytes at byte " + std::to_string(offset) + ": " + why;
}
