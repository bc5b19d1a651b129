// The tests' own reader and patcher of FAT images (see fat_reader.h). Written from the published
// on-disk format alone.
#include "support/fat_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

using namespace ondisk;

namespace {

// Depth limit for CollectBelow: the start directory is depth 0, depth 64 is still read and depth
// 65 is refused. A directory entry that points back to a directory above it would otherwise
// recurse without end, since the chain walk looks at one directory at a time.
constexpr int kMaxDepth = 64;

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

// Appends cp as one to four bytes, by its range: 0x00E9 becomes 0xC3 0xA9, and 0x2591 becomes 0xE2
// 0x96 0x91. Surrogates are not checked for here: LongNameText joins or refuses them beforehand,
// and the code page table holds none.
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
    // Only a joined surrogate pair of a long name gets here; a single 16-bit unit and the values
    // of the code page table stay below 0x10000.
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Bytes outside the 26 ASCII letters pass unchanged, whatever the locale, so that the parts of a
// multi-byte UTF-8 character stay intact.
char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Comparing lengths first is enough because ASCII folding never changes a length. Letters outside
// ASCII must match byte for byte.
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
  // A stored first byte of 0xE5 would mark the entry as deleted, which is why such a name is kept
  // on disk with 0x05 in its place.
  if (!base->empty() && static_cast<uint8_t>((*base)[0]) == 0x05) (*base)[0] = '\xE5';
  while (!base->empty() && base->back() == ' ') base->pop_back();
  while (!ext->empty() && ext->back() == ' ') ext->pop_back();
  // Name and extension have a flag each: with only 0x08 set, "README  TXT" gives "readme" and
  // "TXT". These are bits of byte 12, not the attribute bits of the same values.
  if (withCase && (entry[kCaseFlagsOffset] & 0x08) != 0)
    for (char& c : *base) c = AsciiLower(c);
  if (withCase && (entry[kCaseFlagsOffset] & 0x10) != 0)
    for (char& c : *ext) c = AsciiLower(c);
}

std::string JoinShortName(const std::string& base, const std::string& ext) {
  return ext.empty() ? base : base + "." + ext;
}

// The characters of a long name from its entries, first piece first; false when the name is
// malformed (a lone surrogate).
bool LongNameText(const std::vector<const uint8_t*>& pieces, std::string* text) {
  // The 13 characters of a piece stand in three groups of 5, 6 and 2; the bytes between them hold
  // the attribute, the checksum and the cluster field.
  static const unsigned kOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  // All pieces are joined before decoding, since the two halves of a surrogate pair may stand in
  // different pieces.
  std::vector<uint16_t> units;
  for (const uint8_t* piece : pieces) {
    for (unsigned offset : kOffsets) units.push_back(static_cast<uint16_t>(Get16(piece + offset)));
  }
  text->clear();
  for (size_t i = 0; i < units.size(); ++i) {
    uint32_t u = units[i];
    // A name that leaves room in its last piece ends with a 0 unit, and the padding behind it must
    // not be decoded. A name that fills its pieces exactly has no 0, and the loop ends with the
    // units.
    if (u == 0) break;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return false;
      // For example, 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step
      // of i passes over the second half.
      u = 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return false;
    }
    AppendUtf8(text, u);
  }
  // An empty text counts as malformed too, so that ListEntries falls back to the short name.
  return !text->empty();
}

// Joins the ranges in their order, so that entry i begins at byte 32 * i of dir->bytes wherever
// its cluster lies. The caller must fill dir->ranges first; DirectoryByteOffset and
// WriteDirectoryBytes rely on the same order to get back to the image.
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

// Appends a directory after everything below it, so that the start directory comes last. When a
// child fails, *out keeps the directories finished until then.
bool CollectBelow(const FatImage& image, const RawDirectory& dir, bool skipDotNamed, int depth,
                  std::vector<RawDirectory>* out, std::string* error) {
  if (depth > kMaxDepth) {
    *error = "directories nested deeper than " + std::to_string(kMaxDepth) + " at " + dir.longPath;
    return false;
  }
  // ListEntries leaves out "." and "..", without which the walk would enter the same directory
  // again and then its parent.
  for (const ListedEntry& entry : ListEntries(dir)) {
    if ((entry.attributes & kDirectoryBit) == 0) continue;
    // A skipped directory takes its whole subtree with it. longName holds the short name when the
    // entry has no long one, so this one test serves both.
    if (skipDotNamed && !entry.longName.empty() && entry.longName[0] == '.') continue;
    RawDirectory child;
    if (!ReadChainDirectory(image, entry.firstCluster, &child, error)) {
      *error += " (directory " + entry.longName + " in /" + dir.longPath + ")";
      return false;
    }
    child.longPath = dir.longPath.empty() ? entry.longName : dir.longPath + "/" + entry.longName;
    // A short path ends with a backslash at every level, so it can be extended without a special
    // case; a long path has no slash at either end, hence the test for an empty one.
    child.shortPath = dir.shortPath + entry.listName + "\\";
    if (!CollectBelow(image, child, skipDotNamed, depth + 1, out, error)) return false;
  }
  out->push_back(dir);
  return true;
}

