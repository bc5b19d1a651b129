// The order in which a person reads names, as a file manager sorts them: the root collation of
// the Unicode Collation Algorithm with numbers ordered by value ("Track 2" before "Track 10"),
// digits before letters, letter case and accents deciding only between names that are otherwise
// equal. Names are UTF-16. One collator serves the whole process; it does not depend on the
// locale, so the order is the same on every machine with the same library version.
#pragma once

#include <cstdint>
#include <string>

// Opens the collator. False, with *problem (a short text, static), when it cannot be had.
bool OpenCollation(const char** problem);
// Opens the collator of a locale's tailoring (ICU's name, "sv", "de@collation=phonebook"; empty:
// the root order), with numbers by value and, when caseFirst, the capitals A to Z as letters of
// their own before the small letters ("Zebra" before "apple", as devices that compare bytes
// order them). False, with *problem, when ICU has no
// collation for the locale and would give the root order in its place ("xx"), or fails.
bool OpenCollationFor(const char* locale, bool caseFirst, std::string* problem);
void CloseCollation();

// Writes the sort key of the length UTF-16 units at name into key (capacity bytes) and gives the
// key's length in bytes, its terminating zero byte included; when that is more than capacity,
// key holds nothing of use. Two names compare as their keys compare byte by byte (a key that is
// a prefix of the other sorts first; keys hold no zero byte but the last). Gives 0 when no
// collator is open.
uint32_t CollationKey(const char16_t* name, uint32_t length, uint8_t* key, uint32_t capacity);

// The version of the collation rules and the locale, for a note: "ICU 72.1 root", "ICU 72.1 sv".
const char* CollationVersion();

// Writes into folded (capacity units) the length UTF-16 units at name with each character
// replaced by its simple case folding, as FAT matches names without regard to case; gives the
// number of units written (a character's folding has as many units as the character), or 0
// when capacity is too small.
uint32_t FoldCase(const char16_t* name, uint32_t length, char16_t* folded, uint32_t capacity);
