// Entry sets of exFAT directories and their order, as the published exFAT format lays out the
// directory entries (its sections 6.2 to 6.4 and 7.4 to 7.9).
#include "exfat/entry_sets.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "ondisk/bytes.h"

namespace {

// Both bits must be set in a secondary entry of a set: 0xC1 passes, while 0x41, the same entry no
// longer in use, does not.
constexpr uint8_t kInUseSecondary = kExfatInUseBit | kExfatSecondaryBit;
constexpr uint32_t kMinFileSecondaries = 2;  // a stream extension and one file name entry
// One stream extension and up to 17 file name entries of 15 units, enough for the 255 units that
// an 8-bit name length can state.
constexpr uint32_t kMostFileSecondaries = 18;

std::string Hex(uint8_t value) {
  static const char kDigits[] = "0123456789ABCDEF";
  return std::string("0x") + kDigits[value >> 4] + kDigits[value & 15];
}

std::string AtEntry(uint32_t index) { return "the entry set at entry " + std::to_string(index); }

// Reads the File set whose primary entry is set->first and whose count entries have passed the
// generic checks: its stream extension, its name, and what may follow the name.
bool ReadFileSet(const uint8_t* entries, ExfatEntrySet* set, std::string* problem) {
  // The caller sets count to at least 1 before it comes here, so this does not wrap. It has also
  // checked that the whole set lies inside the directory, which the reads below rely on.
  const uint32_t secondaries = set->count - 1;
  if (secondaries < kMinFileSecondaries || secondaries > kMostFileSecondaries) {
    *problem = AtEntry(set->first) + " is a File entry with " + std::to_string(secondaries) +
               " secondary entries (2 to 18 are valid)";
    return false;
  }
  const uint8_t* stream = entries + kExfatEntryBytes;
  if (stream[0] != kExfatStreamType) {
    *problem = AtEntry(set->first) + " does not begin with a stream extension entry";
    return false;
  }
  const uint32_t nameLength = stream[kExfatNameLengthOffset];
  // Rounded up: 15 characters take one name entry, 16 take two. The 1 added in the next test
  // stands for the stream extension, which is a secondary entry as well.
  const uint32_t nameEntries = (nameLength + kExfatNameUnitsPerEntry - 1) / kExfatNameUnitsPerEntry;
  if (nameLength == 0 || 1 + nameEntries > secondaries) {
    *problem = AtEntry(set->first) + " has a name of " + std::to_string(nameLength) +
               " characters, which its secondary entries do not hold";
    return false;
  }
  // k counts the entries behind the stream extension, so entry 2 + k of the set is looked at. The
  // first nameEntries of them must be file name entries; those after the name pass when their
  // benign bit is set, whatever their type.
  for (uint32_t k = 0; k < secondaries - 1; ++k) {
    const uint8_t type = entries[(2 + k) * kExfatEntryBytes];
    const bool nameEntry = k < nameEntries;
    if (nameEntry ? type != kExfatNameType : (type & kExfatBenignBit) == 0) {
      *problem = AtEntry(set->first) + " holds a " + Hex(type) + " entry where " +
                 (nameEntry ? "a file name entry belongs" : "only benign entries may follow");
      return false;
    }
  }
  set->name.resize(nameLength);
  for (uint32_t u = 0; u < nameLength; ++u) {
    // Unit 17, for example, lies in the second name entry (entry 3 of the set) as its third unit,
    // at byte 2 + 2 * 2 = 6.
    const uint8_t* name = entries + (2 + u / kExfatNameUnitsPerEntry) * kExfatEntryBytes;
    const unsigned at = kExfatNameUnitsOffset + 2 * (u % kExfatNameUnitsPerEntry);
    set->name[u] = static_cast<char16_t>(Get16(name + at));
  }
  set->file = true;
  set->directory = (Get16(entries + kExfatFileAttributesOffset) & kExfatDirectoryAttribute) != 0;
  // A fresh place has no clusters unless the flags below say otherwise, so fields without meaning
  // are not carried into a later load.
  set->place = ExfatDirectoryPlace();
  const uint8_t flags = stream[kExfatSecondaryFlagsOffset];
  // Without AllocationPossible, FirstCluster and DataLength mean nothing: the set has no clusters.
  if (flags & kExfatAllocationPossibleFlag) {
    set->place.firstCluster = Get32(stream + kExfatFirstClusterOffset);
    set->place.dataLength = Get64(stream + kExfatDataLengthOffset);
    set->place.noFatChain = (flags & kExfatNoFatChainFlag) != 0;
    set->place.validDataLength = Get64(stream + kExfatValidDataLengthOffset);
  }
  return true;
}

// A set with its sort key. The pointer leads into the caller's vector of sets, which must not grow
// or move while a Keyed is in use.
struct Keyed {
  const ExfatEntrySet* set;
  std::vector<uint8_t> key;
};

// The order that both sorts use. The last comparison, by place, differs for any two sets of one
// directory, so the result does not depend on std::sort, which may swap equal elements.
bool Before(const Keyed& a, const Keyed& b) {
  // Byte by byte, a prefix first.
  const size_t common = std::min(a.key.size(), b.key.size());
  // memcmp is not called for an empty key, whose data() may be null.
  const int bytes = common == 0 ? 0 : memcmp(a.key.data(), b.key.data(), common);
  if (bytes != 0) return bytes < 0;
  if (a.key.size() != b.key.size()) return a.key.size() < b.key.size();
  if (a.set->name != b.set->name) return a.set->name < b.set->name;
  return a.set->first < b.set->first;
}

// Asks for the key with a buffer that is a guess, 64 bytes and 4 for each unit (104 for a name of
// 10), and asks once more with the exact length when the key function wants more.
std::vector<uint8_t> KeyOf(ExfatNameKey key, const std::u16string& name) {
  std::vector<uint8_t> bytes(64 + 4 * name.size());
  const auto length = static_cast<uint32_t>(name.size());
  uint32_t got = key(name.data(), length, bytes.data(), static_cast<uint32_t>(bytes.size()));
  if (got > bytes.size()) {
    bytes.resize(got);
    got = key(name.data(), length, bytes.data(), got);
  }
  // Cuts the buffer to the key, since left-over bytes would take part in the comparison. The
  // minimum keeps a second answer that is larger still from adding bytes the key function did not
  // write.
  bytes.resize(std::min<size_t>(got, bytes.size()));
  return bytes;
}

// The directory's new bytes (of size bytes, zeros behind the last set) from its sets in the
// order given, and whether they differ from bytes.
void PutSetsInOrder(const uint8_t* bytes, size_t size,
                    const std::vector<const ExfatEntrySet*>& ordered, ExfatOrdering* ordering) {
  // The zeros matter: the first entry type of 0 behind the last set ends the directory. The sets
  // come from the same bytes without overlapping, so together they fit into size.
  ordering->bytes.assign(size, 0);
  size_t at = 0;
  for (const ExfatEntrySet* set : ordered) {
    const size_t length = static_cast<size_t>(set->count) * kExfatEntryBytes;
    memcpy(ordering->bytes.data() + at, bytes + static_cast<size_t>(set->first) * kExfatEntryBytes,
           length);
    at += length;
  }
  // The whole length is compared, not the order of the sets alone. A directory already in order
  // still counts as reordered when an entry not in use was dropped between its sets, or when bytes
  // behind its end were not zero.
  ordering->outcome = std::equal(ordering->bytes.begin(), ordering->bytes.end(), bytes)
                          ? ExfatOrderOutcome::Unchanged
                          : ExfatOrderOutcome::Reordered;
}

}  // namespace

