// The tests' own writer and reader of exFAT volumes, from the published exFAT format.
#include "support/exfat_image.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace exfat_image {

namespace {

// Builds small exFAT volumes in memory and reads volumes back as directories, entry sets and file
// contents. On the writing side, NewImage lays out an Image, further calls take clusters from it
// in rising order and return descriptions, and FileSet turns a description into entry bytes that
// WriteDirectory puts in a directory. Children therefore come before the directory that lists
// them, because its entries need their first clusters. Seal must follow a change to the
// checksummed boot fields. The reading side takes plain bytes, works out the geometry from the
// boot sector again, and shares with the writer just the field offsets, the set checksum and small
// helpers.
constexpr uint32_t kEndOfChain = 0xFFFFFFFF;
constexpr uint32_t kFirstCluster = 2;
// Two boot regions of 12 sectors fill sectors 0 to 23, so the FAT can start at 24.
constexpr uint32_t kFatOffsetSectors = 24;  // behind the main and backup boot regions
constexpr uint32_t kBootRegionSectors = 12;
constexpr uint32_t kChecksumSector = 11;

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t BytesPerSector(const Image& image) { return 1u << image.sectorShift; }

// Bit 0 stands for cluster 2: cluster 11 is bit 9, so mask 0x02 in byte 1. The byte index may run
// past the bitmap's first cluster, which works because NewImage gives the bitmap consecutive
// clusters.
void MarkUsed(Image& image, uint32_t cluster) {
  // While NewImage allocates the bitmap itself there is no place to mark yet; it marks those
  // clusters once bitmapCluster is set.
  if (image.bitmapCluster == 0) return;
  const uint32_t bit = cluster - kFirstCluster;
  image.bytes[ClusterOffset(image, image.bitmapCluster) + bit / 8] |=
      static_cast<uint8_t>(1u << (bit % 8));
}

// The minimal up-case table, compressed: identity up to 'a', 'A' to 'Z' for 'a' to 'z', and
// identity for the rest.
std::vector<uint8_t> MinimalUpcase() {
  // 0xFFFF followed by a count means that many characters map to themselves; here the count is
  // 'a', which is 97.
  std::vector<uint16_t> units = {0xFFFF, 'a'};
  for (uint16_t c = 'a'; c <= 'z'; ++c) units.push_back(static_cast<uint16_t>(c - 'a' + 'A'));
  units.push_back(0xFFFF);
  // The last run covers what is left of the 65536 code units: 97 + 26 + 65413.
  units.push_back(static_cast<uint16_t>(0x10000 - ('z' + 1)));
  std::vector<uint8_t> bytes(units.size() * 2);
  for (size_t i = 0; i < units.size(); ++i) Put16(bytes.data() + 2 * i, units[i]);
  return bytes;
}

// Rotates the 32-bit sum right by one bit before adding each byte, so the order of the bytes
// counts, not just their values.
uint32_t TableChecksum(const std::vector<uint8_t>& bytes) {
  uint32_t sum = 0;
  for (const uint8_t b : bytes) sum = ((sum & 1) ? 0x80000000u : 0u) + (sum >> 1) + b;
  return sum;
}

// Must agree with MinimalUpcase: name hashes are computed from this mapping, and a reader of the
// volume would use the table.
char16_t Upcase(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

// Hashes the up-cased name, low byte of each unit first, so names that differ just in ASCII case
// get the same hash.
uint16_t NameHash(const std::u16string& name) {
  uint16_t hash = 0;
  for (const char16_t c : name) {
    const char16_t up = Upcase(c);
    for (const uint8_t b : {static_cast<uint8_t>(up & 0xFF), static_cast<uint8_t>(up >> 8)}) {
      hash = static_cast<uint16_t>(((hash & 1) ? 0x8000 : 0) + (hash >> 1) + b);
    }
  }
  return hash;
}

// Clears each cluster before filling it, so nothing old survives behind the data. With 512-byte
// clusters, 600 bytes over two clusters leave 88 bytes and 424 zeros in the second. Data beyond
// the last cluster given is not written.
void PutData(Image& image, const std::vector<uint32_t>& clusters, const uint8_t* data,
             size_t size) {
  const uint32_t bpc = BytesPerCluster(image);
  for (size_t i = 0; i < clusters.size(); ++i) {
    uint8_t* at = image.bytes.data() + ClusterOffset(image, clusters[i]);
    memset(at, 0, bpc);
    const size_t from = i * bpc;
    if (from < size) memcpy(at, data + from, std::min<size_t>(bpc, size - from));
  }
}

bool FatEntry(const std::vector<uint8_t>& image, uint32_t fatOffsetBytes, uint32_t cluster,
              uint32_t* value) {
  // Computed in 64 bits so that a large cluster number cannot wrap around and pass the bounds
  // check.
  const uint64_t at = fatOffsetBytes + static_cast<uint64_t>(cluster) * 4;
  if (at + 4 > image.size()) return false;
  *value = Get32(image.data() + at);
  return true;
}

}  // namespace

// Puts the little-endian bytes together one by one, so neither the host's byte order nor the
// alignment of p matters.
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t Get64(const uint8_t* p) { return Get32(p) | (static_cast<uint64_t>(Get32(p + 4)) << 32); }
// Keeps the low 16 bits of v and drops the rest.
void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(uint8_t* p, uint64_t v) {
  Put32(p, static_cast<uint32_t>(v));
  Put32(p + 4, static_cast<uint32_t>(v >> 32));
}

uint32_t BytesPerCluster(const Image& image) {
  return 1u << (image.sectorShift + image.clusterShift);
}

// The heap's first cluster has number 2, hence the subtraction; cluster must be at least 2.
uint64_t ClusterOffset(const Image& image, uint32_t cluster) {
  return (static_cast<uint64_t>(image.heapOffset) << image.sectorShift) +
         static_cast<uint64_t>(cluster - kFirstCluster) * BytesPerCluster(image);
}

Image NewImage(uint32_t sectorShift, uint32_t clusterShift, uint32_t clusterCount,
               uint32_t rootClusters) {
  Image image;
  image.sectorShift = sectorShift;
  image.clusterShift = clusterShift;
  image.clusterCount = clusterCount;
  const uint32_t bps = BytesPerSector(image);
  const uint32_t spc = 1u << clusterShift;
  image.fatOffset = kFatOffsetSectors;
  // Two reserved entries come before those of the clusters, 4 bytes each, rounded up to whole
  // sectors: 200 clusters need 808 bytes, so 2 sectors of 512.
  image.fatLength = ((clusterCount + 2) * 4 + bps - 1) / bps;
  // Rounds the heap start up to a multiple of the cluster size: with 8 sectors per cluster, 24 + 2
  // = 26 becomes 32.
  image.heapOffset = (image.fatOffset + image.fatLength + spc - 1) / spc * spc;
  uint64_t volumeLength = image.heapOffset + static_cast<uint64_t>(clusterCount) * spc;
  // Pads the volume to at least 1 MiB. The cluster count stays as asked, so the extra sectors lie
  // behind the heap and belong to no cluster.
  volumeLength = std::max<uint64_t>(volumeLength, (1024 * 1024) >> sectorShift);
  // The bytes get their final size here; the boot and fat pointers taken below rely on the vector
  // not being resized afterwards.
  image.bytes.assign(static_cast<size_t>(volumeLength << sectorShift), 0);

  uint8_t* boot = image.bytes.data();
  boot[0] = 0xEB;
  boot[1] = 0x76;
  boot[2] = 0x90;
  memcpy(boot + 3, "EXFAT   ", 8);
  Put64(boot + kVolumeLengthOffset, volumeLength);
  Put32(boot + kFatOffsetOffset, image.fatOffset);
  Put32(boot + kFatLengthOffset, image.fatLength);
  Put32(boot + kClusterHeapOffsetOffset, image.heapOffset);
  Put32(boot + kClusterCountOffset, clusterCount);
  Put32(boot + 100, 0x12345678);  // serial number
  Put16(boot + 104, 0x0100);      // revision 1.00
  boot[kBytesPerSectorShiftOffset] = static_cast<uint8_t>(sectorShift);
  boot[kSectorsPerClusterShiftOffset] = static_cast<uint8_t>(clusterShift);
  boot[kNumberOfFatsOffset] = 1;
  boot[111] = 0x80;  // drive select
  Put16(boot + 510, 0xAA55);
  // The extended boot sectors 1 to 8 carry their signature in their last four bytes; for sector 1
  // of 512 bytes that is offset 1020.
  for (uint32_t s = 1; s <= 8; ++s) Put32(boot + (s + 1) * bps - 4, 0xAA550000);

  uint8_t* fat = image.bytes.data() + (static_cast<size_t>(image.fatOffset) << sectorShift);
  // Entries 0 and 1 are reserved and describe no cluster.
  Put32(fat, 0xFFFFFFF8);
  Put32(fat + 4, 0xFFFFFFFF);

  const uint32_t bpc = BytesPerCluster(image);
  const uint32_t bitmapBytes = (clusterCount + 7) / 8;
  // The bitmap is allocated first and so starts at cluster 2. Its clusters are marked by hand
  // below, since MarkUsed does nothing until bitmapCluster is known.
  const std::vector<uint32_t> bitmap = Allocate(image, (bitmapBytes + bpc - 1) / bpc, true);
  image.bitmapCluster = bitmap[0];
  for (const uint32_t c : bitmap) MarkUsed(image, c);
  const std::vector<uint8_t> upcase = MinimalUpcase();
  const std::vector<uint32_t> upcaseClusters =
      Allocate(image, static_cast<uint32_t>((upcase.size() + bpc - 1) / bpc), true);
  image.upcaseCluster = upcaseClusters[0];
  PutData(image, upcaseClusters, upcase.data(), upcase.size());
  // rootClusters must be at least 1, because the first cluster is read right after.
  image.rootClusters = Allocate(image, rootClusters, true);
  image.rootCluster = image.rootClusters[0];
  Put32(boot + kRootClusterOffset, image.rootCluster);
  // Comes after the bitmap and up-case table are placed, since the entries record their first
  // clusters.
  WriteDirectory(image, image.rootClusters, RootSystemEntries(image));
  // Last, because the checksum covers the root cluster field written just above.
  Seal(image);
  return image;
}

// Sums sectors 0 to 10 of the main region. The sector size comes from image, not from the boot
// sector, so a test may put a wrong shift in the boot field and still find the checksum sector
// where the volume was laid out.
void Seal(Image& image) {
  const uint32_t bps = BytesPerSector(image);
  uint32_t sum = 0;
  for (size_t i = 0; i < static_cast<size_t>(bps) * kChecksumSector; ++i) {
    // The volume flags and the percentage in use may change while a volume is in use, so the
    // format leaves these three bytes out of the sum.
    if (i == kVolumeFlagsOffset || i == kVolumeFlagsOffset + 1 || i == kPercentInUseOffset) {
      continue;
    }
    sum = ((sum & 1) ? 0x80000000u : 0u) + (sum >> 1) + image.bytes[i];
  }
  // The checksum sector repeats the sum throughout: 128 times in 512 bytes.
  for (uint32_t i = 0; i < bps; i += 4) Put32(image.bytes.data() + kChecksumSector * bps + i, sum);
  // Copied after the checksum is written, so that the backup in sectors 12 to 23 carries it too.
  memcpy(image.bytes.data() + kBootRegionSectors * bps, image.bytes.data(),
         kBootRegionSectors * bps);
}

// Stores value as given, without judging it, so a test can also use this to break or bend a chain.
void SetFatEntry(Image& image, uint32_t cluster, uint32_t value) {
  Put32(image.bytes.data() + (static_cast<size_t>(image.fatOffset) << image.sectorShift) +
            static_cast<size_t>(cluster) * 4,
        value);
}

// Clusters are handed out in rising order and not reused. With nextFree at 10, a gapped request
// for three gives 10, 12 and 14 and leaves nextFree at 16; 11, 13 and 15 stay unmarked. There is
// no check against clusterCount, so the caller must ask for no more than the volume holds. Without
// chained, the FAT is left untouched.
std::vector<uint32_t> Allocate(Image& image, uint32_t count, bool chained, bool gapped) {
  std::vector<uint32_t> clusters;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t cluster = image.nextFree;
    image.nextFree += gapped ? 2 : 1;
    MarkUsed(image, cluster);
    if (chained) {
      // Replaces the end mark the previous cluster got in the last round, so the chain is properly
      // ended after each step.
      if (!clusters.empty()) SetFatEntry(image, clusters.back(), cluster);
      SetFatEntry(image, cluster, kEndOfChain);
    }
    clusters.push_back(cluster);
  }
  return clusters;
}

