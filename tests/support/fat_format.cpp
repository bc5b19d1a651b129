// The FAT on-disk format as the tests read it (see fat_format.h). Written from the published
// format alone.
#include "support/fat_format.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

using namespace ondisk;

namespace {

// Clearing the lowest set bit leaves zero only for a number with one bit: 8 & 7 is 0, 12 & 11 is
// 8. Zero would pass that test as well, so it is ruled out first.
bool IsPowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// The published rule: fewer than 4085 data clusters make FAT12, fewer than 65525 FAT16.
constexpr uint32_t kFewestFat16Clusters = 4085;
constexpr uint32_t kFewestFat32Clusters = 65525;

}  // namespace

// Fills *geometry step by step, so after a false return the fields set before the failed test keep
// their values and the later ones their defaults. *error is written only on failure.
bool ReadBootSectorFields(const uint8_t* b, FatGeometry* geometry, std::string* error) {
  FatGeometry& g = *geometry;
  g = FatGeometry{};
  g.bytesPerSector = Get16(b + kBytesPerSectorOffset);
  g.sectorsPerCluster = b[kSectorsPerClusterOffset];
  g.reservedSectors = Get16(b + kReservedSectorsOffset);
  g.numberOfFats = b[kNumberOfFatsOffset];
  g.rootEntryCount = Get16(b + kRootEntryCountOffset);
  // A 16-bit size of zero means that the 32-bit field holds the value. For the FAT size, the same
  // zero also decides isFat32 below; neither the type text nor the cluster count does.
  const uint32_t fat16Size = Get16(b + kFatSize16Offset);
  g.fatSize = fat16Size != 0 ? fat16Size : Get32(b + kFatSize32Offset);
  const uint32_t total16 = Get16(b + kTotalSectors16Offset);
  g.totalSectors = total16 != 0 ? total16 : Get32(b + kTotalSectors32Offset);
  g.typeTextFat32 = memcmp(b + kFat32TypeTextOffset, "FAT3", 4) == 0;
  g.typeTextFat16 = memcmp(b + kFat16TypeTextOffset, "FAT16", 5) == 0;
  g.isFat32 = fat16Size == 0;
  g.bytesPerCluster = g.bytesPerSector * g.sectorsPerCluster;
  // Sector numbers past 32 bits stand at the highest one: they lie behind every volume.
  const uint64_t fatsEnd = uint64_t{g.reservedSectors} + uint64_t{g.numberOfFats} * g.fatSize;
  g.rootStart = static_cast<uint32_t>(std::min<uint64_t>(fatsEnd, UINT32_MAX));
  // These tests come before any division: bytesPerSector and sectorsPerCluster are divisors from
  // here on.
  if (g.bytesPerSector < 512 || g.bytesPerSector > 4096 || !IsPowerOfTwo(g.bytesPerSector) ||
      !IsPowerOfTwo(g.sectorsPerCluster) || g.reservedSectors == 0 || g.numberOfFats == 0 ||
      g.fatSize == 0) {
    *error = "not a FAT boot sector";
    return false;
  }
  // Rounded up to whole sectors: 500 entries take 16000 bytes, which is 31.25 sectors of 512 bytes
  // and so 32.
  g.rootDirSectors =
      g.isFat32 ? 0 : (g.rootEntryCount * 32 + g.bytesPerSector - 1) / g.bytesPerSector;
  const uint64_t dataStart = fatsEnd + g.rootDirSectors;
  g.firstDataSector = static_cast<uint32_t>(std::min<uint64_t>(dataStart, UINT32_MAX));
  // The test uses the 64-bit sum, not the capped firstDataSector, and keeps the unsigned
  // subtraction below from wrapping.
  if (dataStart >= g.totalSectors) {
    *error = "no data region";
    return false;
  }
  // Sectors at the end that don't fill a cluster are not counted, so the result can be zero even
  // though a data region exists.
  g.dataClusters = static_cast<uint32_t>((g.totalSectors - dataStart) / g.sectorsPerCluster);
  g.isFat12 = !g.isFat32 && g.dataClusters < kFewestFat16Clusters;
  g.fatBits = g.isFat32 ? 32 : g.isFat12 ? 12 : 16;
  // Whole entries that one FAT copy can hold: a single 512-byte sector has 4096 bits, which gives
  // 341 entries of 12 bits.
  const uint64_t fatEntries =
      uint64_t{g.fatSize} * g.bytesPerSector * 8 / static_cast<uint64_t>(g.fatBits);
  // Cluster numbers begin at 2, so 100 data clusters end at 101. A FAT too short to describe them
  // all, or the highest number the format allows, lowers the limit.
  const uint64_t last = std::min<uint64_t>({uint64_t{g.dataClusters} + 1, fatEntries - 1,
                                            g.isFat32   ? kLastClusterFat32
                                            : g.isFat12 ? kLastClusterFat12
                                                        : kLastClusterFat16});
  g.lastCluster = static_cast<uint32_t>(last);
  if (g.dataClusters == 0 || g.lastCluster < 2) {
    *error = "no data cluster";
    return false;
  }
  if (g.isFat32) {
    g.rootCluster = Get32(b + kRootClusterOffset);
    // Compared with lastCluster, so a root that lies inside the data region but has no FAT entry
    // is refused too.
    if (g.rootCluster < 2 || g.rootCluster > g.lastCluster) {
      *error = "bad root cluster " + std::to_string(g.rootCluster);
      return false;
    }
  }
  return true;
}

