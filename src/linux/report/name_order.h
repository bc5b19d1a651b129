// The orders of the Linux program: the order of names (its default), in which a directory's
// entries stand as a person reads their names, the order of the last-written times, a random
// order, and the order of short names of the Windows program; and the choices that shape them
// (reverse, where the folders go, prefixes passed over, a locale, case, hidden entries last).
// The order is handed to the sorter (FAT) and to exFAT's ordering as keys and a comparison.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "exfat/entry_sets.h"

enum class NameOrderChoice : uint8_t { Names, ShortNames, Time, Random, Tags };

// A word of --order and the order it names.
struct OrderWord {
  const char* word;
  NameOrderChoice choice;
};
// The words of --order, in the order the help names them.
extern const OrderWord kOrderWords[];
extern const uint32_t kOrderWordCount;

// The bytes of class and group that begin every key of the orders of names, times, random and
// tags; the keys whose first bytes are equal form one group of a directory.
constexpr uint32_t kNameKeyHeadBytes = 2;

// Where a directory's subdirectories stand among its files.
enum class FolderPlace : uint8_t { First, Last, Mixed };

// The choices that shape the orders of names, times and random (the order of short names takes
// none of them).
struct OrderOptions {
  bool reverse = false;                      // each group in the opposite order
  FolderPlace folders = FolderPlace::First;  // the subdirectories before the files, or not
  std::vector<std::string> ignorePrefixes;   // UTF-8; passed over at a name's start, any case
  std::string locale;                        // ICU's tailoring; empty: the root order
  bool caseFirst = false;                    // capitals apart from small letters, first
  bool junkInPlace = false;                  // hidden and dot entries among the others
  bool seeded = false;                       // random: seed given, else one from the system
  uint64_t seed = 0;
};

// The order that a --order value names ("name", "short", "time", "random", "tags"). False for
// any other text.
bool TakeOrderChoice(const char* text, NameOrderChoice* choice);
// The place that a --folders value names ("first", "last", "mixed"). False for any other text.
bool TakeFolderPlace(const char* text, FolderPlace* place);
// The words of --order, separated by commas and "or": "name, short, time, random or tags".
std::string OrderWordsText();

// Sets the sorter to the order chosen, with the default choices. The orders but that of short
// names open the collator; false, with *problem (a short text), when it cannot be had.
bool UseOrder(NameOrderChoice choice, const char** problem);
// Sets the sorter and exFAT's ordering to the order chosen, shaped by options. False, with
// *problem, when the collator of the locale or a seed from the system cannot be had.
bool UseOrderWith(NameOrderChoice choice, const OrderOptions& options, std::string* problem);

// The seed of the random order in use: the one given, or the one drawn from the system.
uint64_t RandomOrderSeed();

// The name of an entry as the order of names reads it, into name (capacity wide characters,
// NUL-terminated; at least kLongNameBufferSize): its long name, when the runLength long-name
// entries at run in front of it are its whole long name; else its 8.3 name as a listing shows
// it, base, dot and extension, with the lower-case flags, in the code page in use.
void EntryName(const uint8_t* run, uint32_t runLength, const uint8_t* entry, char16_t* name,
               uint32_t capacity);

// The key of an entry in the order in use (see name_order.cpp), and the comparison of two.
uint32_t MakeNameKey(const uint8_t* run, uint32_t runLength, const uint8_t* entry, uint8_t* key,
                     uint32_t capacity);
int CompareNameKeys(const void* a, const void* b);

// exFAT: the key of a File set in the order in use, from the set's entries; and the arrangement
// of the keys once sorted (ExfatArrange).
void MakeExfatSetKey(const uint8_t* entries, const ExfatEntrySet& set, std::vector<uint8_t>* key);
// ArrangeKeys when the order in use shuffles or turns round its groups, else null.
extern ExfatArrange exfatArrange;
void ArrangeKeys(uint32_t count, const uint8_t* const* keys, const uint32_t* lengths,
                 uint32_t* order);
