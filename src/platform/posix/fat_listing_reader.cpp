// Stands in for the file system driver's reading of directories: the boot sector check and whole
// directories decoded entry by entry over reads of the volume (volume_device.h). Read-only.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ondisk/boot_sector.h"
#include "ondisk/bytes.h"
#include "platform/platform.h"
#include "platform/posix/fat_listing.h"
#include "platform/posix/posix_layer.h"
#include "platform/posix/volume_device.h"

namespace {

constexpr uint32_t kBootBytes = kBootSectorBytes;

// A directory holds at most 65,536 entries of 32 bytes.

// Directory entry fields.
constexpr uint32_t kEntryBytes = kDirectoryEntryBytes;
constexpr unsigned kAttributeOffset = 11;     // 8-bit
constexpr unsigned kCaseFlagsOffset = 12;     // 8-bit
constexpr unsigned kLongChecksumOffset = 13;  // 8-bit, in a long-name entry
constexpr unsigned kClusterHighOffset = 20;   // 16-bit, FAT32 only
constexpr unsigned kClusterLowOffset = 26;    // 16-bit
constexpr unsigned kFileSizeOffset = 28;      // 32-bit
constexpr uint8_t kEndMarker = 0x00;          // first byte: no entry from here on
constexpr uint8_t kDeleted = 0xE5;            // first byte
constexpr uint8_t kStoredE5 = 0x05;           // first byte standing for 0xE5
constexpr uint8_t kAttributeLongName = 0x0F;  // exactly this value
constexpr uint8_t kAttributeVolumeLabel = 0x08;
constexpr uint8_t kAttributeFileBits = 0x37;  // read-only, hidden, system, directory, archive
constexpr uint32_t kAttributeNormal = 0x80;   // what a listing shows for no bits at all
constexpr uint8_t kLowerCaseBase = 0x08;      // in the case flags
constexpr uint8_t kLowerCaseExtension = 0x10;
constexpr uint8_t kLastLongEntry = 0x40;  // in the sequence byte of a long-name entry
constexpr uint8_t kSequenceMask = 0x3F;
constexpr int kMaxLongEntries = 20;  // 20 x 13 characters hold every long name
constexpr int kCharsPerLongEntry = 13;
constexpr size_t kMaxLongName = 255;
// Where the 13 characters of a long-name entry stand, each 16-bit.
constexpr unsigned kLongCharOffsets[kCharsPerLongEntry] = {1,  3,  5,  7,  9,  14, 16,
                                                           18, 20, 22, 24, 28, 30};

// Reads size bytes at offset of the volume, all of them or none: a short read, or one that would
// reach past the end of the volume, is a failure.
bool ReadExactly(const ListingVolume& volume, uint64_t offset, uint8_t* buffer, uint32_t size,
                 uint32_t* code) {
  return ReadVolumeBytes(volume.device, offset, buffer, size, code);
}

// Fills the geometry from a FAT12, FAT16 or FAT32 boot sector (see ClassifyBootSector); false for
// any other sector.
bool TakeBootSector(const uint8_t* sector, ListingVolume* volume) {
  const BootSector boot = ClassifyBootSector(sector);
  if (!boot.IsFat()) return false;
  const uint32_t bytesPerSector = boot.bytesPerSector;
  volume->isFat32 = boot.IsFat32();
  volume->fatBits = FatBits(boot);
  volume->bytesPerCluster = bytesPerSector * boot.sectorsPerCluster;
  volume->fatOffset = uint64_t{boot.reservedSectors} * bytesPerSector;
  volume->fatBytes = uint64_t{boot.sectorsPerFat} * bytesPerSector;
  volume->rootOffset = boot.fatsEnd * bytesPerSector;
  volume->rootBytes = boot.IsFat32() ? 0 : boot.rootEntries * kEntryBytes;
  volume->dataOffset = boot.dataStart * bytesPerSector;
  volume->lastCluster = boot.lastCluster;
  volume->rootCluster = boot.rootCluster;
  uint32_t maxClusters =
      (kMaxListedDirectoryBytes + volume->bytesPerCluster - 1) / volume->bytesPerCluster;
  if (maxClusters > volume->lastCluster - 1) maxClusters = volume->lastCluster - 1;
  volume->maxDirClusters = maxClusters;
  return true;
}

// A long-name run in the making: the entries seen so far, from the last part of the name down.
// They are kept as they stand on disk, to decode the name at the short entry; a search also
// compares each part with the name it looks for as the part comes.
struct LongNameRun {
  int next = 0;  // the sequence number that the next entry must carry; 0: none expected
  bool active = false;
  uint8_t checksum = 0;
  int count = 0;             // entries of the whole run
  bool mayBeWanted = false;  // a search: the parts so far agree with the name searched for
  uint8_t parts[kMaxLongEntries][kEntryBytes] = {};  // by sequence number, from 1
};

// The checksum of an 11-byte name field that each long-name entry of its run carries.
uint8_t NameChecksum(const uint8_t* name) {
  uint8_t sum = 0;
  for (unsigned i = 0; i < 11; ++i)
    sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + name[i]);
  return sum;
}