uint16_t SetChecksum(const uint8_t* set, size_t count) {
  uint16_t sum = 0;
  for (size_t i = 0; i < count * kEntryBytes; ++i) {
    // Bytes 2 and 3 hold the checksum itself, so the result is the same before and after it is
    // stored.
    if (i == 2 || i == 3) continue;
    sum = static_cast<uint16_t>(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + set[i]);
  }
  return sum;
}

Entries FileSet(const FileDescription& described) {
  // A name entry holds 15 characters, so 16 characters take two entries and, without extras, make
  // a set of four.
  const size_t nameEntries = (described.name.size() + 14) / 15;
  const size_t count = 2 + nameEntries + described.extra.size() / kEntryBytes;
  Entries set(count * kEntryBytes, 0);
  uint8_t* file = set.data();
  file[0] = 0x85;
  // The count of secondary entries leaves out the File entry itself.
  file[1] = static_cast<uint8_t>(count - 1);
  Put16(file + 4, described.directory ? 0x10 : 0x20);
  Put32(file + 8, 0x5A965E06);  // creation, modification and access times
  Put32(file + 12, 0x5A965E06);
  Put32(file + 16, 0x5A965E06);
  uint8_t* stream = set.data() + kEntryBytes;
  stream[0] = 0xC0;
  // Bit 0 says that clusters may be allocated, bit 1 that they are contiguous and the FAT is not
  // to be followed. An empty file gets neither, whatever noFatChain says.
  stream[1] =
      static_cast<uint8_t>(described.dataLength > 0 ? 0x01 | (described.noFatChain ? 0x02 : 0) : 0);
  stream[3] = static_cast<uint8_t>(described.name.size());
  Put16(stream + 4, NameHash(described.name));
  // The valid length equals the data length, so the whole content counts as written.
  Put64(stream + 8, described.dataLength);
  Put32(stream + 20, described.firstCluster);
  Put64(stream + 24, described.dataLength);
  for (size_t u = 0; u < described.name.size(); ++u) {
    // Character 16 of a name, counted from 0, lands in entry 3 at byte 4.
    uint8_t* name = set.data() + (2 + u / 15) * kEntryBytes;
    name[0] = 0xC1;
    Put16(name + 2 + 2 * (u % 15), described.name[u]);
  }
  std::copy(described.extra.begin(), described.extra.end(),
            set.begin() + static_cast<long>((2 + nameEntries) * kEntryBytes));
  // Must come last: the checksum covers the name and the extra entries as well.
  Put16(file + 2, SetChecksum(set.data(), count));
  return set;
}

