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
// compares the names; the entry's offset in the image; and the offset of the first of the long-name
// entries directly in front of it (the entry's own offset when none).
struct PackedKey {
  uint64_t name;
  uint32_t offset;
  uint32_t runStart;
};
constexpr uint32_t kPackedKeySize = sizeof(PackedKey);

constexpr uint32_t kDotEntriesSize = 2 * kEntrySize;

// The kinds of entry are tested with & rather than && throughout: in a directory whose runs have
// random lengths, a branch per test would be mispredicted at every other entry.
bool IsLongName(const uint8_t* entry) { return entry[kEntryAttributeOffset] == kAttributeLongName; }

// The first byte of an entry that is no key whatever its attribute.
bool IsSpecialFirstByte(uint8_t first) {
  return (first == kEntryFree) | (first == kEntryKanjiE5) | (first == kEntryDot) |
         (first == kEntryDeleted);
}

// A short entry of a file, a subdirectory or the volume label: the entries that are ordered.
bool IsKeyEntry(const uint8_t* entry) {
  const uint8_t attribute = entry[kEntryAttributeOffset];
  return (attribute != kAttributeLongName) & ((attribute & kAttributeReserved) == 0) &
         !IsSpecialFirstByte(entry[0]);
}

// A live entry that is not ordered: a name whose first byte is 0xE5 (stored as 0x05), or an entry
// with a reserved attribute bit set. Such entries, and their long-name runs, are kept behind the
// ordered ones in their image order, so that nothing live leaves the directory.
bool IsKeptEntry(const uint8_t* entry) {
  const uint8_t first = entry[0];
  const uint8_t attribute = entry[kEntryAttributeOffset];
  return (attribute != kAttributeLongName) & (first != kEntryFree) & (first != kEntryDeleted) &
         (first != kEntryDot) &
         ((first == kEntryKanjiE5) | ((attribute & kAttributeReserved) != 0));
}

uint64_t PackName(const uint8_t* entry) {
  const uint8_t* n = entry + kEntryNameOffset;
  const uint64_t packed = static_cast<uint64_t>(n[0]) << 56 | static_cast<uint64_t>(n[1]) << 48 |
                          static_cast<uint64_t>(n[2]) << 40 | static_cast<uint64_t>(n[3]) << 32 |
                          static_cast<uint64_t>(n[4]) << 24 | static_cast<uint64_t>(n[5]) << 16 |
                          static_cast<uint64_t>(n[6]) << 8 | static_cast<uint64_t>(n[7]);
  // The high bit of each byte that is zero, and of no other byte.
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7F;
  const uint64_t zeros = ~(((packed & kLow7) + kLow7) | packed | kLow7);
  if (zeros == 0) return packed;
  // A NUL among the name bytes ends the name: the bytes after it count as zero.
  uint64_t cut = 0;
  for (unsigned i = 0; i < kEntryNameLength && n[i] != 0; ++i)
    cut |= static_cast<uint64_t>(n[i]) << (8 * (kEntryNameLength - 1 - i));
  return cut;
}

// Sorts count keys by name with a least-significant-digit radix sort, kBits of the packed name per
// pass. Each pass is stable and the keys arrive in image order, so equal names stay in image order.
// histogram holds a zeroed counter for each value of each digit; scratch holds count keys' worth of
// bytes (it need not be aligned: keys are moved through memcpy). A pass over a digit that is the
// same in every key is skipped.
template <unsigned kBits>
void SortPackedKeys(PackedKey* keys, uint32_t count, uint8_t* scratch, uint32_t* histogram) {
  constexpr unsigned kDigits = (64 + kBits - 1) / kBits;
  constexpr uint32_t kValues = 1u << kBits;
  constexpr uint64_t kMask = kValues - 1;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t name = keys[i].name;
    for (unsigned d = 0; d < kDigits; ++d)
      ++histogram[d * kValues + ((name >> (kBits * d)) & kMask)];
  }
  uint8_t* from = reinterpret_cast<uint8_t*>(keys);
  uint8_t* to = scratch;
  for (unsigned d = 0; d < kDigits; ++d) {
    const unsigned shift = kBits * d;
    uint32_t* next = histogram + d * kValues;
    if (next[(keys[0].name >> shift) & kMask] == count) continue;
    uint32_t position = 0;
    for (uint32_t v = 0; v < kValues; ++v) {
      const uint32_t size = next[v];
      next[v] = position;
      position += size;
    }
    for (uint32_t i = 0; i < count; ++i) {
      PackedKey key;
      memcpy(&key, from + static_cast<size_t>(i) * kPackedKeySize, kPackedKeySize);
      const uint32_t slot = next[(key.name >> shift) & kMask]++;
      memcpy(to + static_cast<size_t>(slot) * kPackedKeySize, &key, kPackedKeySize);
    }
    uint8_t* done = to;
    to = from;
    from = done;
  }
  if (from != reinterpret_cast<uint8_t*>(keys))
    memcpy(keys, from, static_cast<size_t>(count) * kPackedKeySize);
}