char16_t UpperCase(char16_t c);

// UpperCase, with the characters of ASCII at hand.
inline char16_t Fold(char16_t c) {
  if (c >= 0x80) return UpperCase(c);
  return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 0x20) : c;
}

// True when the part of a long name that entry holds (sequence number number) agrees with
// wanted: the same characters without regard to letter case where wanted has them, the NUL
// right behind its end, and anything after that.
bool PartAgrees(const uint8_t* entry, int number, const std::u16string& wanted) {
  const size_t start = static_cast<size_t>(number - 1) * kCharsPerLongEntry;
  for (size_t i = 0; i < kCharsPerLongEntry; ++i) {
    const size_t at = start + i;
    if (at > wanted.size()) break;
    const char16_t c = static_cast<char16_t>(Get16(entry + kLongCharOffsets[i]));
    if (at == wanted.size()) return c == 0;
    if (Fold(c) != Fold(wanted[at])) return false;
  }
  return true;
}

// Takes one long-name entry into the run; wanted is the name that a search looks for, or null.
void TakeLongNameEntry(const uint8_t* entry, LongNameRun* run, const std::u16string* wanted) {
  const uint8_t sequence = entry[0];
  const int number = sequence & kSequenceMask;
  const bool last = (sequence & kLastLongEntry) != 0;
  if ((sequence & 0x80) != 0 || number < 1 || number > kMaxLongEntries) {
    run->active = false;
    return;
  }
  if (last) {
    run->active = true;
    run->count = number;
    run->checksum = entry[kLongChecksumOffset];
    if (wanted != nullptr) {
      const size_t length = wanted->size();
      run->mayBeWanted = length > 0 && length <= kMaxLongName &&
                         length <= static_cast<size_t>(number) * kCharsPerLongEntry;
    }
  } else if (!run->active || number != run->next || entry[kLongChecksumOffset] != run->checksum) {
    run->active = false;
    return;
  }
  // The parts are kept in a search too, so that the entry it takes has its long name as stored.
  memcpy(run->parts[number - 1], entry, kEntryBytes);
  if (wanted != nullptr && run->mayBeWanted) run->mayBeWanted = PartAgrees(entry, number, *wanted);
  run->next = number - 1;
}

// The long name of a complete run whose checksum matches the short entry, or false.
bool TakeLongName(const LongNameRun& run, const uint8_t* entry, std::u16string* name) {
  if (!run.active || run.next != 0 || run.checksum != NameChecksum(entry)) return false;
  // The characters part by part, up to the first NUL or the end of the last part.
  char16_t units[kMaxLongEntries * kCharsPerLongEntry];
  int length = 0;
  bool ended = false;
  for (int part = 0; part < run.count && !ended; ++part) {
    for (const unsigned offset : kLongCharOffsets) {
      const auto c = static_cast<char16_t>(Get16(run.parts[part] + offset));
      if (c == 0) {
        ended = true;
        break;
      }
      units[length++] = c;
    }
  }
  if (length == 0 || static_cast<size_t>(length) > kMaxLongName) return false;
  name->assign(units, static_cast<size_t>(length));
  return true;
}