// Has no checksum of its own; placed in FileDescription's extra, it is covered by the checksum of
// the set. The zero in byte 1 claims no clusters for it.
Entries VendorExtension(uint8_t mark) {
  Entries entry(kEntryBytes, mark);
  entry[0] = 0xE0;
  entry[1] = 0;
  return entry;
}

Entries GuidEntry(uint8_t mark) {
  Entries entry(kEntryBytes, 0);
  entry[0] = 0xA0;
  for (size_t i = 6; i < 22; ++i) entry[i] = mark;
  // A GUID entry is a primary entry without secondaries, so its set checksum covers this one
  // entry.
  Put16(entry.data() + 2, SetChecksum(entry.data(), 1));
  return entry;
}

Entries RootSystemEntries(const Image& image) {
  Entries entries(3 * kEntryBytes, 0);
  entries[0] = 0x83;  // volume label, no characters
  uint8_t* bitmap = entries.data() + kEntryBytes;
  bitmap[0] = 0x81;
  Put32(bitmap + 20, image.bitmapCluster);
  Put64(bitmap + 24, (image.clusterCount + 7) / 8);
  uint8_t* upcase = entries.data() + 2 * kEntryBytes;
  upcase[0] = 0x82;
  // Builds the same table that NewImage stored, so the checksum and length given here match the
  // bytes on the volume.
  const std::vector<uint8_t> table = MinimalUpcase();
  Put32(upcase + 4, TableChecksum(table));
  Put32(upcase + 20, image.upcaseCluster);
  Put64(upcase + 24, table.size());
  return entries;
}

