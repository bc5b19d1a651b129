// Fuzzing of SortEntries: any bytes, taken as a directory image, must come out exactly as the
// tests' own model of the ordering makes them (ExpectedOrder of tests/support/fat_format.h: the
// dot entries first, then each key entry behind its long-name run in name order, equal names in
// image order, then the kept 0x05 and reserved-bit entries behind their runs in image order,
// then zeros), and ordering the result again must change nothing. Built with
// ORVEL_FUZZ_MANY_KEYS, the target repeats the entries of each input until they hold 4,096 keys,
// so that sorts of thousands of keys, most of them with a name that other keys share, are fuzzed
// too.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "sorter.h"
#include "support/fat_format.h"

namespace {

#if defined(ORVEL_FUZZ_MANY_KEYS)
constexpr uint32_t kManyKeys = 4096;
#endif

void Fail(const char* what) {
  fprintf(stderr, "SortEntries: %s\n", what);
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> image;
#if defined(ORVEL_FUZZ_MANY_KEYS)
  const size_t entries = size / kEntrySize;
  uint32_t keysPerCopy = 0;
  for (size_t i = 0; i < entries; ++i)
    keysPerCopy += KindOfEntry(data + i * kEntrySize) == EntryKind::Ordered;
  const uint32_t copies = keysPerCopy == 0 ? 1 : (kManyKeys + keysPerCopy - 1) / keysPerCopy;
  for (uint32_t c = 0; c < copies; ++c)
    image.insert(image.end(), data, data + entries * kEntrySize);
#else
  image.assign(data, data + size);  // a partial entry at the end is no entry
#endif
  const std::vector<uint8_t> expected = ExpectedOrder(image);
  if (!SortEntries(image.data(), static_cast<uint32_t>(image.size())))
    Fail("reported a failed allocation");
  if (image != expected) Fail("the result differs from the model");
  if (!SortEntries(image.data(), static_cast<uint32_t>(image.size())))
    Fail("reported a failed allocation");
  if (image != expected) Fail("ordering the result again changed it");
  return 0;
}
