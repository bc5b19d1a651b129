// The tests' own FAT reader (see fat_reader.h). Written from the published on-disk format alone.
#include "support/fat_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Boot sector fields.
constexpr unsigned kBytesPerSector = 11;     // 16-bit
constexpr unsigned kSectorsPerCluster = 13;  // 8-bit
constexpr unsigned kReservedSectors = 14;    // 16-bit
constexpr unsigned kNumberOfFats = 16;       // 8-bit
constexpr unsigned kRootEntryCount = 17;     // 16-bit
constexpr unsigned kTotalSectors16 = 19;     // 16-bit
constexpr unsigned kFatSize16 = 22;          // 16-bit
constexpr unsigned kTotalSectors32 = 32;     // 32-bit
constexpr unsigned kFatSize32 = 36;          // 32-bit
constexpr unsigned kRootCluster = 44;        // 32-bit

// Directory entry fields.
constexpr size_t kEntry = 32;
constexpr unsigned kAttr = 11;
constexpr unsigned kCaseFlags = 12;
constexpr unsigned kClusterHigh = 20;
constexpr unsigned kClusterLow = 26;
constexpr unsigned kFileSize = 28;
constexpr uint8_t kLongName = 0x0F;
constexpr uint8_t kDirectoryBit = 0x10;
constexpr uint8_t kVolumeLabelBit = 0x08;
constexpr uint8_t kLastLongEntry = 0x40;
constexpr unsigned kLongNameChecksum = 13;
constexpr int kMaxDepth = 64;

uint32_t Get16(const uint8_t* p) { return static_cast<uint32_t>(p[0] | (p[1] << 8)); }
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

bool IsPowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Characters of the bytes 0x80 to 0xFF of code page 437.
constexpr uint16_t kCp437[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

void AppendUtf8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameIgnoringAsciiCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  return true;
}

// The name and the extension of a short entry without their blanks, the first byte 0x05 read
// as 0xE5; the lower-case flags of byte 12 applied when withCase is set.
void ShortNameParts(const uint8_t* entry, bool withCase, std::string* base, std::string* ext) {
  base->clear();
  ext->clear();
  for (int i = 0; i < 8; ++i) base->push_back(static_cast<char>(entry[i]));
  for (int i = 8; i < 11; ++i) ext->push_back(static_cast<char>(entry[i]));
  if (!base->empty() && static_cast<uint8_t>((*base)[0]) == 0x05) (*base)[0] = '\xE5';
  while (!base->empty() && base->back() == ' ') base->pop_back();
  while (!ext->empty() && ext->back() == ' ') ext->pop_back();
  if (withCase && (entry[kCaseFlags] & 0x08) != 0)
    for (char& c : *base) c = AsciiLower(c);
  if (withCase && (entry[kCaseFlags] & 0x10) != 0)
    for (char& c : *ext) c = AsciiLower(c);
}

std::string JoinShortName(const std::string& base, const std::string& ext) {
  return ext.empty() ? base : base + "." + ext;
}

// The characters of a long name from its entries, first piece first; false when the name is
// malformed (a lone surrogate).
bool LongNameText(const std::vector<const uint8_t*>& pieces, std::string* text) {
  static const unsigned kOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  std::vector<uint16_t> units;
  for (const uint8_t* piece : pieces) {
    for (unsigned offset : kOffsets) units.push_back(static_cast<uint16_t>(Get16(piece + offset)));
  }
  text->clear();
  for (size_t i = 0; i < units.size(); ++i) {
    uint32_t u = units[i];
    if (u == 0) break;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return false;
      u = 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return false;
    }
    AppendUtf8(text, u);
  }
  return !text->empty();
}