// Clears bit 7 of each type byte, for example 0x85 to 0x05 and 0xC1 to 0x41. The stored checksum
// stays that of the set in use.
Entries Deleted(Entries entries) {
  for (size_t i = 0; i < entries.size(); i += kEntryBytes) entries[i] &= 0x7F;
  return entries;
}

// The zeros behind the entries serve as the end-of-directory marker; entries that fill the
// clusters exactly leave none.
void WriteDirectory(Image& image, const std::vector<uint32_t>& clusters, const Entries& entries) {
  PutData(image, clusters, entries.data(), entries.size());
}

FileDescription PutFile(Image& image, const std::u16string& name, const std::string& contents) {
  FileDescription described;
  described.name = name;
  described.dataLength = contents.size();
  const uint32_t bpc = BytesPerCluster(image);
  const auto count = static_cast<uint32_t>((contents.size() + bpc - 1) / bpc);
  if (count > 0) {
    // Not linked in the FAT, which fits the noFatChain default of FileDescription.
    const std::vector<uint32_t> clusters = Allocate(image, count, false);
    described.firstCluster = clusters[0];
    PutData(image, clusters, reinterpret_cast<const uint8_t*>(contents.data()), contents.size());
  }
  return described;
}

FileDescription PutDirectory(Image& image, const std::u16string& name, uint32_t count, bool chained,
                             const Entries& entries, bool gapped) {
  const std::vector<uint32_t> clusters = Allocate(image, count, chained, gapped);
  WriteDirectory(image, clusters, entries);
  FileDescription described;
  described.name = name;
  described.directory = true;
  described.firstCluster = clusters[0];
  // A directory's length counts its whole clusters, not the entries in use. count must be at least
  // 1.
  described.dataLength = static_cast<uint64_t>(count) * BytesPerCluster(image);
  described.noFatChain = !chained;
  return described;
}

