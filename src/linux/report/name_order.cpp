// The order of names. Within a directory the volume label comes first, then the subdirectories,
// then the files (a player meets the folders of a card together), each group in the collation
// order of the entries' names (collation.h). Names that collate alike are told apart by their
// UTF-16 code units, then by the 11 bytes of their 8.3 names, then by their places in the
// directory, so that the order is total and the same in every run.
//
// The key of an entry, made once before the sort, holds all of that but the place, in bytes
// that compare with memcmp: the group (one byte), the collation key (which ends in its only zero
// byte), the name's code units and a zero byte, and the 11 bytes of the 8.3 name. Each code unit
// is written as UTF-8 writes a number of up to 16 bits (one byte below 0x80, two below 0x800,
// else three), which keeps the order of the units and marks where the name ends.
#include "linux/report/name_order.h"

#include <cstring>

#include "collation/collation.h"
#include "linux/modes/tag_order.h"
#include "platform/posix/posix_layer.h"
#include "sorter.h"

namespace {

constexpr unsigned kCaseFlagsOffset = 12;
constexpr uint8_t kLowerCaseBase = 0x08;
constexpr uint8_t kLowerCaseExtension = 0x10;
constexpr uint8_t kAttributeVolumeLabel = 0x08;

// The groups of a directory, in their order.
constexpr uint8_t kGroupLabel = 0;
constexpr uint8_t kGroupDirectory = 1;
constexpr uint8_t kGroupFile = 2;

// Appends one part of an 8.3 name, its bytes up to the trailing blanks or a NUL, decoded in the
// code page in use; lowerCase brings A to Z to lower case.
uint32_t AppendNamePart(const uint8_t* bytes, unsigned size, bool lowerCase, char16_t* name,
                        uint32_t at) {
  unsigned length = 0;
  while (length < size && bytes[length] != 0) ++length;
  while (length > 0 && bytes[length - 1] == ' ') --length;
  for (unsigned i = 0; i < length; ++i) {
    char16_t c = OemToUnicode(bytes[i]);
    if (lowerCase && c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    name[at++] = c;
  }
  return at;
}

uint32_t NameLength(const char16_t* name) {
  uint32_t n = 0;
  while (name[n] != 0) ++n;
  return n;
}

// The bytes of one code unit in the key, into out when it is not null; gives their number.
uint32_t PutUnit(char16_t unit, uint8_t* out) {
  if (unit < 0x80) {
    if (out != nullptr) out[0] = static_cast<uint8_t>(unit);
    return 1;
  }
  if (unit < 0x800) {
    if (out != nullptr) {
      out[0] = static_cast<uint8_t>(0xC0 | (unit >> 6));
      out[1] = static_cast<uint8_t>(0x80 | (unit & 0x3F));
    }
    return 2;
  }
  if (out != nullptr) {
    out[0] = static_cast<uint8_t>(0xE0 | (unit >> 12));
    out[1] = static_cast<uint8_t>(0x80 | ((unit >> 6) & 0x3F));
    out[2] = static_cast<uint8_t>(0x80 | (unit & 0x3F));
  }
  return 3;
}

}  // namespace

bool TakeOrderChoice(const char* text, NameOrderChoice* choice) {
  if (strcmp(text, "name") == 0) {
    *choice = NameOrderChoice::Names;
    return true;
  }
  if (strcmp(text, "short") == 0) {
    *choice = NameOrderChoice::ShortNames;
    return true;
  }
  if (strcmp(text, "tags") == 0) {
    *choice = NameOrderChoice::Tags;
    return true;
  }
  return false;
}

bool UseOrder(NameOrderChoice choice, const char** problem) {
  if (choice == NameOrderChoice::ShortNames) {
    entryOrder = {nullptr, nullptr};
    return true;
  }
  if (!OpenCollation(problem)) return false;
  entryOrder = {MakeNameKey, CompareNameKeys};
  if (choice == NameOrderChoice::Tags) entryOrder = {MakeTagKey, CompareNameKeys};
  return true;
}

void EntryName(const uint8_t* run, uint32_t runLength, const uint8_t* entry, char16_t* name,
               uint32_t capacity) {
  if (capacity >= kLongNameBufferSize && runLength > 0 &&
      DecodeLongName(run, runLength, entry, name))
    return;
  const uint8_t flags = entry[kCaseFlagsOffset];
  uint32_t at = AppendNamePart(entry, 8, (flags & kLowerCaseBase) != 0, name, 0);
  const uint32_t dot = at;
  name[at++] = u'.';
  at = AppendNamePart(entry + 8, 3, (flags & kLowerCaseExtension) != 0, name, at);
  if (at == dot + 1) at = dot;
  name[at] = 0;
}

uint32_t MakeNameKey(const uint8_t* run, uint32_t runLength, const uint8_t* entry, uint8_t* key,
                     uint32_t capacity) {
  char16_t name[kLongNameBufferSize];
  EntryName(run, runLength, entry, name, kLongNameBufferSize);
  const uint32_t units = NameLength(name);
  const uint8_t attribute = entry[kEntryAttributeOffset];
  const uint8_t group = (attribute & kAttributeVolumeLabel) != 0 ? kGroupLabel
                        : (attribute & kAttributeDirectory) != 0 ? kGroupDirectory
                                                                 : kGroupFile;
  const uint32_t collated =
      CollationKey(name, units, capacity > 1 ? key + 1 : nullptr, capacity > 1 ? capacity - 1 : 0);
  uint32_t unitBytes = 0;
  for (uint32_t i = 0; i <= units; ++i) unitBytes += PutUnit(name[i], nullptr);
  const uint32_t length = 1 + collated + unitBytes + kEntryNameFieldLength;
  if (length > capacity) return length;
  uint8_t* p = key;
  *p++ = group;
  p += collated;
  for (uint32_t i = 0; i <= units; ++i) p += PutUnit(name[i], p);
  memcpy(p, entry + kEntryNameOffset, kEntryNameFieldLength);
  return length;
}

int CompareNameKeys(const void* a, const void* b) {
  const auto* x = static_cast<const EntryKey*>(a);
  const auto* y = static_cast<const EntryKey*>(b);
  const uint32_t common = x->length < y->length ? x->length : y->length;
  const int bytes = memcmp(x->bytes, y->bytes, common);
  if (bytes != 0) return bytes;
  if (x->length != y->length) return x->length < y->length ? -1 : 1;
  return x->offset < y->offset ? -1 : x->offset > y->offset ? 1 : 0;
}