// The valid long-name run that ends directly in front of the short entry at index, taken from
// the long-name entries pending in front of it: sequence numbers counting down to 1 towards
// the short entry, the first of them marked as the last piece, every checksum that of the short
// name. Gives the run's first entry number, or index when there is no valid run.
uint32_t ValidRunStart(const RawDirectory& dir, uint32_t index, uint32_t pendingFrom) {
  const uint8_t* shortEntry = EntryAt(dir, index);
  const uint8_t sum = ShortNameChecksum(shortEntry);
  for (uint32_t k = 1; k <= index - pendingFrom && k <= 20; ++k) {
    const uint8_t* e = EntryAt(dir, index - k);
    if ((e[0] & 0x1F) != k || e[kLongNameChecksum] != sum) return index;
    if ((e[0] & kLastLongEntry) != 0) return index - k;
  }
  return index;
}

bool ReadDirectoryBytes(const FatImage& image, RawDirectory* dir, std::string* error) {
  dir->bytes.clear();
  for (const ByteRange& range : dir->ranges) {
    std::vector<uint8_t> part;
    if (!ReadImage(image, range.offset, range.length, &part)) {
      *error = "cannot read the directory's bytes at offset " + std::to_string(range.offset);
      return false;
    }
    dir->bytes.insert(dir->bytes.end(), part.begin(), part.end());
  }
  return true;
}

bool CollectBelow(const FatImage& image, const RawDirectory& dir, bool skipDotNamed, int depth,
                  std::vector<RawDirectory>* out, std::string* error) {
  if (depth > kMaxDepth) {
    *error = "directories nested deeper than " + std::to_string(kMaxDepth) + " at " + dir.longPath;
    return false;
  }
  for (const ListedEntry& entry : ListEntries(dir)) {
    if ((entry.attributes & kDirectoryBit) == 0) continue;
    if (skipDotNamed && !entry.longName.empty() && entry.longName[0] == '.') continue;
    RawDirectory child;
    if (!ReadChainDirectory(image, entry.firstCluster, &child, error)) {
      *error += " (directory " + entry.longName + " in /" + dir.longPath + ")";
      return false;
    }
    child.longPath = dir.longPath.empty() ? entry.longName : dir.longPath + "/" + entry.longName;
    child.shortPath = dir.shortPath + entry.listName + "\\";
    if (!CollectBelow(image, child, skipDotNamed, depth + 1, out, error)) return false;
  }
  out->push_back(dir);
  return true;
}

int CompareKeys(const uint8_t* a, const uint8_t* b) {
  for (int i = 0; i < 8; ++i) {
    const uint8_t x = a[i];
    const uint8_t y = b[i];
    if (x == 0 && y == 0) return 0;
    if (x != y) return x < y ? -1 : 1;  // a name that has ended (NUL) sorts first
  }
  return 0;
}

}  // namespace