// The length of one part of an 8.3 name: its bytes up to the trailing blanks or a NUL.
unsigned NamePartLength(const uint8_t* bytes, unsigned size) {
  unsigned length = 0;
  while (length < size && bytes[length] != 0) ++length;
  while (length > 0 && bytes[length - 1] == ' ') --length;
  return length;
}

// Puts one part of an 8.3 name (bytes up to the trailing blanks or a NUL), decoded with the
// code page in use, at out + at; lowerCase brings the letters A to Z to lower case, as the case
// flags ask. Gives the place behind it.
unsigned PutNamePart(const uint8_t* bytes, unsigned size, bool lowerCase, char16_t* out,
                     unsigned at) {
  const unsigned length = NamePartLength(bytes, size);
  for (unsigned i = 0; i < length; ++i) {
    char16_t c = OemToUnicode(bytes[i]);
    if (lowerCase && c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    out[at++] = c;
  }
  return at;
}

// The 8.3 name as NAME.EXT into *out, with the case flags applied when withCase is set.
void TakeShortName(const uint8_t* entry, bool withCase, std::u16string* out) {
  uint8_t name[11];
  for (unsigned i = 0; i < 11; ++i) name[i] = entry[i];
  if (name[0] == kStoredE5) name[0] = kDeleted;
  const uint8_t flags = entry[kCaseFlagsOffset];
  char16_t units[12];
  const unsigned dot = PutNamePart(name, 8, withCase && (flags & kLowerCaseBase) != 0, units, 0);
  units[dot] = u'.';
  unsigned end =
      PutNamePart(name + 8, 3, withCase && (flags & kLowerCaseExtension) != 0, units, dot + 1);
  if (end == dot + 1) end = dot;
  out->assign(units, end);
}

// The simple upper case of a character, as names are compared without regard to letter case:
// ASCII, Latin-1, Latin Extended-A, basic Greek and Cyrillic.
char16_t UpperCase(char16_t c) {
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 0x20);
  if (c < 0xE0) return c;
  if (c <= 0xFE) return c == 0xF7 ? c : static_cast<char16_t>(c - 0x20);
  if (c == 0xFF) return 0x178;
  if (c >= 0x100 && c <= 0x17F) {
    if (c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
    const bool oddUpper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (oddUpper) return (c & 1) == 0 ? static_cast<char16_t>(c - 1) : c;
    return (c & 1) == 1 ? static_cast<char16_t>(c - 1) : c;
  }
  if (c == 0x3C2) return 0x3A3;
  if (c >= 0x3B1 && c <= 0x3C9) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 0x50);
  return c;
}

// True when the entry has a valid long name, and a search found every part of it to agree with
// the name it looks for.
bool LongNameIs(const LongNameRun& run, const uint8_t* entry) {
  return run.active && run.next == 0 && run.mayBeWanted && run.checksum == NameChecksum(entry);
}

// True when the 8.3 name of the entry, NAME.EXT as TakeShortName makes it, is name. Letter case
// does not count, and so neither do the lower-case flags.
bool ShortNameIs(const uint8_t* entry, const std::u16string& name) {
  auto same = [](uint8_t byte, char16_t c) {
    return Fold(byte < 0x80 ? static_cast<char16_t>(byte) : OemToUnicode(byte)) == Fold(c);
  };
  if (name.empty()) return false;
  // Most names differ in their first character.
  const uint8_t first = entry[0] == kStoredE5 ? kDeleted : entry[0];
  if (first != ' ' && first != 0 && !same(first, name[0])) return false;
  const unsigned base = NamePartLength(entry, 8);
  const unsigned extension = NamePartLength(entry + 8, 3);
  if (base + extension + (extension > 0 ? 1u : 0u) != name.size()) return false;
  for (unsigned i = 0; i < base; ++i)
    if (!same(i == 0 && entry[0] == kStoredE5 ? kDeleted : entry[i], name[i])) return false;
  if (extension == 0) return true;
  if (name[base] != u'.') return false;
  for (unsigned i = 0; i < extension; ++i)
    if (!same(entry[8 + i], name[base + 1 + i])) return false;
  return true;
}

