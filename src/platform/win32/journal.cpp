// The journal of a run (JournalDirectory of platform.h): the Windows program keeps none, so every
// directory may be written as it stands.
#include "platform/platform.h"

const char* JournalDirectory(const int64_t*, uint32_t, uint32_t, uint32_t, const uint8_t*,
                             const uint8_t*) {
  return nullptr;
}