// Why a directory whose groups are all well formed still is not in the order ExpectedOrder
// gives: the first ordered entry behind a greater one, or behind a kept one.
std::string WhyOutOfOrder(const RawDirectory& dir, size_t first, size_t end) {
  // The last ordered entry seen. Kept entries do not change it, since they have no place in the
  // name order.
  const uint8_t* previous = nullptr;
  bool keptSeen = false;
  for (size_t i = first; i < end; ++i) {
    const uint8_t* e = EntryAt(dir, i);
    const EntryKind kind = KindOfEntry(e);
    if (kind == EntryKind::Kept) {
      keptSeen = true;
    } else if (kind == EntryKind::Ordered) {
      if (keptSeen)
        return "entry " + std::to_string(i) + " (" + DescribeEntry(e) +
               ") stands behind an entry that takes no part in the order";
      if (previous != nullptr && CompareShortNames(previous, e) > 0)
        return "entry " + std::to_string(i) + " (" + DescribeEntry(e) +
               ") stands behind an entry with a greater name (" + DescribeEntry(previous) + ")";
      previous = e;
    }
  }
  // Reached only when the scan finds neither case although the image differs from ExpectedOrder.
  return "the entries are not in the order of their short names";
}

// True when neither file holds data at offset (both lie in a hole there); *next is then the
// first offset at which one of them holds data, or the end of the files.
bool InHoleOfBoth(int a, int b, off_t offset, off_t size, off_t* next) {
  // SEEK_DATA gives the offset itself when data stands there. ENXIO means that no data follows, so
  // the rest of the file is a hole; after any other error the offset counts as data, and the
  // caller compares the bytes as usual. With data next at 8192 in one file and at 4096 in the
  // other, *next is 4096.
  off_t nextA = lseek(a, offset, SEEK_DATA);
  off_t nextB = lseek(b, offset, SEEK_DATA);
  if (nextA < 0) nextA = errno == ENXIO ? size : offset;
  if (nextB < 0) nextB = errno == ENXIO ? size : offset;
  *next = std::min(nextA, nextB);
  return *next > offset;
}

}  // namespace

// Keeps the sector read last, although the operator is const, so that a chain whose entries lie
// close together does not read the file for every step. WriteImage drops that sector. The cluster
// is not checked against entries; WalkChain does its range check before it asks.
uint32_t FatTable::operator[](uint32_t cluster) const {
  const uint32_t width = fatBits == 32 ? 4 : 2;
  const uint64_t at = offset + FatEntryByte(fatBits, cluster);
  // Byte by byte through the sector kept: a FAT12 entry may straddle two sectors.
  uint8_t bytes[4] = {};
  // With 512-byte sectors the FAT12 entry of cluster 341 begins at byte 341 + 170 = 511 of the
  // FAT, so its second byte comes from the next sector and the loop reloads the cache in between.
  for (uint32_t i = 0; i < width; ++i) {
    const uint64_t sector = (at + i) / sectorBytes;
    if (sector != cachedSector) {
      FatImage image;
      image.path = path;
      if (!ReadImage(image, sector * sectorBytes, sectorBytes, &cache)) {
        ADD_FAILURE() << "cannot read the FAT sector at offset " << sector * sectorBytes << " of "
                      << path;
        // Zeros make each entry of the sector read as 0, which WalkChain takes as a cluster
        // outside the data, so a walk ends here instead of going on with the bytes of another
        // sector.
        cache.assign(sectorBytes, 0);
      }
      cachedSector = sector;
    }
    bytes[i] = cache[at + i - sector * sectorBytes];
  }
  return FatEntryAt(bytes, fatBits, cluster);
}

bool OpenFatImage(const std::string& path, FatImage* image, std::string* error) {
  *image = FatImage{};
  // ReadImage finds the file by this path, so it must be set before the first read.
  image->path = path;
  if (!ReadImage(*image, 0, kBootSectorBytes, &image->bootSector)) {
    *error = "cannot read the boot sector of " + path;
    return false;
  }
  FatGeometry& g = image->geometry;
  std::string why;
  if (!ParseBootSector(image->bootSector.data(), &g, &why)) {
    *error = why + ": " + path;
    return false;
  }
  FatTable& fat = image->fat;
  fat.path = path;
  // The first FAT follows the reserved sectors directly. Lookups use this copy alone, while
  // SetFatEntry writes all copies.
  fat.offset = uint64_t{g.reservedSectors} * g.bytesPerSector;
  fat.sectorBytes = g.bytesPerSector;
  fat.fat32 = g.isFat32;
  fat.fatBits = g.fatBits;
  // Cluster numbers index the FAT from 0, and entries 0 and 1 belong to no data cluster, so a last
  // cluster of 100 means 101 entries.
  fat.entries = g.lastCluster + 1;
  return true;
}

