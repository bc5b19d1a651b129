// The ordering of a directory image: the entries of one whole directory are brought into
// ascending byte order of their 8-byte short names, each short entry behind the long-name
// entries directly in front of it, the "." and ".." entries first and zeros behind the last
// entry moved. Only whole entries move; no byte inside an entry changes.
#include <cstring>

#include "platform/platform.h"
#include "sorter.h"

namespace {

// A key entry as the sort handles it: the name bytes up to the first NUL, packed big-endian
// with zeros after the NUL, so that two packed names compare as integers exactly as
// CompareNames compares the names; and the entry's offset in the image.
struct PackedKey {
  uint64_t name;
  uint32_t offset;
};
constexpr uint32_t kPackedKeySize = sizeof(PackedKey);

constexpr uint32_t kDotEntriesSize = 2 * kEntrySize;
constexpr unsigned kNameDigits = 8;  // bytes of a packed name, one radix pass each
constexpr unsigned kDigitValues = 256;

bool IsLongName(const uint8_t* entry) { return entry[kEntryAttributeOffset] == kAttributeLongName; }

// A short entry of a file, a subdirectory or the volume label: the entries that are ordered.
bool IsKeyEntry(const uint8_t* entry) {
  const uint8_t first = entry[0];
  const uint8_t attribute = entry[kEntryAttributeOffset];
  return attribute != kAttributeLongName && (attribute & kAttributeReserved) == 0 &&
         first != kEntryFree && first != kEntryKanjiE5 && first != kEntryDot &&
         first != kEntryDeleted;
}

// A live entry that is not ordered: a name whose first byte is 0xE5 (stored as 0x05), or an
// entry with a reserved attribute bit set. Such entries, and their long-name runs, are kept
// behind the ordered ones in their image order, so that nothing live leaves the directory.
bool IsKeptEntry(const uint8_t* entry) {
  const uint8_t first = entry[0];
  const uint8_t attribute = entry[kEntryAttributeOffset];
  if (attribute == kAttributeLongName) return false;
  if (first == kEntryFree || first == kEntryDeleted || first == kEntryDot) return false;
  return first == kEntryKanjiE5 || (attribute & kAttributeReserved) != 0;
}

uint64_t PackName(const uint8_t* entry) {
  uint64_t packed = 0;
  bool ended = false;
  for (unsigned i = 0; i < kEntryNameLength; ++i) {
    if (entry[kEntryNameOffset + i] == 0) ended = true;
    packed = packed << 8 | (ended ? 0u : entry[kEntryNameOffset + i]);
  }
  return packed;
}

// The offset of the first of the long-name entries directly in front of the entry at offset
// at, or at itself when there are none. The run never reaches below floor: the start of the
// image, or the end of the dot entries. The first bytes of the run's entries are not looked at,
// so a run travels with its short entry even where its entries are marked deleted.
uint32_t RunStart(const uint8_t* image, uint32_t at, uint32_t floor) {
  while (at > floor && IsLongName(image + at - kEntrySize)) at -= kEntrySize;
  return at;
}

// Sorts count keys by name with a least-significant-digit radix sort over the name's 8 bytes.
// Each pass is stable and the keys arrive in image order, so equal names stay in image order.
// scratch holds count keys' worth of bytes (it need not be aligned: keys are moved through
// memcpy). A pass whose byte is the same in every key is skipped.
void SortPackedKeys(PackedKey* keys, uint32_t count, uint8_t* scratch) {
  uint32_t histogram[kNameDigits][kDigitValues] = {};
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t name = keys[i].name;
    for (unsigned d = 0; d < kNameDigits; ++d) ++histogram[d][(name >> (8 * d)) & 0xFF];
  }
  uint8_t* from = reinterpret_cast<uint8_t*>(keys);
  uint8_t* to = scratch;
  for (unsigned d = 0; d < kNameDigits; ++d) {
    const unsigned shift = 8 * d;
    uint32_t* next = histogram[d];
    if (next[(keys[0].name >> shift) & 0xFF] == count) continue;
    uint32_t position = 0;
    for (unsigned b = 0; b < kDigitValues; ++b) {
      const uint32_t size = next[b];
      next[b] = position;
      position += size;
    }
    for (uint32_t i = 0; i < count; ++i) {
      PackedKey key;
      memcpy(&key, from + static_cast<size_t>(i) * kPackedKeySize, kPackedKeySize);
      const uint32_t slot = next[(key.name >> shift) & 0xFF]++;
      memcpy(to + static_cast<size_t>(slot) * kPackedKeySize, &key, kPackedKeySize);
    }
    uint8_t* done = to;
    to = from;
    from = done;
  }
  if (from != reinterpret_cast<uint8_t*>(keys))
    memcpy(keys, from, static_cast<size_t>(count) * kPackedKeySize);
}

// Copies the entry at offset at of original, behind its long-name run, to output at *p.
void CopyGroup(const uint8_t* original, uint32_t at, uint32_t floor, uint8_t* output, uint32_t* p) {
  const uint32_t start = RunStart(original, at, floor);
  const uint32_t size = at + kEntrySize - start;
  memcpy(output + *p, original + start, size);
  *p += size;
}

}  // namespace

uint32_t LiveLength(const uint8_t* image, uint32_t length) {
  for (uint32_t at = 0; at + kEntrySize <= length; at += kEntrySize)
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

void SortEntries(uint8_t* image, uint32_t length) {
  // Everything from the first free entry on is free, whatever bytes it holds: the published
  // format ends the directory there, and an entry brought back from behind it would name
  // clusters that may now belong to other files. A partial entry at the end is no entry.
  const uint32_t live = LiveLength(image, length) / kEntrySize * kEntrySize;
  const uint32_t floor =
      live >= kDotEntriesSize && image[0] == kEntryDot && image[kEntrySize] == kEntryDot
          ? kDotEntriesSize
          : 0;
  if (live == floor) {
    memset(image + floor, 0, length - floor);
    return;
  }

  uint32_t keyCount = 0;
  for (uint32_t at = floor; at < live; at += kEntrySize)
    if (IsKeyEntry(image + at)) ++keyCount;

  // All working storage first: when any of it cannot be had, the image stays as it was.
  auto* original = static_cast<uint8_t*>(AllocateZeroed(live));
  PackedKey* keys = nullptr;
  if (original != nullptr && keyCount > 0)
    keys = static_cast<PackedKey*>(AllocateZeroed(static_cast<size_t>(keyCount) * kPackedKeySize));
  if (original == nullptr || (keyCount > 0 && keys == nullptr)) {
    if (original != nullptr) Release(original);
    return;
  }

  memcpy(original, image, live);
  uint32_t n = 0;
  for (uint32_t at = floor; at < live; at += kEntrySize)
    if (IsKeyEntry(original + at)) keys[n++] = {PackName(original + at), at};
  // The keys take at most half of the live part's bytes, and the image, of which original now
  // holds a copy, is written afresh below: it serves as the sort's scratch space.
  if (keyCount > 1) SortPackedKeys(keys, keyCount, image);

  uint32_t p = 0;
  if (floor != 0) {
    memcpy(image, original, kDotEntriesSize);
    p = kDotEntriesSize;
  }
  for (uint32_t i = 0; i < keyCount; ++i) CopyGroup(original, keys[i].offset, floor, image, &p);
  for (uint32_t at = floor; at < live; at += kEntrySize)
    if (IsKeptEntry(original + at)) CopyGroup(original, at, floor, image, &p);
  memset(image + p, 0, length - p);

  Release(keys);
  Release(original);
}
