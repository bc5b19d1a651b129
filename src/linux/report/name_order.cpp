// The orders of the Linux program. Within a directory the volume label comes first; then the
// entries that are no junk, then the junk (names that begin with "." and entries with the hidden
// or system attribute: what a Mac or Windows leaves on a card, which a player would meet first),
// unless they are kept in place; within each, the subdirectories, then the files (or the files
// first, or both together), each group in the order chosen:
// - names: the collation order of the entries' names (collation.h), a prefix given passed over;
//   names that collate alike are told apart by their UTF-16 code units, then by the 11 bytes of
//   their 8.3 names, then by their places in the directory, so that the order is total and the
//   same in every run;
// - time: the last-written time, oldest first, equal times in the order of names;
// - random: a shuffle of each group, drawn from the seed and from the names the directory holds,
//   so that the same volume and seed give the same order on every machine.
// --reverse turns each group round.
//
// The key of an entry, made once before the sort, holds all of that but the place, in bytes
// that compare with memcmp: its class (label, others, junk: one byte), its group (one byte),
// then for time the write date and time (four bytes, big-endian), for names and time the
// collation key (which ends in its only zero byte), the name's code units and a zero byte, and
// the 11 bytes of the 8.3 name; for random the 11 bytes of the 8.3 name alone. Each code unit is
// written as UTF-8 writes a number of up to 16 bits (one byte below 0x80, two below 0x800, else
// three), which keeps the order of the units and marks where the name ends. The shuffle and the
// reverse are made on the sorted keys (ArrangeKeys), within each run of keys of one class and
// group.
#include "linux/report/name_order.h"

#include <algorithm>
#include <cstring>

#include "collation/collation.h"
#include "linux/modes/tag_order.h"
#include "linux/report/shuffle.h"
#include "ondisk/bytes.h"
#include "platform/posix/posix_layer.h"
#include "sorter.h"