// ADD_FAILURE marks the test as failed but does not stop it, so the caller goes on with an image
// that may be only partly filled.
FatImage MustOpenFatImage(const std::string& path) {
  FatImage image;
  std::string error;
  if (!OpenFatImage(path, &image, &error)) ADD_FAILURE() << error;
  return image;
}

// *out has the full length even on failure, so callers may index it. A read that reaches past the
// end of the file counts as a failure. The file is opened anew each time, so changes made between
// two calls are seen.
bool ReadImage(const FatImage& image, uint64_t offset, uint64_t length, std::vector<uint8_t>* out) {
  out->assign(length, 0);
  FILE* f = fopen(image.path.c_str(), "rb");
  if (f == nullptr) return false;
  bool ok = fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0 &&
            fread(out->data(), 1, length, f) == length;
  fclose(f);
  return ok;
}

std::vector<uint8_t> ImageBytes(const FatImage& image, uint64_t offset, uint64_t length) {
  std::vector<uint8_t> bytes;
  if (!ReadImage(image, offset, length, &bytes))
    ADD_FAILURE() << "cannot read " << length << " bytes at offset " << offset << " of "
                  << image.path;
  return bytes;
}

// Widened before the product: from sector 8388608 on, 512-byte sectors give offsets of 4 GiB and
// more, which 32 bits cannot hold.
uint64_t ClusterOffset(const FatImage& image, uint32_t cluster) {
  return uint64_t{ClusterSector(image, cluster)} * image.geometry.bytesPerSector;
}

uint32_t ClusterSector(const FatImage& image, uint32_t cluster) {
  const FatGeometry& g = image.geometry;
  // Data clusters are numbered from 2, and the caller must not pass less. With the data at sector
  // 100 and 4 sectors to a cluster, cluster 5 begins at sector 112.
  return g.firstDataSector + (cluster - 2) * g.sectorsPerCluster;
}

std::vector<uint8_t> ReadCluster(const FatImage& image, uint32_t cluster) {
  return ImageBytes(image, ClusterOffset(image, cluster), image.geometry.bytesPerCluster);
}

// Reads the first FAT straight from the file, past the cached sector, and keeps the top four bits
// of a FAT32 entry, which image.fat masks off.
uint32_t RawFatEntry(const FatImage& image, uint32_t cluster) {
  const FatGeometry& g = image.geometry;
  const uint32_t width = g.isFat32 ? 4 : 2;
  const std::vector<uint8_t> bytes = ImageBytes(
      image, uint64_t{g.reservedSectors} * g.bytesPerSector + FatEntryByte(g.fatBits, cluster),
      width);
  // Two FAT12 entries share a byte, so the cluster's parity decides: the bytes 0x34 0x12 hold
  // 0x234 for an even cluster and 0x123 for an odd one.
  if (g.isFat12) return FatEntryAt(bytes.data(), 12, cluster);
  return width == 4 ? Get32(bytes.data()) : Get16(bytes.data());
}

bool FollowChain(const FatImage& image, uint32_t firstCluster, std::vector<uint32_t>* chain,
                 std::string* error) {
  const FatGeometry& g = image.geometry;
  // There are only lastCluster - 1 data clusters, so a chain can reach this limit only by visiting
  // a cluster twice. That is how a loop is found.
  const ChainEnd end = WalkChain(
      firstCluster, g.fatBits, g.lastCluster, uint64_t{g.lastCluster} + 1,
      [&image](uint32_t cluster) { return image.fat[cluster]; }, chain);
  if (end == ChainEnd::OutsideTheData) {
    // WalkChain does not store the number it refused, so it is read again from the last good
    // cluster's entry; an empty chain means that firstCluster itself was refused.
    const uint32_t c = chain->empty() ? firstCluster : image.fat[chain->back()];
    *error = "chain from cluster " + std::to_string(firstCluster) + " reaches cluster " +
             std::to_string(c);
    return false;
  }
  if (end == ChainEnd::TooLong) {
    *error = "chain from cluster " + std::to_string(firstCluster) + " does not end";
    return false;
  }
  return true;
}

// Gives the clusters walked before any break, without reporting it. The first cluster 0 of an
// empty file gives an empty chain.
std::vector<uint32_t> ChainOf(const FatImage& image, uint32_t firstCluster) {
  std::vector<uint32_t> chain;
  std::string ignored;
  FollowChain(image, firstCluster, &chain, &ignored);
  return chain;
}

