// Directory load and store: a whole directory is read into one image, ordered, and written
// back to exactly the sectors it was read from, unless the order left every byte as it was. The
// loaded contents are kept until the write-back has succeeded, so that a write that fails part way
// can be undone. In a check the ordered copy is compared with the loaded image instead of being
// written.
#include <cstring>

#include "platform/platform.h"
#include "report.h"
#include "sorter.h"

namespace {

// Notes in directoryCheck the entry at entry (at bytes into image) by which the digit rule holds:
// its 8.3 name as "NAME.EXT", and its long name when the entries in front of it are one.
void NoteDigitEntry(const uint8_t* image, uint32_t at) {
  const uint8_t* entry = image + at;
  char* name = directoryCheck.digitShortName;
  uint32_t n = 0;
  for (uint32_t i = 0; i < kEntryNameLength && entry[i] != ' '; ++i)
    name[n++] = static_cast<char>(entry[i]);
  if (entry[kEntryNameLength] != ' ') {
    name[n++] = '.';
    for (uint32_t i = kEntryNameLength; i < kEntryNameFieldLength && entry[i] != ' '; ++i)
      name[n++] = static_cast<char>(entry[i]);
  }
  name[n] = 0;
  directoryCheck.digitLongName[0] = 0;
  uint32_t run = 0;
  while (run < at / kEntrySize &&
         image[at - (run + 1) * kEntrySize + kEntryAttributeOffset] == kAttributeLongName)
    ++run;
  char16_t decoded[kLongNameBufferSize];
  if (run > 0 && DecodeLongName(entry - run * kEntrySize, run, entry, decoded)) {
    uint32_t i = 0;
    for (; decoded[i] != 0 && i + 1 < static_cast<uint32_t>(kLongNameCapacity); ++i)
      directoryCheck.digitLongName[i] = decoded[i];
    directoryCheck.digitLongName[i] = 0;
  }
}

// True when a short name in the live part of the image begins with a digit: such a directory
// is read but left as it is. The first such entry is noted in directoryCheck.
bool DigitRuleHolds(const uint8_t* image, uint32_t length) {
  const uint32_t live = LiveLength(image, length);
  for (uint32_t at = 0; at < live; at += kEntrySize) {
    const uint8_t* entry = image + at;
    if (entry[kEntryAttributeOffset] == kAttributeLongName) continue;
    if (entry[0] >= '0' && entry[0] <= '9') {
      NoteDigitEntry(image, at);
      return true;
    }
  }
  return false;
}

// The long-name entries of the live part of an image that are not deleted.
uint32_t CountLongNameEntries(const uint8_t* image, uint32_t length) {
  const uint32_t live = LiveLength(image, length);
  uint32_t count = 0;
  for (uint32_t at = 0; at < live; at += kEntrySize)
    if (image[at + kEntryAttributeOffset] == kAttributeLongName && image[at] != kEntryDeleted)
      ++count;
  return count;
}

// Orders the first entryBytes bytes of loaded (length bytes) into a copy and, when the copy
// differs from loaded, hands it to the run's writer (StoreDirectory) in units of unitSectors
// sectors, unit i to unitSector[i]; bytes of the last units beyond entryBytes are written as they
// were loaded. The result is the writer's. In a check nothing is written: the copy is compared with
// loaded, and the verdict and the long names out of order are left in directoryCheck.
bool StoreOrdered(const uint8_t* loaded, uint32_t length, uint32_t entryBytes,
                  const int64_t* unitSector, uint32_t units, uint32_t unitSectors) {
  auto* ordered = static_cast<uint8_t*>(AllocateZeroed(length));
  if (ordered == nullptr) {
    ReportTrouble({Trouble::NoMemory});
    return false;
  }
  memcpy(ordered, loaded, length);
  if (!SortEntries(ordered, entryBytes)) {
    ReportTrouble({Trouble::NoMemory});
    Release(ordered);
    return false;
  }
  // A directory that the ordering leaves byte for byte as it was is not written: the write would
  // change nothing, and would only open the time in which sector 0 is blank.
  const bool same = memcmp(ordered, loaded, length) == 0;
  directoryCheck.verdict = same ? CheckVerdict::InOrder : CheckVerdict::WouldBeReordered;
  // Long-name entries that the order leaves out belonged to no entry of their own.
  const uint32_t longBefore = CountLongNameEntries(loaded, entryBytes);
  const uint32_t longAfter = CountLongNameEntries(ordered, entryBytes);
  directoryCheck.strayLongNames = longBefore > longAfter ? longBefore - longAfter : 0;
  if (runMode == RunMode::Check) {
    // Long names can stand out of order only where the short names give the order.
    directoryCheck.longNamesOutOfOrder =
        entryOrder.makeKey == nullptr &&
        FindLongNamesOutOfOrder(ordered, entryBytes, directoryCheck.earlierName,
                                directoryCheck.laterName);
    if (!same) ReportOrderToCome(loaded, ordered, entryBytes);
    Release(ordered);
    return true;
  }
  if (same) {
    Release(ordered);
    return true;
  }
  // What path resolution has kept of this directory may not hold once it is written.
  ForgetDirectory(unitSector[0]);
  const bool stored = StoreDirectory(loaded, ordered, unitSector, units, unitSectors);
  Release(ordered);
  return stored;
}

// The digit rule, then the order and the write-back (or, in a check, the comparison) of the
// first units units of loaded, whose first entryBytes bytes hold the directory's entries.
bool OrderAndStore(const uint8_t* loaded, uint32_t entryBytes, const int64_t* unitSector,
                   uint32_t units, uint32_t unitSectors) {
  // The digit rule belongs to the order of short names; the entry program's order needs none.
  if (entryOrder.makeKey == nullptr && DigitRuleHolds(loaded, entryBytes)) {
    directoryCheck.verdict = CheckVerdict::LeftAlone;
    return true;
  }
  const uint32_t length = units * unitSectors * volumeLayout.bytesPerSector;
  return StoreOrdered(loaded, length, entryBytes < length ? entryBytes : length, unitSector, units,
                      unitSectors);
}

// True when a subdirectory's image begins as every subdirectory does: with the "." entry, which
// names the directory's own first cluster, and the ".." entry. Anything else (the clusters of a
// file that an entry calls a directory, for one) is not ordered.
bool BeginsWithItsDotEntries(const uint8_t* image, uint32_t length, uint32_t firstCluster) {
  static const uint8_t kDotName[kEntryNameFieldLength + 1] = ".          ";
  static const uint8_t kDotDotName[kEntryNameFieldLength + 1] = "..         ";
  if (length < 2 * kEntrySize) return false;
  const uint8_t* dot = image;
  const uint8_t* dotDot = image + kEntrySize;
  const uint32_t dotCluster = static_cast<uint32_t>(Load16(dot + kEntryClusterHighOffset)) << 16 |
                              Load16(dot + kEntryClusterLowOffset);
  return memcmp(dot + kEntryNameOffset, kDotName, kEntryNameFieldLength) == 0 &&
         dotCluster == firstCluster &&
         memcmp(dotDot + kEntryNameOffset, kDotDotName, kEntryNameFieldLength) == 0;
}

// The number of clusters of a loaded chain image that are written back: every cluster up to the
// one that holds the end marker. The clusters behind it hold nothing that a reader of the
// directory sees, and on a chain that runs on into another one's clusters they are that one's.
uint32_t ClustersToStore(const uint8_t* image, uint32_t loaded, uint32_t clusterBytes) {
  const uint32_t length = loaded * clusterBytes;
  const uint32_t live = LiveLength(image, length);
  return live == length ? loaded : live / clusterBytes + 1;
}

// Loads, orders and writes back a directory that is a cluster chain, on either FAT kind.
bool SortChain(int64_t firstSector, bool fat32) {
  const VolumeLayout& v = volumeLayout;
  const uint32_t first = SectorToCluster(firstSector);
  if (!IsDataCluster(first) || ClusterToSector(first) != firstSector) return false;
  const uint32_t count = fat32 ? CountChainFat32(firstSector) : CountChainFat16(firstSector);
  const uint32_t clusterBytes = static_cast<uint32_t>(v.bytesPerCluster);
  auto* image = static_cast<uint8_t*>(AllocateZeroed(static_cast<size_t>(count) * clusterBytes));
  auto* sectors = static_cast<int64_t*>(AllocateZeroed(count * sizeof(int64_t)));
  bool result = false;
  if (image == nullptr || sectors == nullptr) {
    ReportTrouble({Trouble::NoMemory});
  } else {
    // Load the chain; the image takes no more clusters than were counted, and a directory whose
    // chain does not end where the count ended is not written.
    ChainWalk walk = StartChain(firstSector);
    int64_t sector = firstSector;
    uint32_t loaded = 0;
    bool whole = false;
    // A subdirectory (every chain but the FAT32 root) is ordered only when it begins with its
    // own dot entries, which its first cluster shows before the rest of the chain is read.
    const bool subdirectory = !fat32 || first != v.rootCluster;
    for (;;) {
      if (!ReadSectors(sector, v.sectorsPerCluster, image + loaded * clusterBytes)) break;
      sectors[loaded++] = sector;
      if (loaded == 1 && subdirectory && !BeginsWithItsDotEntries(image, clusterBytes, first)) {
        Happening h{Trouble::NoDotEntries};
        h.first = first;
        ReportTrouble(h);
        break;
      }
      ChainLink link = fat32 ? AdvanceChainFat32(&walk) : AdvanceChainFat16(&walk);
      if (link == ChainLink::End) {
        whole = true;
        break;
      }
      if (link != ChainLink::Next) break;
      if (loaded == count) {
        ReportTrouble({Trouble::ChainChanged});
        break;
      }
      sector = ClusterToSector(walk.cluster);
    }
    if (whole) {
      const uint32_t stored = ClustersToStore(image, loaded, clusterBytes);
      result = OrderAndStore(image, stored * clusterBytes, sectors, stored, v.sectorsPerCluster);
    }
  }
  Release(image);
  Release(sectors);
  return result;
}

}  // namespace

bool SortDirectoryFat32(int64_t firstSector) { return SortChain(firstSector, true); }

bool SortDirectoryFat16(int64_t firstSector) {
  const VolumeLayout& v = volumeLayout;
  if (firstSector != v.rootStart) return SortChain(firstSector, false);
  // The root region: one read and one write of all its sectors. Its entries fill the first
  // rootBytes bytes; the rest of its last sector holds no entry and is written back as read.
  if (v.rootSectors == 0 || v.rootBytes == 0) return true;  // no entries to order
  const uint32_t length = static_cast<uint32_t>(v.rootSectors) * v.bytesPerSector;
  auto* image = static_cast<uint8_t*>(AllocateZeroed(length));
  if (image == nullptr) {
    ReportTrouble({Trouble::NoMemory});
    return false;
  }
  bool result = false;
  if (ReadSectors(v.rootStart, v.rootSectors, image)) {
    const int64_t start = v.rootStart;
    result =
        OrderAndStore(image, v.rootBytes < length ? v.rootBytes : length, &start, 1, v.rootSectors);
  }
  Release(image);
  return result;
}
