// The long names of directory entries: decoded from their runs, for the order of names, and
// compared in an ordered image, for a check: a directory ordered by its short
// names may still look unsorted to a player that shows long names, when the short names were
// made in another order (numeric tails given in the order of copying).
#include "sorter.h"

namespace {

constexpr unsigned kLongChecksumOffset = 13;  // 8-bit, in a long-name entry
constexpr uint8_t kLastLongEntry = 0x40;      // in the sequence byte of a long-name entry
constexpr uint32_t kMaxLongEntries = 20;      // 20 x 13 characters hold every long name
constexpr uint32_t kCharsPerLongEntry = 13;
constexpr uint8_t kAttributeVolumeLabel = 0x08;
// Where the 13 characters of a long-name entry stand, each 16-bit.
constexpr unsigned kLongCharOffsets[kCharsPerLongEntry] = {1,  3,  5,  7,  9,  14, 16,
                                                           18, 20, 22, 24, 28, 30};

uint8_t NameChecksum(const uint8_t* name) {
  uint8_t sum = 0;
  for (unsigned i = 0; i < kEntryNameFieldLength; ++i)
    sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + name[i]);
  return sum;
}

char16_t Folded(char16_t c) {
  return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 0x20) : c;
}

// Negative, zero or positive as a sorts before, with or after b.
int CompareLongNames(const char16_t* a, const char16_t* b) {
  for (;; ++a, ++b) {
    const char16_t x = Folded(*a);
    const char16_t y = Folded(*b);
    if (x != y) return x < y ? -1 : 1;
    if (x == 0) return 0;
  }
}

void CopyName(const char16_t* from, char16_t* to) {
  int i = 0;
  for (; from[i] != 0 && i + 1 < kLongNameCapacity; ++i) to[i] = from[i];
  to[i] = 0;
}

}  // namespace

bool DecodeLongName(const uint8_t* run, uint32_t count, const uint8_t* entry, char16_t* name) {
  if (count == 0 || count > kMaxLongEntries) return false;
  const uint8_t checksum = NameChecksum(entry + kEntryNameOffset);
  uint32_t length = count * kCharsPerLongEntry;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* piece = run + i * kEntrySize;
    const uint32_t number = count - i;
    const uint8_t expected = static_cast<uint8_t>(number | (i == 0 ? kLastLongEntry : 0));
    if (piece[0] != expected || piece[kLongChecksumOffset] != checksum) return false;
    for (uint32_t k = 0; k < kCharsPerLongEntry; ++k) {
      const uint32_t at = (number - 1) * kCharsPerLongEntry + k;
      const auto c = static_cast<char16_t>(Load16(piece + kLongCharOffsets[k]));
      name[at] = c;
      if (c == 0 && at < length) length = at;
    }
  }
  if (length == 0 || length >= static_cast<uint32_t>(kLongNameCapacity)) return false;
  name[length] = 0;
  return true;
}

bool FindLongNamesOutOfOrder(const uint8_t* image, uint32_t length, char16_t* earlier,
                             char16_t* later) {
  char16_t previous[kLongNameCapacity * 2];
  char16_t current[kLongNameCapacity * 2];
  bool havePrevious = false;
  const uint32_t live = LiveLength(image, length);
  uint32_t runStart = 0;  // the first long-name entry in front of the entry in hand
  for (uint32_t at = 0; at < live; at += kEntrySize) {
    const uint8_t* entry = image + at;
    if (entry[kEntryAttributeOffset] == kAttributeLongName) continue;
    const uint32_t runLength = (at - runStart) / kEntrySize;
    runStart = at + kEntrySize;
    const uint8_t first = entry[kEntryNameOffset];
    if (first == kEntryDeleted || first == kEntryDot) continue;
    if ((entry[kEntryAttributeOffset] & kAttributeVolumeLabel) != 0) continue;
    if (!DecodeLongName(entry - runLength * kEntrySize, runLength, entry, current)) continue;
    if (havePrevious && CompareLongNames(previous, current) > 0) {
      CopyName(previous, earlier);
      CopyName(current, later);
      return true;
    }
    CopyName(current, previous);
    havePrevious = true;
  }
  return false;
}