bool ReadRootDirectory(const FatImage& image, RawDirectory* dir, std::string* error) {
  const FatGeometry& g = image.geometry;
  // A FAT32 root is a cluster chain like any other directory. On FAT12 and FAT16 it is one fixed
  // region in front of cluster 2, so it has a single range and dir->clusters stays empty.
  if (g.isFat32) {
    if (!ReadChainDirectory(image, g.rootCluster, dir, error)) return false;
  } else {
    *dir = RawDirectory{};
    dir->ranges.push_back(
        {uint64_t{g.rootStart} * g.bytesPerSector, uint64_t{g.rootDirSectors} * g.bytesPerSector});
    if (!ReadDirectoryBytes(image, dir, error)) return false;
  }
  // Set last, because both branches above start *dir afresh. CheckSortedDirectory expects no "."
  // and ".." where isRoot is set.
  dir->isRoot = true;
  dir->longPath.clear();
  dir->shortPath = "E:\\";
  return true;
}

// Makes one range per cluster, in chain order. The paths and isRoot are left at their defaults,
// for the caller to set.
bool ReadChainDirectory(const FatImage& image, uint32_t firstCluster, RawDirectory* dir,
                        std::string* error) {
  *dir = RawDirectory{};
  dir->firstCluster = firstCluster;
  if (!FollowChain(image, firstCluster, &dir->clusters, error)) return false;
  for (uint32_t c : dir->clusters)
    dir->ranges.push_back({ClusterOffset(image, c), image.geometry.bytesPerCluster});
  return ReadDirectoryBytes(image, dir, error);
}

// Cluster 0 stands for the root on every kind of volume; no data cluster has that number.
RawDirectory MustReadDirectory(const FatImage& image, uint32_t firstCluster) {
  RawDirectory dir;
  std::string error;
  const bool ok = firstCluster == 0 ? ReadRootDirectory(image, &dir, &error)
                                    : ReadChainDirectory(image, firstCluster, &dir, &error);
  if (!ok) ADD_FAILURE() << "directory at cluster " << firstCluster << ": " << error;
  return dir;
}

size_t EntryCount(const RawDirectory& dir) { return dir.bytes.size() / kEntryBytes; }

// The index is not checked. The pointer leads into dir.bytes and is good only while that vector
// lives unchanged.
const uint8_t* EntryAt(const RawDirectory& dir, size_t index) {
  return dir.bytes.data() + index * kEntryBytes;
}

// Turns a position in the joined bytes into an offset in the image. With 2048-byte clusters,
// position 5000 passes two ranges and lands at byte 904 of the third.
uint64_t DirectoryByteOffset(const RawDirectory& dir, uint64_t at) {
  for (const ByteRange& range : dir.ranges) {
    if (at < range.length) return range.offset + at;
    at -= range.length;
  }
  ADD_FAILURE() << "byte " << at << " lies beyond the directory " << dir.shortPath;
  return 0;
}

uint32_t EntryFirstCluster(const uint8_t* entry) {
  return (Get16(entry + kClusterHighOffset) << 16) | Get16(entry + kClusterLowOffset);
}

// nameField must supply all 11 stored bytes, blank-filled and without a dot, as in "README  TXT".
// The search ends at the end marker, skips deleted and long-name entries, and gives -1 when
// nothing matches.
long FindShortEntry(const RawDirectory& dir, const char* nameField) {
  for (size_t i = 0; i < EntryCount(dir); ++i) {
    const uint8_t* e = EntryAt(dir, i);
    const EntryKind kind = KindOfEntry(e);
    if (kind == EntryKind::Free) break;
    if ((kind == EntryKind::Ordered || kind == EntryKind::Kept || kind == EntryKind::Dot) &&
        memcmp(e, nameField, kNameFieldBytes) == 0)
      return static_cast<long>(i);
  }
  return -1;
}

// The result counts from the start of the image. After a failure it is 0, which no entry can have,
// since the boot sector stands there.
uint64_t ShortEntryOffset(const FatImage& image, uint32_t firstCluster, const char* nameField) {
  const RawDirectory dir = MustReadDirectory(image, firstCluster);
  const long index = FindShortEntry(dir, nameField);
  if (index < 0) {
    ADD_FAILURE() << "no entry \"" << nameField << "\" in the directory at cluster "
                  << firstCluster;
    return 0;
  }
  return DirectoryByteOffset(dir, static_cast<uint64_t>(index) * kEntryBytes);
}