// The fields are read before the signature is tested, so *geometry is filled even for a sector
// without one. A missing signature replaces whatever error the reader gave.
bool ParseBootSector(const uint8_t* b, FatGeometry* geometry, std::string* error) {
  const bool read = ReadBootSectorFields(b, geometry, error);
  if (Get16(b + kSignatureOffset) != 0xAA55) {
    *error = "not a FAT boot sector";
    return false;
  }
  if (!read) return false;
  const FatGeometry& g = *geometry;
  // ReadBootSectorFields accepts this mismatch, since it goes by the FAT size field. The opposite
  // case, a FAT32 layout with few clusters, passes here.
  if (!g.isFat32 && g.dataClusters >= kFewestFat32Clusters) {
    *error = "a FAT16 boot sector over " + std::to_string(g.dataClusters) +
             " clusters, as many as FAT32 has";
    return false;
  }
  return true;
}

std::string LayoutReportText(bool fat32, uint32_t bytesPerSector, uint32_t sectorsPerCluster,
                             uint32_t fatStart, uint32_t fatSize, uint32_t rootStart,
                             uint32_t rootSectors) {
  char text[512];
  snprintf(text, sizeof text,
           "Drive open OK.\nFile system: %s\nSector size: %u\nCluster size: %u\n"
           "FAT table start: %u\nFAT table size: %u\nRoot dir start sector: %u\n"
           "Root dir size: %u\n",
           fat32 ? "FAT32" : "FAT16", static_cast<unsigned>(bytesPerSector),
           static_cast<unsigned>(sectorsPerCluster), static_cast<unsigned>(fatStart),
           static_cast<unsigned>(fatSize), static_cast<unsigned>(rootStart),
           static_cast<unsigned>(rootSectors));
  return text;
}

std::string ExpectedLayoutReport(const FatGeometry& g) {
  // Goes by the type text, not isFat32, so the report can differ from the geometry's own verdict.
  // The test for zero allows a geometry whose reading failed.
  const uint32_t rootSectors =
      g.typeTextFat32 || g.bytesPerSector == 0
          ? 0
          : (g.rootEntryCount * 32 + g.bytesPerSector - 1) / g.bytesPerSector;
  return LayoutReportText(g.typeTextFat32, g.bytesPerSector, g.sectorsPerCluster, g.reservedSectors,
                          g.fatSize, g.rootStart, rootSectors);
}

// The order of the tests matters. A free mark wins over any attribute, and the long-name test
// precedes the deleted one, so a deleted long-name piece still counts as LongName.
EntryKind KindOfEntry(const uint8_t* entry) {
  const uint8_t first = entry[0];
  const uint8_t attribute = entry[kAttributeOffset];
  if (first == kFreeMark) return EntryKind::Free;
  if (attribute == kLongNameAttribute) return EntryKind::LongName;
  if (first == kDeletedMark) return EntryKind::Deleted;
  if (first == kDotMark) return EntryKind::Dot;
  if (first == kStoredE5Mark || (attribute & kReservedAttributeBits) != 0) return EntryKind::Kept;
  return EntryKind::Ordered;
}

const char* EntryKindName(EntryKind kind) {
  switch (kind) {
    case EntryKind::Free:
      return "free";
    case EntryKind::LongName:
      return "long-name";
    case EntryKind::Deleted:
      return "deleted";
    case EntryKind::Dot:
      return "dot";
    case EntryKind::Ordered:
      return "ordered";
    case EntryKind::Kept:
      return "kept";
  }
  return "?";
}

// Rotates the sum right by one bit, then adds the next byte modulo 256. For a name starting "AB"
// the sum goes 0x41, then 0x80 + 0x20 + 0x42 = 0xE2.
uint8_t ShortNameChecksum(const uint8_t* nameField) {
  uint8_t sum = 0;
  for (unsigned i = 0; i < kNameFieldBytes; ++i)
    sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + nameField[i]);
  return sum;
}