bool OpenFatImage(const std::string& path, FatImage* image, std::string* error) {
  *image = FatImage{};
  image->path = path;
  if (!ReadImage(*image, 0, 512, &image->bootSector)) {
    *error = "cannot read the boot sector of " + path;
    return false;
  }
  const uint8_t* b = image->bootSector.data();
  FatGeometry& g = image->geometry;
  g.bytesPerSector = Get16(b + kBytesPerSector);
  g.sectorsPerCluster = b[kSectorsPerCluster];
  g.reservedSectors = Get16(b + kReservedSectors);
  g.numberOfFats = b[kNumberOfFats];
  g.rootEntryCount = Get16(b + kRootEntryCount);
  const uint32_t fat16Size = Get16(b + kFatSize16);
  g.fatSize = fat16Size != 0 ? fat16Size : Get32(b + kFatSize32);
  const uint32_t total16 = Get16(b + kTotalSectors16);
  g.totalSectors = total16 != 0 ? total16 : Get32(b + kTotalSectors32);
  if (Get16(b + 510) != 0xAA55 || g.bytesPerSector < 512 || g.bytesPerSector > 4096 ||
      !IsPowerOfTwo(g.bytesPerSector) || !IsPowerOfTwo(g.sectorsPerCluster) ||
      g.reservedSectors == 0 || g.numberOfFats == 0 || g.fatSize == 0) {
    *error = "not a FAT boot sector: " + path;
    return false;
  }
  g.bytesPerCluster = g.bytesPerSector * g.sectorsPerCluster;
  g.rootStart = g.reservedSectors + g.numberOfFats * g.fatSize;
  g.rootDirSectors = (g.rootEntryCount * 32 + g.bytesPerSector - 1) / g.bytesPerSector;
  g.firstDataSector = g.rootStart + g.rootDirSectors;
  if (g.firstDataSector >= g.totalSectors) {
    *error = "no data region in " + path;
    return false;
  }
  const uint32_t clusters = (g.totalSectors - g.firstDataSector) / g.sectorsPerCluster;
  // The published rule: the number of data clusters alone decides the FAT kind.
  g.isFat32 = clusters >= 65525 || fat16Size == 0;
  if (g.isFat32) {
    g.rootDirSectors = 0;
    g.firstDataSector = g.rootStart;
    g.rootCluster = Get32(b + kRootCluster);
  } else if (clusters < 4085) {
    *error = "FAT12 volume: " + path;
    return false;
  }
  const uint32_t fatEntries = g.fatSize * g.bytesPerSector / (g.isFat32 ? 4 : 2);
  g.lastCluster = std::min<uint32_t>(clusters + 1, fatEntries - 1);

  std::vector<uint8_t> fatBytes;
  if (!ReadImage(*image, static_cast<uint64_t>(g.reservedSectors) * g.bytesPerSector,
                 static_cast<uint64_t>(g.fatSize) * g.bytesPerSector, &fatBytes)) {
    *error = "cannot read the FAT of " + path;
    return false;
  }
  image->fat.resize(g.lastCluster + 1);
  for (uint32_t c = 0; c <= g.lastCluster; ++c)
    image->fat[c] = g.isFat32 ? (Get32(&fatBytes[c * 4]) & 0x0FFFFFFF) : Get16(&fatBytes[c * 2]);
  if (g.isFat32 && (g.rootCluster < 2 || g.rootCluster > g.lastCluster)) {
    *error = "bad root cluster " + std::to_string(g.rootCluster);
    return false;
  }
  return true;
}

bool ReadImage(const FatImage& image, uint64_t offset, uint64_t length, std::vector<uint8_t>* out) {
  out->assign(length, 0);
  FILE* f = fopen(image.path.c_str(), "rb");
  if (f == nullptr) return false;
  bool ok = fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0 &&
            fread(out->data(), 1, length, f) == length;
  fclose(f);
  return ok;
}

uint64_t ClusterOffset(const FatImage& image, uint32_t cluster) {
  const FatGeometry& g = image.geometry;
  return (static_cast<uint64_t>(g.firstDataSector) +
          static_cast<uint64_t>(cluster - 2) * g.sectorsPerCluster) *
         g.bytesPerSector;
}

bool FollowChain(const FatImage& image, uint32_t firstCluster, std::vector<uint32_t>* chain,
                 std::string* error) {
  const FatGeometry& g = image.geometry;
  const uint32_t endFrom = g.isFat32 ? 0x0FFFFFF8 : 0xFFF8;
  chain->clear();
  uint32_t c = firstCluster;
  while (true) {
    if (c < 2 || c > g.lastCluster) {
      *error = "chain from cluster " + std::to_string(firstCluster) + " reaches cluster " +
               std::to_string(c);
      return false;
    }
    if (chain->size() > g.lastCluster) {
      *error = "chain from cluster " + std::to_string(firstCluster) + " does not end";
      return false;
    }
    chain->push_back(c);
    const uint32_t next = image.fat[c];
    if (next >= endFrom) return true;
    c = next;
  }
}