// Gives 0 without a failure when the name is missing; handed on as firstCluster, that 0 would mean
// the root. The directory bit is not looked at, so a file's name gives the file's first cluster.
uint32_t SubdirectoryCluster(const FatImage& image, uint32_t firstCluster, const char* nameField) {
  const RawDirectory dir = MustReadDirectory(image, firstCluster);
  const long index = FindShortEntry(dir, nameField);
  return index < 0 ? 0 : EntryFirstCluster(EntryAt(dir, static_cast<size_t>(index)));
}

std::vector<ListedEntry> ListEntries(const RawDirectory& dir) {
  std::vector<ListedEntry> out;
  const uint32_t n = static_cast<uint32_t>(EntryCount(dir));
  uint32_t pendingFrom = 0;  // first of the long-name entries in front of the entry in hand
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* e = EntryAt(dir, i);
    if (e[0] == kFreeMark) break;
    // Long-name entries in front of a deleted entry cannot belong to a later one, so the pending
    // run starts again behind it. This test comes before the attribute test, so a long-name piece
    // marked 0xE5 breaks the run as well, although KindOfEntry calls it LongName.
    if (e[0] == kDeletedMark) {
      pendingFrom = i + 1;
      continue;
    }
    // Must come before the volume label test below, because 0x0F contains the label bit 0x08.
    if (e[kAttributeOffset] == kLongNameAttribute) continue;
    const uint32_t runFrom = pendingFrom;
    // Moved on before dot and label entries are skipped, so that long-name entries in front of
    // them are not handed to the next file.
    pendingFrom = i + 1;
    if (e[0] == kDotMark || (e[kAttributeOffset] & kVolumeLabelBit) != 0) continue;

    ListedEntry entry;
    entry.index = i;
    entry.attributes = e[kAttributeOffset];
    entry.firstCluster = EntryFirstCluster(e);
    entry.size = Get32(e + kFileSizeOffset);
    std::string base, ext;
    ShortNameParts(e, false, &base, &ext);
    entry.shortName = JoinShortName(base, ext);
    entry.runStart = static_cast<uint32_t>(LongNameRunStart(dir.bytes.data(), i, runFrom));
    if (entry.runStart < i) {
      std::vector<const uint8_t*> pieces;
      // The piece nearest to the short entry holds the first 13 characters, so the run is read
      // backwards: for entry 7 with a run from 5, the pieces are 6 and then 5.
      for (uint32_t k = i; k > entry.runStart; --k) pieces.push_back(EntryAt(dir, k - 1));
      entry.hasLongName = LongNameText(pieces, &entry.longName);
      // A run whose text cannot be decoded counts as no run, and runStart points at the short
      // entry again.
      if (!entry.hasLongName) entry.runStart = i;
    }
    // The case flags matter only without a long name: then they give listName its lower case, and
    // longName is that name in UTF-8. shortName stays as stored in either case.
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

// The path is relative to the root, with "/" between names; empty parts are passed over, so "",
// "/" and "a//b/" work. *dir doubles as the place reached so far, so after a failure it does not
// hold the directory asked for.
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
    // Kept in a variable because found points into it until the new paths are built.
    const std::vector<ListedEntry> entries = ListEntries(*dir);
    for (const ListedEntry& entry : entries) {
      if ((entry.attributes & kDirectoryBit) == 0) continue;
      // Either name of the entry will do, and the first directory that matches wins.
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
    // Both paths are built before ReadChainDirectory, which clears *dir and the old paths with it.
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
  // Cleared once here, since the recursion only appends.
  out->clear();
  return CollectBelow(image, start, skipDotNamed, 0, out, error);
}

bool DigitRuleHolds(const RawDirectory& dir) {
  for (size_t i = 0; i < EntryCount(dir); ++i) {
    const uint8_t* e = EntryAt(dir, i);
    // The scan does not stop at a free entry, so entries behind the end marker count too. Deleted
    // entries cannot match, as their first byte is 0xE5.
    if (e[kAttributeOffset] != kLongNameAttribute && e[0] >= '0' && e[0] <= '9') return true;
  }
  return false;
}

// Checks from the particular to the general: dot entries, groups, the zeros behind them, and last
// the whole image against ExpectedOrder. The early checks give a precise reason, and WhyOutOfOrder
// relies on them for well-formed groups. *why is written only on failure.
bool CheckSortedDirectory(const RawDirectory& dir, std::string* why) {
  const size_t n = EntryCount(dir);
  size_t first = 0;
  if (!dir.isRoot) {
    static const char kDot[] = ".          ";
    static const char kDotDot[] = "..         ";
    if (n < 2 || memcmp(EntryAt(dir, 0), kDot, kNameFieldBytes) != 0 ||
        memcmp(EntryAt(dir, 1), kDotDot, kNameFieldBytes) != 0 ||
        (EntryAt(dir, 0)[kAttributeOffset] & kDirectoryBit) == 0 ||
        (EntryAt(dir, 1)[kAttributeOffset] & kDirectoryBit) == 0) {
      *why = "the \".\" and \"..\" entries are not the first two entries";
      return false;
    }
    first = 2;
  }
  // Every entry in front of the end marker belongs to a group: a valid long-name run, or none,
  // and the live short entry it names.
  size_t i = first;
  for (; i < n && KindOfEntry(EntryAt(dir, i)) != EntryKind::Free; ++i) {
    const uint8_t* e = EntryAt(dir, i);
    const EntryKind kind = KindOfEntry(e);
    // Judged together with the short entry that follows; a run with no entry behind it is caught
    // after the loop.
    if (kind == EntryKind::LongName) continue;
    if (kind != EntryKind::Ordered && kind != EntryKind::Kept) {
      *why = "entry " + std::to_string(i) + " is no live short entry (" + EntryKindName(kind) +
             "): " + DescribeEntry(e);
      return false;
    }
    size_t runFrom = i;
    // Takes in every long-name entry directly in front, valid or not. The valid run must cover
    // them all, so a stray piece ahead of a good run fails as well.
    while (runFrom > first && KindOfEntry(EntryAt(dir, runFrom - 1)) == EntryKind::LongName)
      --runFrom;
    const size_t valid = LongNameRunStart(dir.bytes.data(), i, runFrom);
    if (valid != runFrom) {
      // The nearest piece that does not belong to the run in front of the entry.
      size_t bad = valid == i ? runFrom : valid - 1;
      const uint8_t sum = ShortNameChecksum(e);
      // Sequence numbers count up from 1 away from the entry: for entry 9 with a run from 6,
      // entries 8, 7 and 6 must carry 1, 2 and 3. If each number and checksum fits, the choice
      // made above stands.
      for (size_t k = i; k > runFrom; --k) {
        const uint8_t* piece = EntryAt(dir, k - 1);
        if ((piece[0] & kLongNameSequenceMask) != i - (k - 1) ||
            piece[kLongNameChecksumOffset] != sum) {
          bad = k - 1;
          break;
        }
      }
      *why = "long-name entry " + std::to_string(bad) +
             " does not belong to the run in front of entry " + std::to_string(i) + ": " +
             DescribeEntry(EntryAt(dir, bad));
      return false;
    }
  }
  if (i > first && KindOfEntry(EntryAt(dir, i - 1)) == EntryKind::LongName) {
    *why = "the long-name entries in front of the end marker at entry " + std::to_string(i) +
           " belong to no entry";
    return false;
  }
  // Starts at the end marker itself, so the marker's other 31 bytes must be zero too, not just its
  // first.
  for (size_t at = i * kEntryBytes; at < dir.bytes.size(); ++at) {
    if (dir.bytes[at] != 0) {
      *why = "byte " + std::to_string(at) + " behind the last entry is not zero (entry " +
             std::to_string(at / kEntryBytes) + ": " +
             DescribeEntry(EntryAt(dir, at / kEntryBytes)) + ")";
      return false;
    }
  }
  if (ExpectedOrder(dir.bytes) != dir.bytes) {
    *why = WhyOutOfOrder(dir, first, i);
    return false;
  }
  return true;
}

// Cuts out each live entry with the long-name entries in front of it as raw bytes and sorts these
// groups. Two directories with equal results hold the same groups, repeated ones included, in
// whatever order they stand.
std::vector<std::string> LiveGroups(const RawDirectory& dir) {
  std::vector<std::string> groups;
  const size_t end = BytesInUse(dir.bytes) / kEntryBytes;
  const size_t floor = HasDotEntries(dir.bytes) ? 2 : 0;
  for (size_t i = floor; i < end; ++i) {
    const EntryKind kind = KindOfEntry(EntryAt(dir, i));
    if (kind != EntryKind::Ordered && kind != EntryKind::Kept) continue;
    size_t first = i;
    // The floor keeps the search behind the "." and ".." entries. Checksums are not looked at, so
    // invalid pieces travel with the entry as in ExpectedOrder.
    while (first > floor && EntryAt(dir, first - 1)[kAttributeOffset] == kLongNameAttribute)
      --first;
    groups.emplace_back(reinterpret_cast<const char*>(EntryAt(dir, first)),
                        (i - first + 1) * kEntryBytes);
  }
  std::sort(groups.begin(), groups.end());
  return groups;
}

// Gives sector numbers counted from the start of the images, in ascending order. Ranges that are
// holes in both files are skipped unread, since holes read as zeros and so are equal.
bool ChangedSectors(const std::string& before, const std::string& after, uint32_t sectorSize,
                    std::vector<uint64_t>* sectors, std::string* error) {
  sectors->clear();
  const int a = open(before.c_str(), O_RDONLY | O_CLOEXEC);
  const int b = open(after.c_str(), O_RDONLY | O_CLOEXEC);
  bool ok = a >= 0 && b >= 0;
  if (!ok) *error = "cannot open " + before + " or " + after;
  const off_t size = ok ? lseek(a, 0, SEEK_END) : 0;
  if (ok && lseek(b, 0, SEEK_END) != size) {
    *error = "the images differ in size";
    ok = false;
  }
  // Chunks of whole sectors, so that a sector never spans two chunks.
  const size_t chunk = (size_t{1} << 20) / sectorSize * sectorSize;
  std::vector<uint8_t> x(chunk), y(chunk);
  off_t at = 0;
  while (ok && at < size) {
    off_t next = 0;
    if (InHoleOfBoth(a, b, at, size, &next)) {
      // Whole sectors only: the data found may begin inside a sector.
      const off_t aligned = next - next % sectorSize;
      // With 512-byte sectors, data at 4100 moves on to 4096, and data at 300 leaves at on 0. In
      // the second case the chunk must be read, or the loop would never advance.
      if (aligned > at) {
        at = aligned;
        continue;
      }
    }
    const size_t want = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(chunk), size - at));
    if (pread(a, x.data(), want, at) != static_cast<ssize_t>(want) ||
        pread(b, y.data(), want, at) != static_cast<ssize_t>(want)) {
      *error = "cannot read the images at offset " + std::to_string(at);
      ok = false;
      break;
    }
    // The whole chunk is compared first, so single sectors are looked at only where something
    // differs.
    if (memcmp(x.data(), y.data(), want) != 0) {
      for (size_t s = 0; s < want; s += sectorSize) {
        // The last sector is shorter when the file size is no multiple of the sector size.
        const size_t len = std::min<size_t>(sectorSize, want - s);
        if (memcmp(x.data() + s, y.data() + s, len) != 0)
          sectors->push_back((static_cast<uint64_t>(at) + s) / sectorSize);
      }
    }
    at += static_cast<off_t>(want);
  }
  if (a >= 0) close(a);
  if (b >= 0) close(b);
  return ok;
}