// One read of a directory: the long-name run in the making, the entry in hand (its strings
// reused from entry to entry), and either the name searched for or the whole listing.
struct DirectoryScan {
  LongNameRun run;
  ListingEntry entry;
  const std::u16string* wanted;  // null: every entry is kept
  bool foldersOnly = false;      // only the entries of folders are kept (and named)
  bool filesUnnamed = false;     // files whose 8.3 names show them listed are kept without names
  std::vector<ListingEntry>* entries;
  // The place of the last entry in front of which no long-name run was in the making: a read
  // that begins there decodes what follows exactly as this one does, as a run begins afresh at
  // its last-part entry and nothing else carries over from entry to entry.
  DirectoryPlace quiet;
};

enum class ScanStep { More, End, Found };

// Decodes the entries of bytes in on-disk order: up to the end marker, or to the first entry
// named as wanted when a name is searched for. bytes stand at place in the directory of a FAT32
// volume (isFat32) or a FAT16 one.
ScanStep TakeEntries(bool isFat32, const uint8_t* bytes, uint32_t size, const DirectoryPlace& place,
                     DirectoryScan* scan) {
  LongNameRun* run = &scan->run;
  ListingEntry* listed = &scan->entry;
  for (uint32_t at = 0; at + kEntryBytes <= size; at += kEntryBytes) {
    const uint8_t* entry = bytes + at;
    if (!run->active) scan->quiet = {place.step, place.cluster, place.offset + at};
    if (entry[0] == kEndMarker) return ScanStep::End;
    if (entry[0] == kDeleted) {
      run->active = false;
      continue;
    }
    const uint8_t attributes = entry[kAttributeOffset];
    if (attributes == kAttributeLongName) {
      TakeLongNameEntry(entry, run, scan->wanted);
      continue;
    }
    if ((attributes & kAttributeVolumeLabel) != 0) {
      run->active = false;
      continue;
    }
    // A walk of the tree alone passes over the files before their names are decoded.
    if (scan->foldersOnly && (attributes & kFindAttributeDirectory) == 0) {
      run->active = false;
      continue;
    }
    listed->attributes = attributes & kAttributeFileBits;
    if (listed->attributes == 0) listed->attributes = kAttributeNormal;
    listed->firstCluster = Get16(entry + kClusterLowOffset);
    if (isFat32)
      listed->firstCluster |= static_cast<uint32_t>(Get16(entry + kClusterHighOffset)) << 16;
    listed->size = Get32(entry + kFileSizeOffset);
    // A file whose 8.3 name is not all blanks is listed whatever its long name, and one whose
    // name does not begin with a dot is no dot entry: a walk for the units of files takes it
    // without decoding its names.
    if (scan->filesUnnamed && (attributes & kFindAttributeDirectory) == 0 && entry[0] != '.' &&
        (NamePartLength(entry, 8) > 0 || NamePartLength(entry + 8, 3) > 0)) {
      listed->longName.clear();
      listed->shortName.clear();
      listed->storedName.clear();
      run->active = false;
      scan->entries->push_back(*listed);
      continue;
    }
    TakeShortName(entry, false, &listed->storedName);
    // A search compares the names where they stand, and names only the entry it takes.
    if (scan->wanted != nullptr && !LongNameIs(*run, entry) && !ShortNameIs(entry, *scan->wanted)) {
      run->active = false;
      continue;
    }
    if (TakeLongName(*run, entry, &listed->longName)) {
      listed->shortName = listed->storedName;
    } else {
      TakeShortName(entry, true, &listed->longName);
      listed->shortName.clear();
    }
    run->active = false;
    if (scan->wanted != nullptr) {
      scan->entries->push_back(*listed);
      return ScanStep::Found;
    }
    // A name of blanks only names nothing that a path could reach.
    if (!listed->longName.empty()) scan->entries->push_back(*listed);
  }
  return ScanStep::More;
}