// ---------------------------------------------------------------------------------------------

namespace {

// Where the parts of a volume lie, in bytes, taken from the boot sector alone so that the reader
// does not depend on the writer's Image.
struct Geometry {
  uint32_t sectorShift, clusterShift, fatOffsetBytes, heapOffsetBytes, clusterCount, root;
  uint32_t bytesPerCluster() const { return 1u << (sectorShift + clusterShift); }
  uint64_t offset(uint32_t cluster) const {
    return heapOffsetBytes + static_cast<uint64_t>(cluster - kFirstCluster) * bytesPerCluster();
  }
};

// The geometry that the boot sector gives.
Geometry GeometryOf(const uint8_t* boot) {
  const uint32_t shift = boot[kBytesPerSectorShiftOffset];
  return {shift,
          boot[kSectorsPerClusterShiftOffset],
          Get32(boot + kFatOffsetOffset) << shift,
          Get32(boot + kClusterHeapOffsetOffset) << shift,
          Get32(boot + kClusterCountOffset),
          Get32(boot + kRootClusterOffset)};
}

// Collects the clusters of a file or directory. Normally it stops after as many as length needs,
// such as two for 600 bytes in 512-byte clusters, and does not judge links beyond that. With
// toEnd, used for the root, whose length no entry records, it ignores length and follows the FAT
// to the end mark.
bool Clusters(const std::vector<uint8_t>& image, const Geometry& g, uint32_t first, uint64_t length,
              bool noFatChain, bool toEnd, std::vector<uint32_t>* clusters, std::string* problem) {
  clusters->clear();
  const uint64_t count = (length + g.bytesPerCluster() - 1) / g.bytesPerCluster();
  uint32_t cluster = first;
  while (toEnd || clusters->size() < count) {
    // Catches links to free or reserved entries and numbers past the heap. The size test stops a
    // chain that loops, as no sound chain has more clusters than the volume.
    if (cluster < kFirstCluster || cluster - kFirstCluster >= g.clusterCount ||
        clusters->size() > g.clusterCount) {
      *problem = "chain from cluster " + std::to_string(first) + " is broken";
      return false;
    }
    clusters->push_back(cluster);
    // A contiguous allocation has no valid FAT entries, so the next cluster is simply the next
    // number.
    if (noFatChain) {
      ++cluster;
      continue;
    }
    uint32_t next = 0;
    if (!FatEntry(image, g.fatOffsetBytes, cluster, &next)) return false;
    if (next == kEndOfChain) break;
    cluster = next;
  }
  // Reached when the end mark came before the length was covered.
  if (!toEnd && clusters->size() < count) {
    *problem = "chain from cluster " + std::to_string(first) + " is shorter than its length";
    return false;
  }
  return true;
}

}  // namespace

