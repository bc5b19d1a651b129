// The orders of the Linux program: the order of names (its default), in which a directory's
// entries stand as a person reads their names, and the order of short names of the Windows
// program. The order of names is handed to the sorter as its keys and comparison.
#pragma once

#include <cstdint>

enum class NameOrderChoice : uint8_t { Names, ShortNames, Tags };

// The order that a --order value names: "name", "short" or "tags". False for any other text.
bool TakeOrderChoice(const char* text, NameOrderChoice* choice);

// Sets the sorter to the order chosen. The order of names opens the collator; false, with
// *problem (a short text), when it cannot be had.
bool UseOrder(NameOrderChoice choice, const char** problem);

// The name of an entry as the order of names reads it, into name (capacity wide characters,
// NUL-terminated; at least kLongNameBufferSize): its long name, when the runLength long-name
// entries at run in front of it are its whole long name; else its 8.3 name as a listing shows
// it, base, dot and extension, with the lower-case flags, in the code page in use.
void EntryName(const uint8_t* run, uint32_t runLength, const uint8_t* entry, char16_t* name,
               uint32_t capacity);

// The key of an entry in the order of names (see name_order.cpp), and the comparison of two.
uint32_t MakeNameKey(const uint8_t* run, uint32_t runLength, const uint8_t* entry, uint8_t* key,
                     uint32_t capacity);
int CompareNameKeys(const void* a, const void* b);