// A block of the first FAT as one read of a directory keeps it, so that the links of a chain
// whose clusters lie near each other cost one read of the volume, not one each.
constexpr uint32_t kFatBlockBytes = 4096;
struct FatBlock {
  uint64_t start = 0;  // bytes from the start of the FAT
  uint32_t size = 0;   // 0: none read yet
  uint8_t bytes[kFatBlockBytes];
};

// The FAT entry of cluster, masked to its 28 bits on FAT32, read through the block. A FAT12 entry
// that straddles the end of the block is read alone, both of its bytes.
bool ReadFatEntry(const ListingVolume& volume, uint32_t cluster, FatBlock* block, uint32_t* value,
                  uint32_t* code) {
  const uint32_t width = FatEntryBytes(volume.fatBits);
  const uint64_t at = FatEntryOffset(volume.fatBits, cluster);
  if (block->size == 0 || at < block->start || at + width > block->start + block->size) {
    block->size = 0;
    const uint64_t start = at - at % kFatBlockBytes;
    const uint64_t left = volume.fatBytes > start ? volume.fatBytes - start : 0;
    const uint32_t size = static_cast<uint32_t>(left < kFatBlockBytes ? left : kFatBlockBytes);
    if (at + width <= start + size &&
        ReadExactly(volume, volume.fatOffset + start, block->bytes, size, code)) {
      block->start = start;
      block->size = size;
    }
  }
  uint8_t bytes[4] = {};
  if (block->size != 0) {
    for (uint32_t i = 0; i < width; ++i) bytes[i] = block->bytes[at - block->start + i];
  } else if (!ReadExactly(volume, volume.fatOffset + at, bytes, width, code)) {
    // The entry alone, where the whole block could not be read.
    return false;
  }
  *value = FatEntryValue(volume.fatBits, cluster, bytes);
  return true;
}

// True when cluster may stand at step (counted from 0) of a directory's chain: inside the data
// region, and no more clusters in front of it than a directory can have (else the chain loops).
bool IsDirectoryCluster(const ListingVolume& volume, uint32_t cluster, uint32_t step) {
  return cluster >= 2 && cluster <= volume.lastCluster && step < volume.maxDirClusters;
}

uint64_t ClusterOffset(const ListingVolume& volume, uint32_t cluster) {
  return volume.dataOffset + uint64_t{cluster - 2} * volume.bytesPerCluster;
}

bool IsEndOfChain(const ListingVolume& volume, uint32_t next) {
  return next >= FatEndOfChain(volume.fatBits);
}

// Reads the directory that begins at firstCluster into scan, from from on (the place of an
// entry of cluster at step of the chain; from.offset 0 at the start of the directory). *step
// tells how the read ended: at the end of the directory (End, also the end of the chain),
// at the entry searched for (Found). False with *code when a read fails or the chain is
// damaged before the read ends.
bool ScanDirectory(const ListingVolume& volume, uint32_t firstCluster, uint32_t cluster,
                   const DirectoryPlace& from, FatBlock* fatBlock, DirectoryScan* scan,
                   ScanStep* step, uint32_t* code) {
  std::vector<uint8_t> buffer;
  if (firstCluster == 0 && !volume.isFat32) {
    buffer.resize(volume.rootBytes - from.offset);
    if (!ReadExactly(volume, volume.rootOffset + from.offset, buffer.data(),
                     volume.rootBytes - from.offset, code))
      return false;
    *step = TakeEntries(volume.isFat32, buffer.data(), volume.rootBytes - from.offset, from, scan);
    return true;
  }

  // Every step of the chain is checked: a cluster outside the data region, a free or bad
  // cluster, or more clusters than a directory can have (a loop) ends the walk as damage.
  buffer.resize(volume.bytesPerCluster);
  uint32_t offset = from.offset;
  for (uint32_t at = from.step;; ++at) {
    if (!IsDirectoryCluster(volume, cluster, at)) {
      *code = kErrorFileCorrupt;
      return false;
    }
    const uint32_t size = volume.bytesPerCluster - offset;
    if (!ReadExactly(volume, ClusterOffset(volume, cluster) + offset, buffer.data(), size, code))
      return false;
    *step = TakeEntries(volume.isFat32, buffer.data(), size, {at, cluster, offset}, scan);
    if (*step != ScanStep::More) return true;
    offset = 0;
    uint32_t next = 0;
    if (!ReadFatEntry(volume, cluster, fatBlock, &next, code)) return false;
    if (IsEndOfChain(volume, next)) {
      *step = ScanStep::End;
      return true;
    }
    cluster = next;
  }
}