// Small sorts take 8-bit digits, with their counters on the stack; from kWideKeys keys on, 11-bit
// digits save two of the eight passes, and their counters (48 KiB) come with the keys.
constexpr uint32_t kNarrowBits = 8;
constexpr uint32_t kNarrowCounters = 8 * (1u << kNarrowBits);
constexpr uint32_t kWideBits = 11;
constexpr uint32_t kWideCounters = (64 + kWideBits - 1) / kWideBits * (1u << kWideBits);
constexpr uint32_t kWideKeys = 4096;

// Copies the entry at offset at of original, behind its long-name run, to output at *p.
void CopyGroup(const uint8_t* original, uint32_t runStart, uint32_t at, uint8_t* output,
               uint32_t* p) {
  uint8_t* to = output + *p;
  for (uint32_t from = runStart; from <= at; from += kEntrySize, to += kEntrySize)
    memcpy(to, original + from, kEntrySize);
  *p += at + kEntrySize - runStart;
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
  uint32_t keptCount = 0;
  for (; length - live >= kEntrySize && image[live] != kEntryFree; live += kEntrySize) {
    keyCount += IsKeyEntry(image + live);
    keptCount += IsKeptEntry(image + live);
  }
  const uint32_t floor =
      live >= kDotEntriesSize && image[0] == kEntryDot && image[kEntrySize] == kEntryDot
          ? kDotEntriesSize
          : 0;
  if (live == floor) {
    if (length > floor) memset(image + floor, 0, length - floor);
    return true;
  }

  // All working storage first: when any of it cannot be had, the image stays as it was. The keys
  // take one slot more than there are keys, for the key-making pass below; a wide sort's counters
  // follow them.
  const bool wide = keyCount >= kWideKeys;
  const size_t keyBytes = (static_cast<size_t>(keyCount) + 1) * kPackedKeySize;
  auto* original = static_cast<uint8_t*>(AllocateZeroed(live));
  auto* keyBlock = original == nullptr
                       ? nullptr
                       : static_cast<uint8_t*>(AllocateZeroed(
                             keyBytes + (wide ? kWideCounters * sizeof(uint32_t) : 0)));
  if (keyBlock == nullptr) {
    Release(original);
    return false;
  }
  auto* keys = reinterpret_cast<PackedKey*>(keyBlock);
  memcpy(original, image, live);

  // The keys in image order, each with the start of its long-name run: a run starts at the first of
  // consecutive long-name entries and never reaches below floor. Every entry is written to the next
  // slot and the slot is kept only for a key.
  uint32_t n = 0;
  uint32_t runStart = floor;
  bool afterLong = false;
  for (uint32_t at = floor; at < live; at += kEntrySize) {
    const uint8_t* entry = original + at;
    runStart = afterLong ? runStart : at;
    keys[n] = {PackName(entry), at, runStart};
    n += IsKeyEntry(entry);
    afterLong = IsLongName(entry);
  }

  // The keys take at most half of the live part's bytes, and the image, of which original now holds
  // a copy, is written afresh below: it serves as the sort's scratch space.
  if (wide) {
    SortPackedKeys<kWideBits>(keys, keyCount, image,
                              reinterpret_cast<uint32_t*>(keyBlock + keyBytes));
  } else if (keyCount > 1) {
    uint32_t counters[kNarrowCounters] = {};
    SortPackedKeys<kNarrowBits>(keys, keyCount, image, counters);
  }

  uint32_t p = 0;
  if (floor != 0) {
    memcpy(image, original, kDotEntriesSize);
    p = kDotEntriesSize;
  }
  for (uint32_t i = 0; i < keyCount; ++i)
    CopyGroup(original, keys[i].runStart, keys[i].offset, image, &p);
  if (keptCount > 0) {
    uint32_t start = floor;
    for (uint32_t at = floor; at < live; at += kEntrySize) {
      if (at == floor || !IsLongName(original + at - kEntrySize)) start = at;
      if (IsKeptEntry(original + at)) CopyGroup(original, start, at, image, &p);
    }
  }
  memset(image + p, 0, length - p);

  Release(keyBlock);
  Release(original);
  return true;
}