namespace {

constexpr unsigned kCaseFlagsOffset = 12;
constexpr uint8_t kLowerCaseBase = 0x08;
constexpr uint8_t kLowerCaseExtension = 0x10;
constexpr uint8_t kAttributeVolumeLabel = 0x08;
constexpr uint8_t kAttributeHidden = 0x02;
constexpr uint8_t kAttributeSystem = 0x04;
constexpr unsigned kWriteTimeOffset = 22;  // 16-bit: hours, minutes, two-second units
constexpr unsigned kWriteDateOffset = 24;  // 16-bit: years from 1980, month, day

// exFAT's File entry: its attributes and when it was last written.
constexpr unsigned kExfatLastModifiedOffset = 12;           // 32-bit timestamp, local time
constexpr unsigned kExfatLastModified10msOffset = 21;       // 8-bit, 0 to 199 (tens of ms)
constexpr unsigned kExfatLastModifiedUtcOffsetOffset = 23;  // 8-bit: valid bit, quarter hours
constexpr uint16_t kExfatHiddenAttribute = 0x0002;
constexpr uint16_t kExfatSystemAttribute = 0x0004;
constexpr uint8_t kExfatUtcOffsetValid = 0x80;

// The classes of a directory's entries, in their order.
constexpr uint8_t kClassLabel = 0;
constexpr uint8_t kClassOthers = 1;
constexpr uint8_t kClassJunk = 2;
constexpr uint32_t kKeyHead = kNameKeyHeadBytes;

// The order in use and its choices, set by UseOrderWith.
NameOrderChoice orderChoice = NameOrderChoice::Names;
OrderOptions orderOptions;
std::vector<std::u16string> foldedPrefixes;  // the prefixes, case-folded
uint64_t runSeed = 0;                        // the seed of the random order in use

// The group byte of a subdirectory or a file, where --folders puts them.
uint8_t GroupOf(bool directory) {
  switch (orderOptions.folders) {
    case FolderPlace::First:
      return directory ? 0 : 1;
    case FolderPlace::Last:
      return directory ? 1 : 0;
    case FolderPlace::Mixed:
      break;
  }
  return 0;
}

// The class byte of an entry that is not the volume label.
uint8_t ClassOf(const char16_t* name, bool hiddenOrSystem) {
  if (orderOptions.junkInPlace) return kClassOthers;
  return name[0] == u'.' || hiddenOrSystem ? kClassJunk : kClassOthers;
}

// How many units at the start of the name (length units) the longest prefix given covers, with
// no regard to case; 0 when none does, or when one would cover the whole name.
uint32_t PrefixLength(const char16_t* name, uint32_t length) {
  uint32_t longest = 0;
  for (const std::u16string& prefix : foldedPrefixes) {
    const auto size = static_cast<uint32_t>(prefix.size());
    if (size <= longest || size >= length) continue;
    char16_t folded[kLongNameBufferSize];
    if (size > kLongNameBufferSize || FoldCase(name, size, folded, size) != size) continue;
    if (std::u16string(folded, size) == prefix) longest = size;
  }
  return longest;
}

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

// Writes the key's part of the order of names, the collation key, the code units and a zero,
// into out (capacity bytes) and gives its length; when that is more than capacity, out holds
// nothing of use.
uint32_t PutNamePart(const char16_t* name, uint32_t units, uint8_t* out, uint32_t capacity);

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

uint32_t PutNamePart(const char16_t* name, uint32_t units, uint8_t* out, uint32_t capacity) {
  const uint32_t skip = PrefixLength(name, units);
  // The collator writes its key whole only into room enough for it, and gives its length.
  const uint32_t collated = CollationKey(name + skip, units - skip, out, capacity);
  uint32_t length = collated;
  for (uint32_t i = 0; i <= units; ++i) length += PutUnit(name[i], nullptr);
  if (out == nullptr || capacity < length) return length;
  uint8_t* p = out + collated;
  for (uint32_t i = 0; i <= units; ++i) p += PutUnit(name[i], p);
  return length;
}

void PutBigEndian16(uint8_t* out, uint16_t value) {
  out[0] = static_cast<uint8_t>(value >> 8);
  out[1] = static_cast<uint8_t>(value);
}

// The sorted keys of a FAT directory, shuffled or turned round (ArrangeKeys).
void ArrangeEntryKeys(EntryKey* keys, uint32_t count) {
  std::vector<const uint8_t*> bytes(count);
  std::vector<uint32_t> lengths(count);
  std::vector<uint32_t> order(count);
  for (uint32_t i = 0; i < count; ++i) {
    bytes[i] = keys[i].bytes;
    lengths[i] = keys[i].length;
  }
  ArrangeKeys(count, bytes.data(), lengths.data(), order.data());
  std::vector<EntryKey> sorted(keys, keys + count);
  for (uint32_t i = 0; i < count; ++i) keys[i] = sorted[order[i]];
}

// The instant an exFAT File entry was last written, in hundredths of a second from 1980 in UTC,
// moved up so that it is never negative: its local timestamp, its tens of milliseconds, less its
// offset from UTC when that is valid (else it is taken as UTC).
uint64_t ExfatWrittenInstant(const uint8_t* file) {
  const uint32_t stamp = Get32(file + kExfatLastModifiedOffset);
  const int64_t year = 1980 + (stamp >> 25);
  const int64_t month = (stamp >> 21) & 0x0F;
  const int64_t day = (stamp >> 16) & 0x1F;
  // Days from 1 March of year 0 (a proleptic Gregorian count), so that leap days fall last.
  const int64_t y = month <= 2 ? year - 1 : year;
  const int64_t m = month <= 2 ? month + 9 : month - 3;
  const int64_t days = 365 * y + y / 4 - y / 100 + y / 400 + (153 * m + 2) / 5 + day;
  const int64_t seconds = days * 86400 + ((stamp >> 11) & 0x1F) * 3600 +
                          ((stamp >> 5) & 0x3F) * 60 + (stamp & 0x1F) * 2;
  int64_t hundredths = seconds * 100 + file[kExfatLastModified10msOffset];
  const uint8_t offset = file[kExfatLastModifiedUtcOffsetOffset];
  if ((offset & kExfatUtcOffsetValid) != 0) {
    // Seven bits, signed, in quarters of an hour east of UTC.
    const int quarters = (offset & 0x40) != 0 ? static_cast<int>(offset & 0x7F) - 0x80
                                              : static_cast<int>(offset & 0x7F);
    hundredths -= static_cast<int64_t>(quarters) * 15 * 60 * 100;
  }
  return static_cast<uint64_t>(hundredths) + (uint64_t{1} << 62);
}

}  // namespace