// 64-bit FNV-1a of a name with its letters brought to upper case, as searches compare them.
uint64_t FoldedNameHash(const std::u16string& name) {
  uint64_t hash = 0xCBF29CE484222325u;
  for (char16_t c : name) {
    const char16_t folded = Fold(c);
    hash = (hash ^ (folded & 0xFFu)) * 0x100000001B3u;
    hash = (hash ^ (folded >> 8)) * 0x100000001B3u;
  }
  return hash;
}

}  // namespace

// --- A directory decoded from its bytes in memory --------------------------------------------

void DecodeListingEntries(const uint8_t* bytes, size_t size, bool isFat32,
                          std::vector<ListingEntry>* entries) {
  entries->clear();
  DirectoryScan scan;
  scan.wanted = nullptr;
  scan.entries = entries;
  // TakeEntries counts in 32 bits; a long image goes through it in pieces of whole entries, the
  // long-name run carried from one to the next as between the clusters of a chain.
  constexpr size_t kPiece = size_t{1} << 30;
  for (size_t at = 0; at < size; at += kPiece) {
    const uint32_t piece = static_cast<uint32_t>(std::min(kPiece, size - at));
    if (TakeEntries(isFat32, bytes + at, piece, DirectoryPlace{}, &scan) != ScanStep::More) return;
  }
}

bool OpenListingVolume(const RegisteredDrive& drive, ListingVolume* volume, uint32_t* code) {
  // The same part of the file or device as the volume device gives the sorter, read-only.
  if (!OpenVolumeDevice(drive, true, VolumeWitness::Listing, &volume->device)) {
    // A volume that is not there is a drive that is not there: its paths are not found.
    *code = errno == ENOENT ? kErrorPathNotFound : ErrorFromErrno(errno, kErrorReadFault);
    return false;
  }
  uint8_t boot[kBootBytes];
  if (!ReadExactly(*volume, 0, boot, kBootBytes, code)) {
    if (*code == kErrorSectorNotFound) *code = kErrorUnrecognizedVolume;
    CloseListingVolume(volume);
    return false;
  }
  if (!TakeBootSector(boot, volume)) {
    *code = kErrorUnrecognizedVolume;
    CloseListingVolume(volume);
    return false;
  }
  return true;
}

void CloseListingVolume(ListingVolume* volume) { CloseVolumeDevice(&volume->device); }

uint32_t ListingDirectoryKey(const ListingVolume& volume, uint32_t firstCluster) {
  return firstCluster == 0 && volume.isFat32 ? volume.rootCluster : firstCluster;
}

bool ReadListingDirectory(const ListingVolume& volume, uint32_t firstCluster,
                          const std::u16string* wanted, std::vector<ListingEntry>* entries,
                          uint32_t* code, DirectoryPlace* foundAt) {
  entries->clear();
  DirectoryScan scan;
  scan.wanted = wanted;
  scan.entries = entries;
  FatBlock fatBlock;
  ScanStep step = ScanStep::More;
  const DirectoryPlace start{0, ListingDirectoryKey(volume, firstCluster), 0};
  if (!ScanDirectory(volume, firstCluster, start.cluster, start, &fatBlock, &scan, &step, code))
    return false;
  if (step == ScanStep::Found && foundAt != nullptr) *foundAt = scan.quiet;
  return true;
}

