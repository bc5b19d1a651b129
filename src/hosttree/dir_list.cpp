// The list of directories to sort: the start directory and every directory below it that the
// running system can list, each by its short path as an 8-bit string, the directories below a
// directory before it and the start directory last. Each directory is listed once: the listing
// gives no clusters, so each listed directory is found on the volume (path resolution, whose
// record of the run makes this cheap), and a directory met before by its first sector (a damaged
// volume whose entries lead back up the tree, or two entries naming one directory) is left out
// with what lies below it.
#include "hosttree/host_listing.h"
#include "platform/platform.h"
#include "report.h"
#include "sorter.h"

namespace {

// A directory's wide path may have at most 257 characters, so that its search pattern (the
// path, a backslash and an asterisk) fits in 259 characters and the NUL.
constexpr size_t kPatternCapacity = 260;
constexpr size_t kMaxDirectoryPath = kPatternCapacity - 3;
// Its 8-bit path with the final backslash must fit in 259 bytes and the NUL.
constexpr int kOemPathCapacity = 260;
// Room enough for the conversion of any path of kMaxDirectoryPath characters, so that a path
// that converts but is too long is told apart from one that does not convert.
constexpr int kConversionCapacity = 4 * kPatternCapacity;

// Appends the node for path (8-bit, with its final backslash) at the tail of the list.
void AppendNode(const char* path, size_t length) {
  auto* copy = static_cast<char*>(AllocateZeroed(length + 1));
  auto* node = static_cast<DirNode*>(AllocateZeroed(sizeof(DirNode)));
  if (copy == nullptr || node == nullptr) {
    ReportTrouble({Trouble::NoMemory});
    ++runOutcome.directoriesLeftOut;
    if (copy != nullptr) Release(copy);
    if (node != nullptr) Release(node);
    return;
  }
  for (size_t i = 0; i < length; ++i) copy[i] = path[i];
  copy[length] = 0;
  node->path = copy;
  node->next = nullptr;
  if (dirListTail == nullptr)
    dirListHead = node;
  else
    dirListTail->next = node;
  dirListTail = node;
}

// The first sectors of the directories met by the walk of the run's list: an open-addressed
// table of sectors (never negative), kNoSector in the slots that hold none, at most half full.
constexpr int64_t kNoSector = -1;
int64_t* metSectors;
uint32_t metCapacity;  // a power of two, or 0
uint32_t metCount;

void ReleaseMet() {
  if (metSectors != nullptr) Release(metSectors);
  metSectors = nullptr;
  metCapacity = 0;
  metCount = 0;
}

uint32_t MetSlot(int64_t sector) {
  return (static_cast<uint32_t>(sector) * 0x9E3779B1u) & (metCapacity - 1);
}

enum class Meeting { First, Again, NoStorage };

// Notes that the walk has met the directory at sector; tells whether it had met it before.
Meeting Meet(int64_t sector) {
  if (2 * (metCount + 1) > metCapacity) {
    const uint32_t capacity = metCapacity == 0 ? 64 : 2 * metCapacity;
    auto* table = static_cast<int64_t*>(AllocateZeroed(capacity * sizeof(int64_t)));
    if (table == nullptr) return Meeting::NoStorage;
    for (uint32_t i = 0; i < capacity; ++i) table[i] = kNoSector;
    int64_t* old = metSectors;
    const uint32_t oldCapacity = metCapacity;
    metSectors = table;
    metCapacity = capacity;
    for (uint32_t i = 0; i < oldCapacity; ++i) {
      if (old[i] == kNoSector) continue;
      uint32_t slot = MetSlot(old[i]);
      while (table[slot] != kNoSector) slot = (slot + 1) & (capacity - 1);
      table[slot] = old[i];
    }
    if (old != nullptr) Release(old);
  }
  uint32_t slot = MetSlot(sector);
  for (; metSectors[slot] != kNoSector; slot = (slot + 1) & (metCapacity - 1))
    if (metSectors[slot] == sector) return Meeting::Again;
  metSectors[slot] = sector;
  ++metCount;
  return Meeting::First;
}

// What the walk does with a directory that it has listed, by where the directory lies on the
// volume: walk it, leave it out (met before, or no storage to tell), or list it without walking
// below it (it cannot be found on the volume, so its sort fails, and nothing tells where the
// directories below it lie: a walk below it might lead round without end).
enum class Placing { Walk, LeaveOut, ListAlone };

Placing PlaceDirectory(const char16_t* directory, const char* oemPath) {
  const int64_t sector = ResolveDirectory(oemPath);
  if (sector < 0) return Placing::ListAlone;
  switch (Meet(sector)) {
    case Meeting::First:
      return Placing::Walk;
    case Meeting::Again: {
      Happening h{Trouble::MetTwice};
      h.path = directory;
      ReportTrouble(h);
    } break;
    case Meeting::NoStorage:
      ReportTrouble({Trouble::NoMemory});
      break;
  }
  ++runOutcome.directoriesLeftOut;
  return Placing::LeaveOut;
}

// Notes the directories above the start directory (oemPath, with its final backslash) as met,
// so that no directory below the start leads the walk back up to them. False when there is no
// storage for it (reported).
bool MeetAncestors(const char* oemPath) {
  char prefix[kOemPathCapacity];
  for (size_t i = 0; oemPath[i] != 0 && oemPath[i + 1] != 0; ++i) {
    prefix[i] = oemPath[i];
    if (oemPath[i] != '\\') continue;
    prefix[i + 1] = 0;
    const int64_t sector = ResolveDirectory(prefix);
    if (sector >= 0 && Meet(sector) == Meeting::NoStorage) {
      ReportTrouble({Trouble::NoMemory});
      return false;
    }
  }
  return true;
}

int collectDepth;  // calls of CollectDirectories in progress

// Appends a node for directory and for every directory below it; see CollectDirectories.
void CollectBelow(const char16_t* directory);

}  // namespace