uint16_t ExfatSetChecksum(const uint8_t* set, uint32_t count) {
  uint16_t sum = 0;
  const size_t bytes = static_cast<size_t>(count) * kExfatEntryBytes;
  const auto add = [&sum](uint8_t byte) {
    // Rotates the sum right by one bit within 16 bits, then adds the byte modulo 65536: a sum of
    // 0x0001 and a byte of 0x05 give 0x8000 + 0 + 5 = 0x8005.
    sum = static_cast<uint16_t>(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + byte);
  };
  // Every byte of the set but the two of the checksum itself.
  for (size_t i = 0; i < kExfatSetChecksumOffset && i < bytes; ++i) add(set[i]);
  for (size_t i = kExfatSetChecksumOffset + 2; i < bytes; ++i) add(set[i]);
  return sum;
}

// Walks the entries from primary to primary. Each set passes the generic checks (count, secondary
// types, checksum) before ReadFileSet decodes a File set. On failure sets keeps those found up to
// there, so callers must go by the result.
bool ReadExfatEntrySets(const uint8_t* bytes, size_t size, bool root,
                        std::vector<ExfatEntrySet>* sets, std::string* problem) {
  sets->clear();
  const auto total = static_cast<uint32_t>(size / kExfatEntryBytes);
  uint32_t i = 0;
  while (i < total) {
    const uint8_t* entry = bytes + static_cast<size_t>(i) * kExfatEntryBytes;
    const uint8_t type = entry[0];
    // What lies behind this entry is not looked at, and an ordering made from these sets puts
    // zeros there.
    if (type == kExfatEndOfDirectory) break;
    if ((type & kExfatInUseBit) == 0) {
      ++i;  // an entry not in use, such as what is left of a deleted set
      continue;
    }
    if (type & kExfatSecondaryBit) {
      *problem = "entry " + std::to_string(i) + " is a secondary entry (type " + Hex(type) +
                 ") outside an entry set";
      return false;
    }
    ExfatEntrySet set;
    set.first = i;
    set.type = type;
    if (type == kExfatBitmapType || type == kExfatUpcaseType || type == kExfatLabelType) {
      // These critical primary entries have no secondary entries and no set checksum.
      if (!root) {
        *problem = "entry " + std::to_string(i) + " (type " + Hex(type) +
                   ") belongs in the root directory alone";
        return false;
      }
      set.count = 1;
      sets->push_back(std::move(set));
      ++i;
      continue;
    }
    // A benign primary entry of an unknown type is let through: it goes on as a set with file
    // false, which the orderings keep in front and move whole.
    if (type != kExfatFileType && (type & kExfatBenignBit) == 0) {
      *problem = "entry " + std::to_string(i) + " is a critical primary entry of type " +
                 Hex(type) + ", which this program does not know";
      return false;
    }
    const uint32_t secondaries = entry[kExfatSecondaryCountOffset];
    // total - i counts the primary entry too: at entry 8 of 10, two are left, so one secondary
    // entry is the most. This must come before the loop and the checksum, which read that many
    // entries.
    if (secondaries >= total - i) {
      *problem = AtEntry(i) + " counts " + std::to_string(secondaries) +
                 " secondary entries, past the end of the directory";
      return false;
    }
    set.count = secondaries + 1;
    for (uint32_t k = 1; k <= secondaries; ++k) {
      const uint8_t secondary = entry[k * kExfatEntryBytes];
      if ((secondary & kInUseSecondary) != kInUseSecondary) {
        *problem = AtEntry(i) + " counts " + std::to_string(secondaries) +
                   " secondary entries, but entry " + std::to_string(i + k) + " (type " +
                   Hex(secondary) + ") is none in use";
        return false;
      }
    }
    // The checksum comes before ReadFileSet, so that names and clusters are taken only from a set
    // whose bytes agree with it.
    if (ExfatSetChecksum(entry, set.count) != Get16(entry + kExfatSetChecksumOffset)) {
      *problem = AtEntry(i) + " fails its set checksum";
      return false;
    }
    if (type == kExfatFileType && !ReadFileSet(entry, &set, problem)) return false;
    i += set.count;
    sets->push_back(std::move(set));
  }
  return true;
}

