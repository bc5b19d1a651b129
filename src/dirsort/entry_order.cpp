// The ordering of a directory image: the entries of one whole directory are brought into ascending
// byte order of their 8-byte short names, or into the order whose keys and comparison the entry
// program has set (entryOrder), each short entry behind the long-name entries directly in front of
// it, the "." and ".." entries first and zeros behind the last entry moved. Only whole entries
// move; no byte inside an entry changes.
#include <algorithm>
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

// The order of the keys: by name, and keys of equal names (the same eight bytes, such as one name
// with two extensions) in image order.
bool KeyBefore(const PackedKey& a, const PackedKey& b) {
  return a.name != b.name ? a.name < b.name : a.offset < b.offset;
}

// Where the long-name run directly in front of the entry at offset at begins; the run reaches
// no lower than floor.
uint32_t RunStart(const uint8_t* original, uint32_t floor, uint32_t at) {
  uint32_t start = at;
  while (start > floor && IsLongName(original + start - kEntrySize)) start -= kEntrySize;
  return start;
}

// Copies the entry at offset at of original to output at *p, behind the long-name entries
// directly in front of it; the run reaches no lower than floor.
void CopyGroup(const uint8_t* original, uint32_t floor, uint32_t at, uint8_t* output, uint32_t* p) {
  const uint32_t start = RunStart(original, floor, at);
  const uint32_t size = at + kEntrySize - start;
  memcpy(output + *p, original + start, size);
  *p += size;
}

// Room for the keys of the entry order, to begin with: most names give keys shorter than this.
constexpr uint32_t kKeyBytesPerEntry = 64;

// The keys of the entry order in image order, made once each by entryOrder.makeKey into one
// block of key bytes that grows as it needs to. Gives false when storage cannot be had; *block
// then holds nothing to release.
bool MakeEntryKeys(const uint8_t* original, uint32_t floor, uint32_t live, EntryKey* keys,
                   uint8_t** block) {
  uint32_t capacity = 0;
  for (uint32_t at = floor; at < live; at += kEntrySize)
    if (IsKeyEntry(original + at)) capacity += kKeyBytesPerEntry;
  auto* bytes = static_cast<uint8_t*>(AllocateZeroed(capacity));
  if (bytes == nullptr) return false;
  uint32_t used = 0;
  uint32_t n = 0;
  for (uint32_t at = floor; at < live; at += kEntrySize) {
    if (!IsKeyEntry(original + at)) continue;
    const uint32_t start = RunStart(original, floor, at);
    const uint32_t runLength = (at - start) / kEntrySize;
    uint32_t length = entryOrder.makeKey(original + start, runLength, original + at, bytes + used,
                                         capacity - used);
    if (length > capacity - used) {
      const uint32_t grown = capacity + (length > capacity ? length : capacity);
      auto* larger = static_cast<uint8_t*>(AllocateZeroed(grown));
      if (larger == nullptr) {
        Release(bytes);
        return false;
      }
      memcpy(larger, bytes, used);
      Release(bytes);
      bytes = larger;
      capacity = grown;
      length = entryOrder.makeKey(original + start, runLength, original + at, bytes + used,
                                  capacity - used);
    }
    // The place of the key in the block for now; it becomes a pointer once the block stops moving.
    keys[n++] = {nullptr, length, used};
    used += length;
  }
  for (uint32_t i = 0; i < n; ++i) {
    keys[i].bytes = bytes + keys[i].offset;
    keys[i].offset = 0;
  }
  n = 0;
  for (uint32_t at = floor; at < live; at += kEntrySize)
    if (IsKeyEntry(original + at)) keys[n++].offset = at;
  *block = bytes;
  return true;
}

// The image afresh from the copy original: the dot entries (the first floor bytes), the groups
// of the keys in their order, the groups of the kept entries in image order, and zeros up to
// length. Key is any record of the ordering that holds its entry's offset.
template <typename Key>
void RebuildImage(const uint8_t* original, uint32_t floor, uint32_t live, uint32_t length,
                  const Key* keys, uint32_t keyCount, uint8_t* image) {
  memcpy(image, original, floor);
  uint32_t p = floor;
  for (uint32_t i = 0; i < keyCount; ++i) CopyGroup(original, floor, keys[i].offset, image, &p);
  for (uint32_t at = floor; at < live; at += kEntrySize)
    if (IsKeptEntry(original + at)) CopyGroup(original, floor, at, image, &p);
  memset(image + p, 0, length - p);
}

// Orders the live part of the image, copied in original, in the entry order; false, with the image
// as it was, when storage cannot be had.
bool SortInEntryOrder(uint8_t* image, uint32_t length, const uint8_t* original, uint32_t floor,
                      uint32_t live, uint32_t keyCount) {
  auto* keys =
      static_cast<EntryKey*>(AllocateZeroed(static_cast<size_t>(keyCount) * sizeof(EntryKey)));
  uint8_t* block = nullptr;
  if (keys == nullptr || !MakeEntryKeys(original, floor, live, keys, &block)) {
    Release(keys);
    return false;
  }
  std::sort(keys, keys + keyCount,
            [](const EntryKey& a, const EntryKey& b) { return entryOrder.compare(&a, &b) < 0; });
  if (entryOrder.arrange != nullptr) entryOrder.arrange(keys, keyCount);
  RebuildImage(original, floor, live, length, keys, keyCount, image);
  Release(block);
  Release(keys);
  return true;
}

}  // namespace

EntryOrder entryOrder = {nullptr, nullptr, nullptr};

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
  if (entryOrder.makeKey != nullptr) {
    if (original == nullptr) return false;
    memcpy(original, image, live);
    const bool sorted = SortInEntryOrder(image, length, original, floor, live, keyCount);
    Release(original);
    return sorted;
  }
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
  // A comparison sort, in place: on the largest directory (65,536 entries, 2 MiB) a call takes
  // about 2.8 ms with long names and 4.9 ms with short names only (bench/entry_order_bench.cpp).
  std::sort(keys, keys + keyCount, KeyBefore);

  RebuildImage(original, floor, live, length, keys, keyCount, image);

  Release(keys);
  Release(original);
  return true;
}