// The span must fit into one range: with ranges of 2048 bytes at 0 and 2048, 100 bytes at offset
// 2000 lie in neither, although the two together cover them.
bool InsideRanges(const std::vector<ByteRange>& ranges, uint64_t offset, uint64_t length) {
  for (const ByteRange& r : ranges)
    if (offset >= r.offset && offset + length <= r.offset + r.length) return true;
  return false;
}

bool WriteImage(const FatImage& image, uint64_t offset, const std::vector<uint8_t>& bytes) {
  // "r+b" changes bytes in place; "wb" would empty the image first.
  FILE* f = fopen(image.path.c_str(), "r+b");
  bool ok = f != nullptr && fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0 &&
            fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // Buffered bytes may reach the file only at fclose, so a failed write can show up here for the
  // first time.
  if (f != nullptr && fclose(f) != 0) ok = false;
  if (!ok)
    ADD_FAILURE() << "cannot write " << bytes.size() << " bytes at offset " << offset << " of "
                  << image.path;
  // The cached FAT sector may hold what was overwritten.
  image.fat.cachedSector = UINT64_MAX;
  return ok;
}

// The length is not checked: bytes beyond one cluster would run on into the next cluster number,
// not along the chain.
bool WriteCluster(const FatImage& image, uint32_t cluster, const std::vector<uint8_t>& bytes) {
  return WriteImage(image, ClusterOffset(image, cluster), bytes);
}