// The outcome starts as Error, so the early return needs only the problem text. From here on
// front, directories and files hold pointers into sets, which stays unchanged until the bytes are
// put together.
ExfatOrdering OrderExfatDirectory(const uint8_t* bytes, size_t size, bool root, ExfatNameKey key) {
  ExfatOrdering ordering;
  std::vector<ExfatEntrySet> sets;
  if (!ReadExfatEntrySets(bytes, size, root, &sets, &ordering.problem)) return ordering;
  std::vector<const ExfatEntrySet*> front;
  std::vector<Keyed> directories;
  std::vector<Keyed> files;
  for (const ExfatEntrySet& set : sets) {
    if (!set.file) {
      front.push_back(&set);
    } else {
      (set.directory ? directories : files).push_back({&set, KeyOf(key, set.name)});
    }
  }
  std::sort(directories.begin(), directories.end(), Before);
  std::sort(files.begin(), files.end(), Before);
  std::vector<const ExfatEntrySet*> ordered = front;
  for (const Keyed& keyed : directories) ordered.push_back(keyed.set);
  for (const Keyed& keyed : files) ordered.push_back(keyed.set);
  PutSetsInOrder(bytes, size, ordered, &ordering);
  return ordering;
}

// Differs from OrderExfatDirectory in that subdirectories and files share one list: only the keys
// from setKey separate them.
ExfatOrdering OrderExfatSets(const uint8_t* bytes, size_t size, bool root, ExfatSetKey setKey,
                             ExfatArrange arrange) {
  ExfatOrdering ordering;
  std::vector<ExfatEntrySet> sets;
  if (!ReadExfatEntrySets(bytes, size, root, &sets, &ordering.problem)) return ordering;
  std::vector<const ExfatEntrySet*> front;
  std::vector<Keyed> files;
  for (const ExfatEntrySet& set : sets) {
    if (!set.file) {
      front.push_back(&set);
      continue;
    }
    Keyed keyed{&set, {}};
    setKey(bytes + static_cast<size_t>(set.first) * kExfatEntryBytes, set, &keyed.key);
    files.push_back(std::move(keyed));
  }
  std::sort(files.begin(), files.end(), Before);
  std::vector<uint32_t> order(files.size());
  // Starts as the identity, so that without arrange the sorted order stands.
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  if (arrange != nullptr && !files.empty()) {
    std::vector<const uint8_t*> keys(files.size());
    std::vector<uint32_t> lengths(files.size());
    // arrange sees the keys in place, without copies, so files must not change until it returns.
    // An empty key comes with length 0 and a pointer that may be null.
    for (size_t i = 0; i < files.size(); ++i) {
      keys[i] = files[i].key.data();
      lengths[i] = static_cast<uint32_t>(files[i].key.size());
    }
    arrange(static_cast<uint32_t>(files.size()), keys.data(), lengths.data(), order.data());
  }
  std::vector<const ExfatEntrySet*> ordered = front;
  // order must be a permutation of 0 to count - 1. With keys sorted as A, B, C, the order 2, 0, 1
  // writes C, A, B; an index given twice would write one set twice and lose another.
  for (uint32_t i : order) ordered.push_back(files[i].set);
  PutSetsInOrder(bytes, size, ordered, &ordering);
  return ordering;
}

std::vector<ExfatEntrySet> ExfatSubdirectories(const std::vector<ExfatEntrySet>& sets) {
  std::vector<ExfatEntrySet> directories;
  for (const ExfatEntrySet& set : sets) {
    if (set.file && set.directory) directories.push_back(set);
  }
  return directories;
}

// Both the stored name and component are up-cased for the comparison, so component may come in any
// case. The pointer returned leads into sets and is good only as long as that vector is unchanged.
const ExfatEntrySet* FindExfatName(const std::vector<ExfatEntrySet>& sets,
                                   const ExfatUpcase& upcase, const char16_t* component,
                                   size_t length) {
  for (const ExfatEntrySet& set : sets) {
    if (set.file && ExfatNamesMatch(upcase, set.name.data(), set.name.size(), component, length)) {
      return &set;
    }
  }
  return nullptr;
}