namespace {

// The whole directory at firstCluster, its files without their names (filesUnnamed) or its
// folders alone (foldersOnly).
bool ReadWholeListing(const ListingVolume& volume, uint32_t firstCluster, bool filesUnnamed,
                      bool foldersOnly, std::vector<ListingEntry>* entries, uint32_t* code) {
  entries->clear();
  DirectoryScan scan;
  scan.wanted = nullptr;
  scan.filesUnnamed = filesUnnamed;
  scan.foldersOnly = foldersOnly;
  scan.entries = entries;
  FatBlock fatBlock;
  ScanStep step = ScanStep::More;
  const uint32_t start = ListingDirectoryKey(volume, firstCluster);
  return ScanDirectory(volume, firstCluster, start, {0, start, 0}, &fatBlock, &scan, &step, code);
}

}  // namespace

bool ReadListingUnits(const ListingVolume& volume, uint32_t firstCluster,
                      std::vector<ListingEntry>* entries, uint32_t* code) {
  return ReadWholeListing(volume, firstCluster, true, false, entries, code);
}

bool ReadListingFolders(const ListingVolume& volume, uint32_t firstCluster,
                        std::vector<ListingEntry>* entries, uint32_t* code) {
  return ReadWholeListing(volume, firstCluster, false, true, entries, code);
}

bool SearchListingDirectoryFrom(const ListingVolume& volume, uint32_t firstCluster,
                                const DirectoryPlace& from, const std::u16string& wanted,
                                std::vector<ListingEntry>* entries, DirectoryPlace* foundAt) {
  entries->clear();
  uint32_t code = 0;
  FatBlock fatBlock;
  uint32_t cluster = ListingDirectoryKey(volume, firstCluster);
  if (firstCluster == 0 && !volume.isFat32) {
    if (from.step != 0 || from.cluster != 0 || from.offset >= volume.rootBytes) return false;
  } else {
    // The chain is walked afresh through the FAT, with the checks of a whole read, and must
    // still reach the place's cluster at its step. The clusters passed over must lie inside the
    // volume, so that a search from the start would not fail to read them for that.
    if (from.offset >= volume.bytesPerCluster) return false;
    for (uint32_t at = 0; at < from.step; ++at) {
      if (!IsDirectoryCluster(volume, cluster, at)) return false;
      if (ClusterOffset(volume, cluster) + volume.bytesPerCluster > volume.device.size)
        return false;
      uint32_t next = 0;
      if (!ReadFatEntry(volume, cluster, &fatBlock, &next, &code)) return false;
      if (IsEndOfChain(volume, next)) return false;
      cluster = next;
    }
    if (cluster != from.cluster) return false;
  }
  DirectoryScan scan;
  scan.wanted = &wanted;
  scan.entries = entries;
  ScanStep step = ScanStep::More;
  if (!ScanDirectory(volume, firstCluster, cluster, from, &fatBlock, &scan, &step, &code) ||
      step != ScanStep::Found) {
    entries->clear();
    return false;
  }
  *foundAt = scan.quiet;
  return true;
}

bool NamesAreDistinct(const std::vector<ListingEntry>& entries) {
  // Each entry answers to its long name when it has one of its own, and to its 8.3 name; the
  // long name of an entry without one is its 8.3 name with the case flags, the same name to a
  // search.
  std::vector<uint64_t> hashes;
  hashes.reserve(entries.size() * 2);
  for (const ListingEntry& entry : entries) {
    const uint64_t stored = FoldedNameHash(entry.storedName);
    if (!entry.storedName.empty()) hashes.push_back(stored);
    if (!entry.shortName.empty()) {
      const uint64_t name = FoldedNameHash(entry.longName);
      if (name != stored) hashes.push_back(name);
    }
  }
  std::sort(hashes.begin(), hashes.end());
  return std::adjacent_find(hashes.begin(), hashes.end()) == hashes.end();
}