const OrderWord kOrderWords[] = {
    {"name", NameOrderChoice::Names}, {"short", NameOrderChoice::ShortNames},
    {"time", NameOrderChoice::Time},  {"random", NameOrderChoice::Random},
    {"tags", NameOrderChoice::Tags},
};
const uint32_t kOrderWordCount = sizeof kOrderWords / sizeof kOrderWords[0];
ExfatArrange exfatArrange = nullptr;

bool TakeOrderChoice(const char* text, NameOrderChoice* choice) {
  for (uint32_t i = 0; i < kOrderWordCount; ++i) {
    if (strcmp(text, kOrderWords[i].word) == 0) {
      *choice = kOrderWords[i].choice;
      return true;
    }
  }
  return false;
}

bool TakeFolderPlace(const char* text, FolderPlace* place) {
  static const struct {
    const char* word;
    FolderPlace place;
  } kPlaces[] = {
      {"first", FolderPlace::First}, {"last", FolderPlace::Last}, {"mixed", FolderPlace::Mixed}};
  for (const auto& p : kPlaces) {
    if (strcmp(text, p.word) == 0) {
      *place = p.place;
      return true;
    }
  }
  return false;
}

std::string OrderWordsText() {
  std::string text;
  for (uint32_t i = 0; i < kOrderWordCount; ++i) {
    if (i > 0) text += i + 1 == kOrderWordCount ? " or " : ", ";
    text += kOrderWords[i].word;
  }
  return text;
}

bool UseOrder(NameOrderChoice choice, const char** problem) {
  static std::string why;
  if (UseOrderWith(choice, OrderOptions(), &why)) return true;
  *problem = why.c_str();
  return false;
}

bool UseOrderWith(NameOrderChoice choice, const OrderOptions& options, std::string* problem) {
  orderChoice = choice;
  orderOptions = options;
  if (choice == NameOrderChoice::ShortNames) {
    entryOrder = {nullptr, nullptr, nullptr};
    exfatArrange = nullptr;
    return true;
  }
  foldedPrefixes.clear();
  for (const std::string& prefix : options.ignorePrefixes) {
    std::u16string wide;
    if (!Utf8ToWide(prefix, &wide)) {
      *problem = "the prefix '" + prefix + "' is not valid UTF-8";
      return false;
    }
    std::u16string folded(wide.size(), u'\0');
    if (!wide.empty() && FoldCase(wide.data(), static_cast<uint32_t>(wide.size()), folded.data(),
                                  static_cast<uint32_t>(folded.size())) != wide.size()) {
      *problem = "the prefix '" + prefix + "' cannot be case-folded";
      return false;
    }
    if (!folded.empty()) foldedPrefixes.push_back(folded);
  }
  runSeed = options.seed;
  if (choice == NameOrderChoice::Random && !options.seeded && !SeedFromTheSystem(&runSeed)) {
    *problem = "no seed for the random order could be had from the system's random source";
    return false;
  }
  if (!OpenCollationFor(options.locale.c_str(), options.caseFirst, problem)) return false;
  const bool arranges = choice == NameOrderChoice::Random || options.reverse;
  entryOrder = {choice == NameOrderChoice::Tags ? MakeTagKey : MakeNameKey, CompareNameKeys,
                arranges ? ArrangeEntryKeys : nullptr};
  exfatArrange = arranges ? ArrangeKeys : nullptr;
  return true;
}