// Splits the bytes into sets up to the first type 0 entry. A wrong checksum does not fail the read
// but is noted in the set, so that tests can judge it; a set reaching past the bytes does fail it.
bool ReadEntrySets(const std::vector<uint8_t>& bytes, ReadDirectory* directory,
                   std::string* problem) {
  const size_t total = bytes.size() / kEntryBytes;
  size_t i = 0;
  for (; i < total; ++i) {
    const uint8_t* entry = bytes.data() + i * kEntryBytes;
    const uint8_t type = entry[0];
    if (type == 0) break;
    // Deleted entries have bit 7 clear, secondaries included, so stepping over them one at a time
    // passes a whole deleted set.
    if (!(type & 0x80)) continue;
    ReadSet set;
    set.type = type;
    size_t count = 1;
    // In bitmap, up-case table and label entries byte 1 is no secondary count. A label of 11
    // characters would otherwise swallow the 11 entries behind it.
    if (type != 0x81 && type != 0x82 && type != 0x83) count += entry[1];
    if (i + count > total) {
      *problem = "a set runs past the end of " + Utf8(directory->path);
      return false;
    }
    set.bytes.assign(entry, entry + count * kEntryBytes);
    // Single entries other than a GUID entry are not checked and count as right.
    set.checksumRight =
        count == 1 && type != 0xA0 ? true : SetChecksum(entry, count) == Get16(entry + 2);
    if (type == 0x85 && count >= 3) {
      const uint8_t* stream = entry + kEntryBytes;
      set.file = true;
      set.directory = (Get16(entry + 4) & 0x10) != 0;
      set.noFatChain = (stream[1] & 0x02) != 0;
      set.firstCluster = Get32(stream + 20);
      set.dataLength = Get64(stream + 24);
      // Bounded by the entries of the set as well as by the stored name length, so a wrong length
      // cannot read into the next set.
      for (size_t u = 0; u < stream[3] && 2 + u / 15 < count; ++u) {
        set.name.push_back(
            static_cast<char16_t>(Get16(entry + (2 + u / 15) * kEntryBytes + 2 + 2 * (u % 15))));
      }
    }
    directory->sets.push_back(std::move(set));
    // The loop's own increment takes the remaining step.
    i += count - 1;
  }
  // Here i stands at the end marker, whose own bytes are checked too, or at total when there is
  // none.
  for (size_t b = i * kEntryBytes; b < bytes.size(); ++b) {
    if (bytes[b] != 0) directory->endMarkerZeroTail = false;
  }
  return true;
}