void CollectDirectories(const char16_t* directory) {
  if (collectDepth > 0) {
    CollectBelow(directory);
    return;
  }
  // The walk of a list: the directories met are noted for its length.
  ++collectDepth;
  CollectBelow(directory);
  --collectDepth;
  ReleaseMet();
}

namespace {

void CollectBelow(const char16_t* directory) {
  // After an interruption no directory is sorted: the listing stops too.
  if (InterruptionPending()) return;
  // A path beyond the buffers is left out whole: cut, it would name another directory.
  const size_t length = WideTextLength(directory);
  if (length > kMaxDirectoryPath) {
    PrintWideLine({u"Path too long, directory left out: ", directory});
    ++runOutcome.directoriesLeftOut;
    return;
  }
  // The 8-bit path is made first, so that a directory that has none is left out together with
  // everything below it.
  char oemPath[kConversionCapacity];
  const int converted = WideToOem(directory, oemPath, kConversionCapacity);
  if (converted == 0) {
    PrintWideLine({u"Name not convertible, directory left out: ", directory});
    ++runOutcome.directoriesLeftOut;
    return;
  }
  const size_t oemLength = static_cast<size_t>(converted) - 1;
  if (oemLength + 2 > static_cast<size_t>(kOemPathCapacity)) {
    PrintWideLine({u"Path too long, directory left out: ", directory});
    ++runOutcome.directoriesLeftOut;
    return;
  }
  oemPath[oemLength] = '\\';
  oemPath[oemLength + 1] = 0;

  char16_t pattern[kPatternCapacity];
  for (size_t i = 0; i < length; ++i) pattern[i] = directory[i];
  const size_t nameAt = length + 1;  // where a child's name goes, behind the backslash
  pattern[length] = u'\\';
  pattern[nameAt] = u'*';
  pattern[nameAt + 1] = 0;

  FindRecord record;
  FindHandle find = FindFirstEntry(pattern, &record);
  if (find == kInvalidFind) {
    const uint32_t code = LastErrorCode();
    PrintFindFirstError(code);
    // A listing that finds no entry at all (a root directory that holds nothing) leaves out
    // nothing that could be sorted.
    if (code != kErrorFileNotFound) ++runOutcome.directoriesLeftOut;
    return;
  }
  // The start directory is placed below the directories above it.
  if (collectDepth == 1 && !MeetAncestors(oemPath)) {
    ++runOutcome.directoriesLeftOut;
    FindEnd(find);
    return;
  }
  const Placing placing = PlaceDirectory(directory, oemPath);
  if (placing == Placing::LeaveOut) {
    FindEnd(find);
    return;
  }
  if (placing == Placing::ListAlone) {
    FindEnd(find);
    AppendNode(oemPath, oemLength + 1);
    return;
  }
  do {
    if (!IsWalkedDirectory(record)) {
      if (IsDotDirectory(record) && IsPathComponent(PathName(record))) {
        const char16_t* name = PathName(record);
        const size_t nameLength = WideTextLength(name);
        if (nameAt + nameLength <= kMaxDirectoryPath) {
          for (size_t i = 0; i <= nameLength; ++i) pattern[nameAt + i] = name[i];
          ReportPassedOver(pattern);
          pattern[nameAt] = u'*';
          pattern[nameAt + 1] = 0;
        }
      }
      continue;
    }
    const char16_t* name = PathName(record);
    if (!IsPathComponent(name)) {
      PrintWideLine(
          {u"Name not usable in a path, directory left out: ", directory, u"\\", record.longName});
      ++runOutcome.directoriesLeftOut;
      continue;
    }
    const size_t nameLength = WideTextLength(name);
    if (nameAt + nameLength > kMaxDirectoryPath) {
      PrintWideLine({u"Path too long, directory left out: ", directory, u"\\", name});
      ++runOutcome.directoriesLeftOut;
      continue;
    }
    for (size_t i = 0; i <= nameLength; ++i) pattern[nameAt + i] = name[i];
    ++collectDepth;
    CollectBelow(pattern);
    --collectDepth;
    pattern[nameAt] = u'*';
    pattern[nameAt + 1] = 0;
  } while (!InterruptionPending() && FindNextEntry(find, &record));
  FindEnd(find);

  AppendNode(oemPath, oemLength + 1);
}

}  // namespace