uint64_t RandomOrderSeed() { return runSeed; }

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
  uint8_t head[kKeyHead + 4];
  uint32_t headLength = kKeyHead;
  if ((attribute & kAttributeVolumeLabel) != 0) {
    head[0] = kClassLabel;
    head[1] = 0;
  } else {
    head[0] = ClassOf(name, (attribute & (kAttributeHidden | kAttributeSystem)) != 0);
    head[1] = GroupOf((attribute & kAttributeDirectory) != 0);
  }
  if (orderChoice == NameOrderChoice::Time) {
    PutBigEndian16(head + kKeyHead, Get16(entry + kWriteDateOffset));
    PutBigEndian16(head + kKeyHead + 2, Get16(entry + kWriteTimeOffset));
    headLength += 4;
  }
  if (orderChoice == NameOrderChoice::Random) {
    const uint32_t length = headLength + kEntryNameFieldLength;
    if (length > capacity) return length;
    memcpy(key, head, headLength);
    memcpy(key + headLength, entry + kEntryNameOffset, kEntryNameFieldLength);
    return length;
  }
  const uint32_t room = capacity > headLength ? capacity - headLength : 0;
  const uint32_t namePart = PutNamePart(name, units, room > 0 ? key + headLength : nullptr, room);
  const uint32_t length = headLength + namePart + kEntryNameFieldLength;
  if (length > capacity) return length;
  memcpy(key, head, headLength);
  memcpy(key + headLength + namePart, entry + kEntryNameOffset, kEntryNameFieldLength);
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

void MakeExfatSetKey(const uint8_t* entries, const ExfatEntrySet& set, std::vector<uint8_t>* key) {
  const auto units = static_cast<uint32_t>(set.name.size());
  const uint16_t attributes = Get16(entries + kExfatFileAttributesOffset);
  key->clear();
  key->push_back(ClassOf(set.name.c_str(),
                         (attributes & (kExfatHiddenAttribute | kExfatSystemAttribute)) != 0));
  key->push_back(GroupOf(set.directory));
  if (orderChoice == NameOrderChoice::Tags) {
    // The file's disc and track behind the group; a folder's as those of a file without tags.
    uint8_t numbers[kTagKeyBytes];
    if (set.directory) {
      PutTagKeyBytes(TrackTags(), numbers);
      key->insert(key->end(), numbers, numbers + kTagKeyBytes);
    } else {
      const std::vector<uint8_t> prefix = ExfatTagPrefix(entries, set.count);
      key->insert(key->end(), prefix.begin(), prefix.end());
    }
  }
  if (orderChoice == NameOrderChoice::Random) {
    // The code units alone: a name is one of its directory's alone, whatever the collation.
    for (char16_t unit : set.name) {
      key->push_back(static_cast<uint8_t>(unit >> 8));
      key->push_back(static_cast<uint8_t>(unit));
    }
    return;
  }
  if (orderChoice == NameOrderChoice::Time) {
    const uint64_t instant = ExfatWrittenInstant(entries);
    for (int shift = 56; shift >= 0; shift -= 8)
      key->push_back(static_cast<uint8_t>(instant >> shift));
  }
  const size_t head = key->size();
  key->resize(head + 64 + 4 * static_cast<size_t>(units));
  auto room = static_cast<uint32_t>(key->size() - head);
  const uint32_t length = PutNamePart(set.name.c_str(), units, key->data() + head, room);
  if (length > room) {
    key->resize(head + length);
    room = length;
    PutNamePart(set.name.c_str(), units, key->data() + head, room);
  }
  key->resize(head + length);
}

void ArrangeKeys(uint32_t count, const uint8_t* const* keys, const uint32_t* lengths,
                 uint32_t* order) {
  for (uint32_t i = 0; i < count; ++i) order[i] = i;
  const bool random = orderChoice == NameOrderChoice::Random;
  uint64_t state = 0;
  if (random) {
    // The directory's part of the seed: every key, in the order sorted, which the random order
    // makes of names and places alone.
    uint64_t hash = 0;
    for (uint32_t i = 0; i < count; ++i) hash = HashBytes(keys[i], lengths[i], hash);
    state = ShuffleState(runSeed, hash);
  }
  uint32_t begin = 0;
  while (begin < count) {
    uint32_t end = begin + 1;
    while (end < count && lengths[end] >= kKeyHead && lengths[begin] >= kKeyHead &&
           memcmp(keys[end], keys[begin], kKeyHead) == 0)
      ++end;
    uint32_t* run = order + begin;
    const uint32_t size = end - begin;
    if (random)
      ShuffleItems(&state, size, [run](uint32_t a, uint32_t b) { std::swap(run[a], run[b]); });
    if (orderOptions.reverse) std::reverse(run, run + size);
    begin = end;
  }
}