// Writes the entry in every FAT copy, so that the copies stay alike. A FAT32 value is stored
// whole, its top four bits included.
bool SetFatEntry(const FatImage& image, uint32_t cluster, uint32_t value) {
  const FatGeometry& g = image.geometry;
  const uint32_t width = g.isFat32 ? 4 : 2;
  std::vector<uint8_t> bytes(width);
  if (width == 4)
    Put32(bytes.data(), value);
  else
    Put16(bytes.data(), value);
  bool ok = true;
  for (uint32_t copy = 0; copy < g.numberOfFats; ++copy) {
    const uint64_t fatOffset =
        (uint64_t{g.reservedSectors} + uint64_t{copy} * g.fatSize) * g.bytesPerSector;
    const uint64_t at = fatOffset + FatEntryByte(g.fatBits, cluster);
    if (g.isFat12) {
      // The other 4 bits of the two bytes belong to the neighbouring entry.
      std::vector<uint8_t> pair;
      ok = ReadImage(image, at, 2, &pair) && ok;
      const uint32_t old = Get16(pair.data());
      // With old 0x1234 and value 0xABC, an odd cluster gives 0xABC4 and an even one 0x1ABC. The
      // pair is read anew for each copy, so each keeps its own neighbour bits.
      const uint32_t both = (cluster & 1) != 0 ? (old & 0x000F) | ((value & 0x0FFF) << 4)
                                               : (old & 0xF000) | (value & 0x0FFF);
      Put16(bytes.data(), both);
    }
    // The write stands in front of "&& ok", so the remaining copies are written even after one has
    // failed.
    ok = WriteImage(image, at, bytes) && ok;
  }
  return ok;
}