bool ReadRootDirectory(const FatImage& image, RawDirectory* dir, std::string* error) {
  const FatGeometry& g = image.geometry;
  if (g.isFat32) {
    if (!ReadChainDirectory(image, g.rootCluster, dir, error)) return false;
  } else {
    *dir = RawDirectory{};
    dir->ranges.push_back({static_cast<uint64_t>(g.rootStart) * g.bytesPerSector,
                           static_cast<uint64_t>(g.rootDirSectors) * g.bytesPerSector});
    if (!ReadDirectoryBytes(image, dir, error)) return false;
  }
  dir->isRoot = true;
  dir->longPath.clear();
  dir->shortPath = "E:\\";
  return true;
}

bool ReadChainDirectory(const FatImage& image, uint32_t firstCluster, RawDirectory* dir,
                        std::string* error) {
  *dir = RawDirectory{};
  dir->firstCluster = firstCluster;
  if (!FollowChain(image, firstCluster, &dir->clusters, error)) return false;
  for (uint32_t c : dir->clusters)
    dir->ranges.push_back({ClusterOffset(image, c), image.geometry.bytesPerCluster});
  return ReadDirectoryBytes(image, dir, error);
}

size_t EntryCount(const RawDirectory& dir) { return dir.bytes.size() / kEntry; }

const uint8_t* EntryAt(const RawDirectory& dir, size_t index) {
  return dir.bytes.data() + index * kEntry;
}

std::vector<ListedEntry> ListEntries(const RawDirectory& dir) {
  std::vector<ListedEntry> out;
  const uint32_t n = static_cast<uint32_t>(EntryCount(dir));
  uint32_t pendingFrom = 0;  // first of the long-name entries in front of the entry in hand
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* e = EntryAt(dir, i);
    if (e[0] == 0x00) break;
    if (e[0] == 0xE5) {
      pendingFrom = i + 1;
      continue;
    }
    if (e[kAttr] == kLongName) continue;
    const uint32_t runFrom = pendingFrom;
    pendingFrom = i + 1;
    if (e[0] == '.' || (e[kAttr] & kVolumeLabelBit) != 0) continue;

    ListedEntry entry;
    entry.index = i;
    entry.attributes = e[kAttr];
    entry.firstCluster = (Get16(e + kClusterHigh) << 16) | Get16(e + kClusterLow);
    entry.size = Get32(e + kFileSize);
    std::string base, ext;
    ShortNameParts(e, false, &base, &ext);
    entry.shortName = JoinShortName(base, ext);
    entry.runStart = ValidRunStart(dir, i, runFrom);
    if (entry.runStart < i) {
      std::vector<const uint8_t*> pieces;
      for (uint32_t k = i; k > entry.runStart; --k) pieces.push_back(EntryAt(dir, k - 1));
      entry.hasLongName = LongNameText(pieces, &entry.longName);
      if (!entry.hasLongName) entry.runStart = i;
    }
    if (entry.hasLongName) {
      entry.listName = entry.shortName;
    } else {
      ShortNameParts(e, true, &base, &ext);
      entry.listName = JoinShortName(base, ext);
      entry.longName = Cp437ToUtf8Text(entry.listName);
    }
    out.push_back(entry);
  }
  return out;
}

bool FindDirectory(const FatImage& image, const std::string& path, RawDirectory* dir,
                   std::string* error) {
  if (!ReadRootDirectory(image, dir, error)) return false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string component = path.substr(start, end - start);
    start = end + 1;
    if (component.empty()) continue;
    const ListedEntry* found = nullptr;
    const std::vector<ListedEntry> entries = ListEntries(*dir);
    for (const ListedEntry& entry : entries) {
      if ((entry.attributes & kDirectoryBit) == 0) continue;
      if (SameIgnoringAsciiCase(entry.longName, component) ||
          SameIgnoringAsciiCase(Cp437ToUtf8Text(entry.shortName), component)) {
        found = &entry;
        break;
      }
    }
    if (found == nullptr) {
      *error = "no directory " + component + " in /" + dir->longPath;
      return false;
    }
    const std::string longPath =
        dir->longPath.empty() ? found->longName : dir->longPath + "/" + found->longName;
    const std::string shortPath = dir->shortPath + found->listName + "\\";
    if (!ReadChainDirectory(image, found->firstCluster, dir, error)) return false;
    dir->longPath = longPath;
    dir->shortPath = shortPath;
  }
  return true;
}

