// The ordering of a directory image: the entries of one whole directory are brought into ascending
// byte order of their 8-byte short names, each short entry behind the long-name entries directly in
// front of it, the "." and ".." entries first and zeros behind the last entry moved. Only whole
// entries move; no byte inside an entry changes.
#include <cstring>

#include "platform/platform.h"
#include "sorter.h"

namespace {

// A key entry as the sort handles it: the name bytes up to the first NUL, packed big-endian with
// zeros after the NUL, so that two packed names compare as integers exactly as CompareNames
// compares the names; and the entry's offset in the image.
struct PackedKey {
  uint64_t name;
  uint32_t offset;
};
constexpr uint32_t kPackedKeySize = sizeof(PackedKey);

constexpr uint32_t kDotEntriesSize = 2 * kEntrySize;

bool IsLongName(const uint8_t* entry) { return entry[kEntryAttributeOffset] == kAttributeLongName; }

// A short entry of a file, a subdirectory or the volume label: the entries that are ordered.
bool IsKeyEntry(const uint8_t* entry) {
  const uint8_t first = entry[0];
  const uint8_t attribute = entry[kEntryAttributeOffset];
  return attribute != kAttributeLongName && (attribute & kAttributeReserved) == 0 &&
         first != kEntryFree && first != kEntryKanjiE5 && first != kEntryDot &&
         first != kEntryDeleted;
}

// A live entry that is not ordered: a name whose first byte is 0xE5 (stored as 0x05), or an entry
// with a reserved attribute bit set. Such entries, and their long-name runs, are kept behind the
// ordered ones in their image order, so that nothing live leaves the directory.
bool IsKeptEntry(const uint8_t* entry) {
  const uint8_t first = entry[0];
  const uint8_t attribute = entry[kEntryAttributeOffset];
  return attribute != kAttributeLongName && first != kEntryFree && first != kEntryDeleted &&
         first != kEntryDot && (first == kEntryKanjiE5 || (attribute & kAttributeReserved) != 0);
}

uint64_t PackName(const uint8_t* entry) {
  const uint8_t* name = entry + kEntryNameOffset;
  uint64_t packed = 0;
  for (unsigned i = 0; i < kEntryNameLength && name[i] != 0; ++i)
    packed |= static_cast<uint64_t>(name[i]) << (8 * (kEntryNameLength - 1 - i));
  return packed;
}

// Sorts count keys by name, equal names in image order: a least-significant-digit radix sort, one
// byte of the packed name per pass, each pass stable, over keys that arrive in image order. A pass
// over a byte that is the same in every key is skipped. scratch holds count keys' worth of bytes;
// it need not be aligned, so keys move through memcpy.
//
// A comparison sort (std::sort over the name and the offset) would read more plainly, but it does
// not keep the largest directory under 5 ms a call: on 65,536 entries (2 MiB), all of them short
// names, bench/entry_order_bench.cpp measured 4.8 to 6.2 ms a call for it, against 2.9 to 3.6 ms
// for this sort.
void SortKeys(PackedKey* keys, uint32_t count, uint8_t* scratch) {
  constexpr unsigned kPasses = 8;
  uint32_t counters[kPasses][256] = {};
  for (uint32_t i = 0; i < count; ++i)
    for (unsigned pass = 0; pass < kPasses; ++pass)
      ++counters[pass][(keys[i].name >> (8 * pass)) & 0xFF];

  uint8_t* from = reinterpret_cast<uint8_t*>(keys);
  uint8_t* to = scratch;
  for (unsigned pass = 0; pass < kPasses; ++pass) {
    const unsigned shift = 8 * pass;
    uint32_t* next = counters[pass];
    if (next[(keys[0].name >> shift) & 0xFF] == count) continue;
    // Each counter becomes the slot of the first key with its byte value.
    uint32_t slot = 0;
    for (uint32_t& counter : counters[pass]) {
      const uint32_t keysWithValue = counter;
      counter = slot;
      slot += keysWithValue;
    }
    for (uint32_t i = 0; i < count; ++i) {
      PackedKey key;
      memcpy(&key, from + static_cast<size_t>(i) * kPackedKeySize, kPackedKeySize);
      const uint32_t at = next[(key.name >> shift) & 0xFF]++;
      memcpy(to + static_cast<size_t>(at) * kPackedKeySize, &key, kPackedKeySize);
    }
    uint8_t* sorted = to;
    to = from;
    from = sorted;
  }
  if (from != reinterpret_cast<uint8_t*>(keys))
    memcpy(keys, from, static_cast<size_t>(count) * kPackedKeySize);
}

// Copies the entry at offset at of original to output at *p, behind the long-name entries
// directly in front of it; the run reaches no lower than floor.
void CopyGroup(const uint8_t* original, uint32_t floor, uint32_t at, uint8_t* output, uint32_t* p) {
  uint32_t start = at;
  while (start > floor && IsLongName(original + start - kEntrySize)) start -= kEntrySize;
  const uint32_t size = at + kEntrySize - start;
  memcpy(output + *p, original + start, size);
  *p += size;
}

}  // namespace

