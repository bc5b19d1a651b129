// The list of directories to sort: the start directory and every directory below it that the
// running system can list, each by its short path as an 8-bit string, the directories below a
// directory before it and the start directory last.
#include "hosttree/host_listing.h"
#include "platform/platform.h"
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
    Print("Memory allocation error\n");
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

}  // namespace

void CollectDirectories(const char16_t* directory) {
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
  do {
    if (!IsWalkedDirectory(record)) continue;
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
    CollectDirectories(pattern);
    pattern[nameAt] = u'*';
    pattern[nameAt + 1] = 0;
  } while (!InterruptionPending() && FindNextEntry(find, &record));
  FindEnd(find);

  AppendNode(oemPath, oemLength + 1);
}
