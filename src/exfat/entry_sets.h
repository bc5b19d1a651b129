// The entry sets of an exFAT directory and the order they are written in: pure functions over
// a directory's bytes as loaded. A set (a primary entry and its secondary entries) moves whole
// and its bytes never change; entries not in use are dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "exfat/volume.h"

// Entry types (the EntryType byte: type code, importance, category and the in-use bit).
constexpr uint8_t kExfatEndOfDirectory = 0x00;
constexpr uint8_t kExfatInUseBit = 0x80;
constexpr uint8_t kExfatSecondaryBit = 0x40;
constexpr uint8_t kExfatBenignBit = 0x20;
constexpr uint8_t kExfatBitmapType = 0x81;
constexpr uint8_t kExfatUpcaseType = 0x82;
constexpr uint8_t kExfatLabelType = 0x83;
constexpr uint8_t kExfatFileType = 0x85;
constexpr uint8_t kExfatGuidType = 0xA0;
constexpr uint8_t kExfatStreamType = 0xC0;
constexpr uint8_t kExfatNameType = 0xC1;
constexpr uint8_t kExfatVendorExtensionType = 0xE0;
constexpr uint8_t kExfatVendorAllocationType = 0xE1;

// Fields of the entries (offsets within the 32 bytes of an entry).
constexpr unsigned kExfatSecondaryCountOffset = 1;   // 8-bit, primary entries
constexpr unsigned kExfatSetChecksumOffset = 2;      // 16-bit, primary entries
constexpr unsigned kExfatFileAttributesOffset = 4;   // 16-bit, File entry
constexpr unsigned kExfatSecondaryFlagsOffset = 1;   // 8-bit, secondary entries
constexpr unsigned kExfatNameLengthOffset = 3;       // 8-bit, stream extension: UTF-16 units
constexpr unsigned kExfatFirstClusterOffset = 20;    // 32-bit, cluster number
constexpr unsigned kExfatDataLengthOffset = 24;      // 64-bit, bytes
constexpr unsigned kExfatValidDataLengthOffset = 8;  // 64-bit, bytes, stream extension
constexpr unsigned kExfatNameUnitsOffset = 2;        // file name entry: 15 UTF-16 units
constexpr unsigned kExfatNameUnitsPerEntry = 15;
constexpr uint16_t kExfatDirectoryAttribute = 0x0010;
constexpr uint8_t kExfatAllocationPossibleFlag = 0x01;  // GeneralSecondaryFlags
constexpr uint8_t kExfatNoFatChainFlag = 0x02;

// The set checksum of count entries at set, the checksum field of the first left out.
uint16_t ExfatSetChecksum(const uint8_t* set, uint32_t count);

// One entry set of a directory.
struct ExfatEntrySet {
  uint32_t first = 0;  // index of its primary entry in the directory
  uint32_t count = 0;  // entries, the primary one included
  uint8_t type = 0;    // the primary entry's type
  bool file = false;   // a File entry set (a file or a directory)
  bool directory = false;
  std::u16string name;        // File sets: the name of the file name entries
  ExfatDirectoryPlace place;  // File sets: the stream extension's clusters
};

// The sets in use of a directory's bytes, in their order there, up to the end of the directory.
// root: the root directory, the only one that may hold the allocation bitmap, up-case table and
// volume label entries. False with one problem text when the directory holds something that may
// not be moved or dropped: a set whose checksum fails, whose secondary count runs past the end,
// whose secondaries are not in the order a set keeps them, a secondary entry outside a set, or a
// critical primary entry of a type not known here.
bool ReadExfatEntrySets(const uint8_t* bytes, size_t size, bool root,
                        std::vector<ExfatEntrySet>* sets, std::string* problem);

// Makes the sort key of a name of length UTF-16 units into key (capacity bytes) and gives its
// length; a length above capacity asks for a larger buffer. Keys compare byte by byte, a key
// that is the prefix of another first. The collation of the program fits here.
using ExfatNameKey = uint32_t (*)(const char16_t* name, uint32_t length, uint8_t* key,
                                  uint32_t capacity);

enum class ExfatOrderOutcome {
  Reordered,  // bytes holds the new directory
  Unchanged,  // the order leaves the directory byte for byte as it was: nothing to write
  Error,      // problem says why; nothing may be written
};

struct ExfatOrdering {
  ExfatOrderOutcome outcome = ExfatOrderOutcome::Error;
  std::vector<uint8_t> bytes;  // as long as the directory given
  std::string problem;
};

// The directory's bytes in the order they are written: the primary entries that are not File
// entries first, in their order, each with its secondaries; then the sets of subdirectories,
// then those of files, each group in the order of their names' keys (ties: by the names' code
// units, then by their place); entries not in use dropped; zeros behind the last set.
ExfatOrdering OrderExfatDirectory(const uint8_t* bytes, size_t size, bool root, ExfatNameKey key);

// The key of a File set in an order of the program's choosing, made from the set's entries (its
// File entry first) into *key; keys compare byte by byte, a key that is the prefix of another
// first.
using ExfatSetKey = void (*)(const uint8_t* entries, const ExfatEntrySet& set,
                             std::vector<uint8_t>* key);
// Rearranges count keys (bytes and lengths) in their sorted order: sets order[i] to the index
// of the key that goes at i.
using ExfatArrange = void (*)(uint32_t count, const uint8_t* const* keys, const uint32_t* lengths,
                              uint32_t* order);

// As OrderExfatDirectory, with every File set in the order of the keys that setKey makes (which
// say where subdirectories go; ties: by the names' code units, then by their place), then
// rearranged by arrange when it is not null.
ExfatOrdering OrderExfatSets(const uint8_t* bytes, size_t size, bool root, ExfatSetKey setKey,
                             ExfatArrange arrange);

// The subdirectories among sets, in their order there.
std::vector<ExfatEntrySet> ExfatSubdirectories(const std::vector<ExfatEntrySet>& sets);

// The first File set among sets whose name is component up-cased, or nullptr.
const ExfatEntrySet* FindExfatName(const std::vector<ExfatEntrySet>& sets,
                                   const ExfatUpcase& upcase, const char16_t* component,
                                   size_t length);