uint32_t LiveLength(const uint8_t* image, uint32_t length) {
  for (uint32_t at = 0; length - at >= kEntrySize; at += kEntrySize)
    if (image[at] == kEntryFree) return at;
  return length;
}

int CompareNames(const void* a, const void* b) {
  const SortKey* x = *static_cast<const SortKey* const*>(a);
  const SortKey* y = *static_cast<const SortKey* const*>(b);
  for (unsigned i = 0; i < sizeof x->name; ++i) {
    const auto u = static_cast<unsigned char>(x->name[i]);
    const auto v = static_cast<unsigned char>(y->name[i]);
    if (u != v) return u < v ? -1 : 1;
    if (u == 0) return 0;
  }
  return 0;
}

bool SortEntries(uint8_t* image, uint32_t length) {
  // Everything from the first free entry on is free, whatever bytes it holds: the published format
  // ends the directory there, and an entry brought back from behind it would name clusters that may
  // now belong to other files. A partial entry at the end is no entry.
  uint32_t live = 0;
  uint32_t keyCount = 0;
  for (; length - live >= kEntrySize && image[live] != kEntryFree; live += kEntrySize)
    keyCount += IsKeyEntry(image + live) ? 1 : 0;
  const uint32_t floor =
      live >= kDotEntriesSize && image[0] == kEntryDot && image[kEntrySize] == kEntryDot
          ? kDotEntriesSize
          : 0;
  if (live == floor) {
    if (length > floor) memset(image + floor, 0, length - floor);
    return true;
  }

  // All working storage first: when any of it cannot be had, the image stays as it was.
  auto* original = static_cast<uint8_t*>(AllocateZeroed(live));
  auto* keys =
      original == nullptr
          ? nullptr
          : static_cast<PackedKey*>(AllocateZeroed(static_cast<size_t>(keyCount) * kPackedKeySize));
  if (keys == nullptr) {
    Release(original);
    return false;
  }
  memcpy(original, image, live);

  uint32_t n = 0;
  for (uint32_t at = floor; at < live; at += kEntrySize)
    if (IsKeyEntry(original + at)) keys[n++] = {PackName(original + at), at};
  // The keys take at most half of the live part's bytes, and the image, of which original now holds
  // a copy, is written afresh below: it serves as the sort's scratch space.
  if (keyCount > 1) SortKeys(keys, keyCount, image);

  // The image afresh from the copy: the dot entries, the groups of the keys in order, the groups
  // of the kept entries in image order, and zeros.
  memcpy(image, original, floor);
  uint32_t p = floor;
  for (uint32_t i = 0; i < keyCount; ++i) CopyGroup(original, floor, keys[i].offset, image, &p);
  for (uint32_t at = floor; at < live; at += kEntrySize)
    if (IsKeptEntry(original + at)) CopyGroup(original, floor, at, image, &p);
  memset(image + p, 0, length - p);

  Release(keys);
  Release(original);
  return true;
}
