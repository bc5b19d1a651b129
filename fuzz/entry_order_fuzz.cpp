// Fuzzing of SortEntries: any bytes, taken as a directory image, must come out exactly as a
// plain model of the ordering makes them (the dot entries first, then each key entry behind
// its long-name run in name order, equal names in image order, then the kept 0x05 and
// reserved-bit entries behind their runs in image order, then zeros), and ordering the result
// again must change nothing. Built with ORVEL_FUZZ_MANY_KEYS, the target repeats the entries of
// each input until they hold 4,096 keys, so that sorts of thousands of keys, most of them with a
// name that other keys share, are fuzzed too.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sorter.h"

namespace {

#if defined(ORVEL_FUZZ_MANY_KEYS)
constexpr uint32_t kManyKeys = 4096;
#endif

bool IsLong(const uint8_t* e) { return e[kEntryAttributeOffset] == kAttributeLongName; }

bool IsKey(const uint8_t* e) {
  const uint8_t a = e[kEntryAttributeOffset];
  return a != kAttributeLongName && (a & kAttributeReserved) == 0 && e[0] != kEntryFree &&
         e[0] != kEntryKanjiE5 && e[0] != kEntryDot && e[0] != kEntryDeleted;
}

bool IsKept(const uint8_t* e) {
  const uint8_t a = e[kEntryAttributeOffset];
  return a != kAttributeLongName && e[0] != kEntryFree && e[0] != kEntryDeleted &&
         e[0] != kEntryDot && (e[0] == kEntryKanjiE5 || (a & kAttributeReserved) != 0);
}

// The ordering, written as plainly as possible.
std::vector<uint8_t> Model(const std::vector<uint8_t>& in) {
  const uint32_t length = static_cast<uint32_t>(in.size());
  std::vector<uint8_t> out(length, 0);
  uint32_t live = 0;
  while (live + kEntrySize <= length && in[live] != kEntryFree) live += kEntrySize;
  const bool dots = live >= 64 && in[0] == kEntryDot && in[32] == kEntryDot;
  const uint32_t floor = dots ? 64 : 0;
  uint32_t p = 0;
  auto group = [&](uint32_t at) {
    uint32_t start = at;
    while (start > floor && IsLong(&in[start - kEntrySize])) start -= kEntrySize;
    std::copy(in.begin() + start, in.begin() + at + kEntrySize, out.begin() + p);
    p += at + kEntrySize - start;
  };
  if (dots) {
    std::copy(in.begin(), in.begin() + 64, out.begin());
    p = 64;
  }
  // The keys: the name bytes up to the first NUL, compared as unsigned bytes, a name that ends
  // first sorting first; equal names in image order.
  struct Key {
    uint8_t name[kEntryNameLength];
    uint32_t offset;
  };
  std::vector<Key> keys;
  for (uint32_t at = floor; at < live; at += kEntrySize) {
    if (!IsKey(&in[at])) continue;
    Key key{};
    for (unsigned i = 0; i < kEntryNameLength && in[at + i] != 0; ++i) key.name[i] = in[at + i];
    key.offset = at;
    keys.push_back(key);
  }
  std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    return memcmp(a.name, b.name, kEntryNameLength) < 0;
  });
  for (const Key& key : keys) group(key.offset);
  for (uint32_t at = floor; at < live; at += kEntrySize)
    if (IsKept(&in[at])) group(at);
  return out;
}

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
  for (size_t i = 0; i < entries; ++i) keysPerCopy += IsKey(data + i * kEntrySize);
  const uint32_t copies = keysPerCopy == 0 ? 1 : (kManyKeys + keysPerCopy - 1) / keysPerCopy;
  for (uint32_t c = 0; c < copies; ++c)
    image.insert(image.end(), data, data + entries * kEntrySize);
#else
  image.assign(data, data + size);  // a partial entry at the end is no entry
#endif
  const std::vector<uint8_t> expected = Model(image);
  if (!SortEntries(image.data(), static_cast<uint32_t>(image.size())))
    Fail("reported a failed allocation");
  if (image != expected) Fail("the result differs from the model");
  if (!SortEntries(image.data(), static_cast<uint32_t>(image.size())))
    Fail("reported a failed allocation");
  if (image != expected) Fail("ordering the result again changed it");
  return 0;
}