// Walks backwards from the short entry: the piece k places before it must carry number k and the
// matching checksum. With first bytes 43 02 01 at entries 2 to 4, index 5 gives 2. A broken run,
// or one without its last-piece flag, gives index itself. index must not be below floor, or the
// unsigned difference wraps.
size_t LongNameRunStart(const uint8_t* bytes, size_t index, size_t floor) {
  const uint8_t sum = ShortNameChecksum(bytes + index * kEntryBytes);
  for (size_t k = 1; k <= kMostLongNamePieces && k <= index - floor; ++k) {
    const uint8_t* piece = bytes + (index - k) * kEntryBytes;
    const uint8_t sequence = piece[0];
    if (piece[kAttributeOffset] != kLongNameAttribute || (sequence & 0xA0) != 0 ||
        (sequence & kLongNameSequenceMask) != k || piece[kLongNameChecksumOffset] != sum)
      return index;
    if ((sequence & kLastLongNamePiece) != 0) return index - k;
  }
  return index;
}

// Compares unsigned bytes, so 0x80 sorts after "z", and digits count as characters: "A10" comes
// before "A2". Bytes behind a NUL shared by both names are ignored.
int CompareShortNames(const uint8_t* a, const uint8_t* b) {
  for (unsigned i = 0; i < kNameBytes; ++i) {
    const uint8_t x = a[i];
    const uint8_t y = b[i];
    if (x == 0 && y == 0) return 0;
    if (x != y) return x < y ? -1 : 1;  // a name that has ended (NUL) sorts first
  }
  return 0;
}

// Without a free mark this is the length of all whole entries; a partial one at the end is left
// out.
size_t BytesInUse(const std::vector<uint8_t>& image) {
  size_t at = 0;
  while (at + kEntryBytes <= image.size() && image[at] != kFreeMark) at += kEntryBytes;
  return at;
}

bool HasDotEntries(const std::vector<uint8_t>& image) {
  // The length test comes first, so that an empty or short image is not indexed.
  return BytesInUse(image) >= 2 * kEntryBytes && image[0] == kDotMark &&
         image[kEntryBytes] == kDotMark;
}

// Builds the directory a sort should leave: dot entries in place, then the ordered groups, then
// the kept ones in their old order. Deleted entries and long-name entries not directly before a
// copied one are dropped, and the space they free stays zero at the end.
std::vector<uint8_t> ExpectedOrder(const std::vector<uint8_t>& in) {
  std::vector<uint8_t> out(in.size(), 0);
  const size_t inUse = BytesInUse(in);
  const size_t floor = HasDotEntries(in) ? 2 * kEntryBytes : 0;
  std::copy(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(floor), out.begin());
  size_t p = floor;
  // Copies the entry at `at` with the long-name entries directly in front of it.
  auto group = [&](size_t at) {
    size_t start = at;
    // Stopping at floor keeps the walk from reaching into the dot entries or before the buffer.
    while (start > floor && in[start - kEntryBytes + kAttributeOffset] == kLongNameAttribute)
      start -= kEntryBytes;
    std::copy(in.begin() + static_cast<std::ptrdiff_t>(start),
              in.begin() + static_cast<std::ptrdiff_t>(at + kEntryBytes),
              out.begin() + static_cast<std::ptrdiff_t>(p));
    p += at + kEntryBytes - start;
  };
  std::vector<size_t> ordered;
  for (size_t at = floor; at < inUse; at += kEntryBytes)
    if (KindOfEntry(&in[at]) == EntryKind::Ordered) ordered.push_back(at);
  // Stable, because names that compare equal, such as "SAME    MP3" and "SAME    TXT", must keep
  // their order on the volume.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [&](size_t a, size_t b) { return CompareShortNames(&in[a], &in[b]) < 0; });
  for (size_t at : ordered) group(at);
  for (size_t at = floor; at < inUse; at += kEntryBytes)
    if (KindOfEntry(&in[at]) == EntryKind::Kept) group(at);
  return out;
}

// Bytes outside printable ASCII appear as hex, so 0x05 reads \x05 and padding or control bytes can
// be told apart in a message.
std::string DescribeEntry(const uint8_t* entry) {
  std::string out = "\"";
  for (unsigned i = 0; i < kNameFieldBytes; ++i) {
    const uint8_t c = entry[i];
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  char attr[16];
  snprintf(attr, sizeof attr, "\" attr %02X", entry[kAttributeOffset]);
  return out + attr;
}

// Each row gives two names and the sign expected for the first against the second. Names with an
// inner NUL carry an explicit length, as a plain literal would end there; "\x05" and "A" are
// separate literals because the hex escape would otherwise take in the A.
const std::vector<NameOrderAnswer> kNameOrderAnswers = {
    {"AB", "ABC", -1},
    {"A10", "A2", -1},
    {"TRACKA", "TRACK~1", -1},
    {"ZZZZZZZZ", "a", -1},
    {"z", "\x80", -1},
    {"\xFF", "\x7F", 1},
    {"SAME    MP3", "SAME    TXT", 0},
    {"MYSONG~2", "MYSONG~1", 1},
    {std::string("AB\0Z", 4), "AB", -1},
    {std::string("AB\0Z", 4), std::string("AB\0Y", 4), 0},
    {"\x05"
     "A",
     "A", -1},
};