bool CollectTree(const FatImage& image, const RawDirectory& start, bool skipDotNamed,
                 std::vector<RawDirectory>* out, std::string* error) {
  out->clear();
  return CollectBelow(image, start, skipDotNamed, 0, out, error);
}

uint8_t ShortNameChecksum(const uint8_t* nameField) {
  uint8_t sum = 0;
  for (int i = 0; i < 11; ++i)
    sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + nameField[i]);
  return sum;
}

bool DigitRuleHolds(const RawDirectory& dir) {
  for (size_t i = 0; i < EntryCount(dir); ++i) {
    const uint8_t* e = EntryAt(dir, i);
    if (e[kAttr] != kLongName && e[0] >= '0' && e[0] <= '9') return true;
  }
  return false;
}

bool CheckSortedDirectory(const RawDirectory& dir, std::string* why) {
  const size_t n = EntryCount(dir);
  size_t i = 0;
  if (!dir.isRoot) {
    static const char kDot[] = ".          ";
    static const char kDotDot[] = "..         ";
    if (n < 2 || memcmp(EntryAt(dir, 0), kDot, 11) != 0 ||
        memcmp(EntryAt(dir, 1), kDotDot, 11) != 0 ||
        (EntryAt(dir, 0)[kAttr] & kDirectoryBit) == 0 ||
        (EntryAt(dir, 1)[kAttr] & kDirectoryBit) == 0) {
      *why = "the \".\" and \"..\" entries are not the first two entries";
      return false;
    }
    i = 2;
  }
  const uint8_t* previous = nullptr;
  bool keptSeen = false;
  while (i < n && EntryAt(dir, i)[0] != 0x00) {
    const uint8_t* e = EntryAt(dir, i);
    size_t shortIndex = i;
    if (e[kAttr] == kLongName) {
      const unsigned pieces = e[0] & 0x1F;
      if ((e[0] & kLastLongEntry) == 0 || (e[0] & 0xA0) != 0 || pieces == 0 || i + pieces >= n) {
        *why = "entry " + std::to_string(i) + " begins no valid long-name run: " + DescribeEntry(e);
        return false;
      }
      shortIndex = i + pieces;
      const uint8_t* s = EntryAt(dir, shortIndex);
      const uint8_t sum = ShortNameChecksum(s);
      for (unsigned k = 0; k < pieces; ++k) {
        const uint8_t* piece = EntryAt(dir, i + k);
        const unsigned expected = pieces - k;
        if (piece[kAttr] != kLongName || (piece[0] & 0x1F) != expected ||
            (k > 0 && (piece[0] & kLastLongEntry) != 0) || piece[kLongNameChecksum] != sum) {
          *why = "long-name entry " + std::to_string(i + k) +
                 " does not belong to the run in front of entry " + std::to_string(shortIndex) +
                 ": " + DescribeEntry(piece);
          return false;
        }
      }
    }
    const uint8_t* s = EntryAt(dir, shortIndex);
    if (s[kAttr] == kLongName || s[0] == 0x00 || s[0] == 0xE5 || s[0] == '.') {
      *why = "entry " + std::to_string(shortIndex) + " is no live short entry: " + DescribeEntry(s);
      return false;
    }
    // A live entry that takes no part in the order (a name whose first byte is 0xE5, stored as
    // 0x05, or a reserved attribute bit) is kept behind every ordered one.
    const bool kept = s[0] == 0x05 || (s[kAttr] & 0xC0) != 0;
    if (kept) {
      keptSeen = true;
    } else if (keptSeen) {
      *why = "entry " + std::to_string(shortIndex) + " (" + DescribeEntry(s) +
             ") stands behind an entry that takes no part in the order";
      return false;
    }
    if (!kept && previous != nullptr && CompareKeys(previous, s) > 0) {
      *why = "entry " + std::to_string(shortIndex) + " (" + DescribeEntry(s) +
             ") stands behind an entry with a greater name (" + DescribeEntry(previous) + ")";
      return false;
    }
    if (!kept) previous = s;
    i = shortIndex + 1;
  }
  for (size_t at = i * kEntry; at < dir.bytes.size(); ++at) {
    if (dir.bytes[at] != 0) {
      *why = "byte " + std::to_string(at) + " behind the last entry is not zero (entry " +
             std::to_string(at / kEntry) + ": " + DescribeEntry(EntryAt(dir, at / kEntry)) + ")";
      return false;
    }
  }
  return true;
}