// Lists directories depth first, a parent before its children and these in entry order. On
// failure, directories keeps what was read so far.
bool ReadTree(const std::vector<uint8_t>& image, std::vector<ReadDirectory>* directories,
              std::string* problem) {
  directories->clear();
  if (image.size() < 512 || memcmp(image.data() + 3, "EXFAT   ", 8) != 0) {
    *problem = "no exFAT boot sector";
    return false;
  }
  const uint8_t* boot = image.data();
  const Geometry g = GeometryOf(boot);
  std::function<bool(const std::u16string&, const std::vector<uint32_t>&)> walk =
      [&](const std::u16string& path, const std::vector<uint32_t>& clusters) {
        ReadDirectory directory;
        directory.path = path;
        directory.clusters = clusters;
        std::vector<uint8_t> bytes;
        // Joins the clusters first, because a set may cross from one cluster into the next.
        for (const uint32_t c : clusters) {
          const uint64_t at = g.offset(c);
          if (at + g.bytesPerCluster() > image.size()) {
            *problem = "cluster past the image";
            return false;
          }
          bytes.insert(bytes.end(), image.begin() + static_cast<long>(at),
                       image.begin() + static_cast<long>(at + g.bytesPerCluster()));
        }
        if (!ReadEntrySets(bytes, &directory, problem)) return false;
        // A copy, because directory is moved away below and the recursive calls may reallocate the
        // vector it goes into.
        const std::vector<ReadSet> sets = directory.sets;
        directories->push_back(std::move(directory));
        for (const ReadSet& set : sets) {
          // A directory of length 0 has no clusters to walk, yet its set is still listed in the
          // parent.
          if (!set.directory || set.dataLength == 0) continue;
          std::vector<uint32_t> sub;
          if (!Clusters(image, g, set.firstCluster, set.dataLength, set.noFatChain, false, &sub,
                        problem) ||
              !walk(path + u"/" + set.name, sub)) {
            return false;
          }
        }
        return true;
      };
  std::vector<uint32_t> root;
  if (!Clusters(image, g, g.root, 0, false, true, &root, problem)) return false;
  return walk(u"", root);
}

// Gives an empty string both for an empty file and for a chain that cannot be followed, so callers
// cannot tell these apart from the result.
std::string FileContents(const std::vector<uint8_t>& image, const ReadSet& set) {
  const uint8_t* boot = image.data();
  const Geometry g = GeometryOf(boot);
  std::vector<uint32_t> clusters;
  std::string problem;
  if (set.dataLength == 0 || !Clusters(image, g, set.firstCluster, set.dataLength, set.noFatChain,
                                       false, &clusters, &problem)) {
    return "";
  }
  std::string contents;
  for (const uint32_t c : clusters) {
    contents.append(reinterpret_cast<const char*>(image.data() + g.offset(c)), g.bytesPerCluster());
  }
  // Cuts off the unused end of the last cluster: 600 bytes in two clusters of 512 are read as 1024
  // and trimmed.
  contents.resize(static_cast<size_t>(set.dataLength));
  return contents;
}

std::string Utf8(const std::u16string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    // Joins a surrogate pair into one code point: 0xD83D 0xDE00 gives 0x1F600, written as F0 9F 98
    // 80. A high surrogate at the very end of the text has no partner and comes out as three
    // bytes.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size()) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace exfat_image