// at counts within the joined directory, and the bytes are split where its ranges end: with
// 2048-byte clusters, 20 bytes at 2040 put 8 in the first cluster and 12 at the start of the
// second. dir.bytes keeps the old content.
bool WriteDirectoryBytes(const FatImage& image, const RawDirectory& dir, uint64_t at,
                         const std::vector<uint8_t>& bytes) {
  bool ok = true;
  size_t done = 0;
  for (const ByteRange& range : dir.ranges) {
    if (done == bytes.size()) break;
    if (at >= range.length) {
      at -= range.length;
      continue;
    }
    const size_t part =
        static_cast<size_t>(std::min<uint64_t>(range.length - at, bytes.size() - done));
    ok = WriteImage(
             image, range.offset + at,
             std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(done),
                                  bytes.begin() + static_cast<std::ptrdiff_t>(done + part))) &&
         ok;
    done += part;
    at = 0;
  }
  // The part that fitted has been written by now; only the rest is refused.
  if (done < bytes.size()) {
    ADD_FAILURE() << "the bytes reach beyond the directory " << dir.shortPath;
    return false;
  }
  return ok;
}

// entryOffset counts from the start of the image, as ShortEntryOffset gives it. The two halves lie
// apart in the entry, so they are written separately and the fields between them stay untouched.
bool SetEntryFirstCluster(const FatImage& image, uint64_t entryOffset, uint32_t cluster) {
  std::vector<uint8_t> high(2), low(2);
  Put16(high.data(), cluster >> 16);
  Put16(low.data(), cluster & 0xFFFF);
  const bool a = WriteImage(image, entryOffset + kClusterHighOffset, high);
  const bool b = WriteImage(image, entryOffset + kClusterLowOffset, low);
  return a && b;
}

bool RenameShortEntry(const FatImage& image, uint32_t firstCluster, const char* oldField,
                      const char* newField) {
  const RawDirectory dir = MustReadDirectory(image, firstCluster);
  const long index = FindShortEntry(dir, oldField);
  if (index < 0) {
    ADD_FAILURE() << "no entry \"" << oldField << "\" to rename";
    return false;
  }
  const std::vector<uint8_t> name(newField, newField + kNameFieldBytes);
  bool ok = WriteDirectoryBytes(image, dir, static_cast<uint64_t>(index) * kEntryBytes, name);
  // Long-name entries carry the checksum of their short name, so without the new sum the run would
  // no longer be valid and the entry would lose its long name.
  const uint8_t sum = ShortNameChecksum(name.data());
  // dir still shows the directory before the rename, which is enough here, since only the name
  // field has changed. The walk ends at the first entry that is no long-name entry.
  for (long k = index - 1; k >= 0; --k) {
    if (EntryAt(dir, static_cast<size_t>(k))[kAttributeOffset] != kLongNameAttribute) break;
    ok = WriteDirectoryBytes(
             image, dir, static_cast<uint64_t>(k) * kEntryBytes + kLongNameChecksumOffset, {sum}) &&
         ok;
  }
  return ok;
}

bool RenameShortEntry(const std::string& imagePath, uint32_t firstCluster, const char* oldField,
                      const char* newField) {
  return RenameShortEntry(MustOpenFatImage(imagePath), firstCluster, oldField, newField);
}

bool PatchBootSector(const FatImage& image, uint32_t offset, const std::vector<uint8_t>& bytes) {
  bool ok = WriteImage(image, offset, bytes);
  const FatGeometry& g = image.geometry;
  // Taken from the boot sector as it was read at opening. Neither image.bootSector nor the
  // geometry follows the patch, so the image must be opened again to see it. A backup sector of 0
  // or 0xFFFF means that there is none.
  const uint32_t backup = Get16(image.bootSector.data() + kBackupBootSectorOffset);
  if (g.isFat32 && backup != 0 && backup != 0xFFFF)
    ok = WriteImage(image, uint64_t{backup} * g.bytesPerSector + offset, bytes) && ok;
  return ok;
}

// Cannot fail, as each byte has a character: below 0x80 it is its own code point, and above that
// the table gives one, so 0x82 becomes 0x00E9.
std::string Cp437ToUtf8Text(const std::string& text) {
  std::string out;
  for (char c : text) {
    const uint8_t byte = static_cast<uint8_t>(c);
    AppendUtf8(&out, byte < 0x80 ? byte : kCp437[byte - 0x80]);
  }
  return out;
}