std::vector<std::string> LiveGroups(const RawDirectory& dir) {
  std::vector<std::string> groups;
  const size_t n = EntryCount(dir);
  const size_t floor = (n >= 2 && EntryAt(dir, 0)[0] == '.' && EntryAt(dir, 1)[0] == '.') ? 2 : 0;
  for (size_t i = floor; i < n; ++i) {
    const uint8_t* e = EntryAt(dir, i);
    if (e[kAttr] == kLongName || e[0] == 0x00 || e[0] == 0xE5 || e[0] == '.') continue;
    size_t first = i;
    while (first > floor && EntryAt(dir, first - 1)[kAttr] == kLongName) --first;
    groups.emplace_back(reinterpret_cast<const char*>(EntryAt(dir, first)),
                        (i - first + 1) * kEntry);
  }
  std::sort(groups.begin(), groups.end());
  return groups;
}

bool ChangedSectors(const std::string& before, const std::string& after, uint32_t sectorSize,
                    std::vector<uint64_t>* sectors, std::string* error) {
  sectors->clear();
  FILE* a = fopen(before.c_str(), "rb");
  FILE* b = fopen(after.c_str(), "rb");
  bool ok = a != nullptr && b != nullptr;
  if (!ok) *error = "cannot open " + before + " or " + after;
  const size_t chunk = 1 << 20;
  std::vector<uint8_t> x(chunk), y(chunk);
  uint64_t base = 0;
  while (ok) {
    const size_t na = fread(x.data(), 1, chunk, a);
    const size_t nb = fread(y.data(), 1, chunk, b);
    if (na != nb) {
      *error = "the images differ in size";
      ok = false;
      break;
    }
    if (na == 0) break;
    if (memcmp(x.data(), y.data(), na) != 0) {
      for (size_t at = 0; at < na; at += sectorSize) {
        const size_t len = std::min<size_t>(sectorSize, na - at);
        if (memcmp(x.data() + at, y.data() + at, len) != 0)
          sectors->push_back((base + at) / sectorSize);
      }
    }
    base += na;
  }
  if (a != nullptr) fclose(a);
  if (b != nullptr) fclose(b);
  return ok;
}

bool InsideRanges(const std::vector<ByteRange>& ranges, uint64_t offset, uint64_t length) {
  for (const ByteRange& r : ranges)
    if (offset >= r.offset && offset + length <= r.offset + r.length) return true;
  return false;
}

std::string Cp437ToUtf8Text(const std::string& text) {
  std::string out;
  for (char c : text) {
    const uint8_t byte = static_cast<uint8_t>(c);
    AppendUtf8(&out, byte < 0x80 ? byte : kCp437[byte - 0x80]);
  }
  return out;
}

std::string DescribeEntry(const uint8_t* entry) {
  std::string out = "\"";
  for (int i = 0; i < 11; ++i) {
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
  snprintf(attr, sizeof attr, "\" attr %02X", entry[kAttr]);
  return out + attr;
}
