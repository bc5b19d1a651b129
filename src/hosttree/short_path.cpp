// The short path of the start directory: startDir, which names each directory by its long name,
// made into the same path of short names by listing each parent directory through the running
// system and taking the short name of the directory whose long name is the component.
#include "hosttree/host_listing.h"
#include "platform/platform.h"
#include "sorter.h"

namespace {

// Appends text behind the first *length characters of output when it fits with the NUL.
bool AppendPath(char16_t* output, size_t* length, const char16_t* text) {
  const size_t count = WideTextLength(text);
  if (*length + count + 1 > static_cast<size_t>(kHostPathCapacity)) return false;
  for (size_t i = 0; i < count; ++i) output[*length + i] = text[i];
  *length += count;
  output[*length] = 0;
  return true;
}

// Reports in one line, naming the start directory, why it has no short path, and leaves the
// output empty: nothing is sorted.
void GiveUp(char16_t* output, std::initializer_list<const char16_t*> reason) {
  output[0] = 0;
  // startDir ends in the backslash that the walk appended; the start directory is named without.
  size_t length = WideTextLength(startDir);
  const bool appended = length > 0 && startDir[length - 1] == u'\\';
  if (appended) startDir[length - 1] = 0;
  ReportWideText(u"No short path for the start directory ");
  ReportWideText(startDir);
  ReportWideText(u": ");
  PrintWideLine(reason);
  if (appended) startDir[length - 1] = u'\\';
}

bool SameText(const char16_t* a, const char16_t* b, size_t length) {
  for (size_t i = 0; i < length; ++i)
    if (a[i] != b[i]) return false;
  return a[length] == 0;
}

}  // namespace

void MakeShortPath(char16_t* output) {
  output[0] = 0;
  // A backslash behind every component, the last one too.
  size_t dirLength = WideTextLength(startDir);
  if (dirLength + 2 <= static_cast<size_t>(kHostPathCapacity)) {
    startDir[dirLength++] = u'\\';
    startDir[dirLength] = 0;
  }
  // The first component is the drive, which is not looked up: a drive letter and its colon.
  if (dirLength < 3 || startDir[0] == u'\\' || startDir[1] != u':' || startDir[2] != u'\\') {
    GiveUp(output, {u"it does not begin with a drive letter and a colon"});
    return;
  }
  size_t length = 0;
  const char16_t drive[] = {startDir[0], startDir[1], startDir[2], 0};
  AppendPath(output, &length, drive);

  char16_t component[kStartDirLimit];
  for (size_t at = 3; at < dirLength;) {
    size_t end = at;
    while (end < dirLength && startDir[end] != u'\\') ++end;
    const size_t componentLength = end - at;
    const size_t next = end + 1;
    // Two backslashes in a row make an empty component, which names nothing and is passed over.
    if (componentLength == 0) {
      at = next;
      continue;
    }
    if (componentLength >= static_cast<size_t>(kStartDirLimit)) {
      GiveUp(output, {u"a name is too long"});
      return;
    }
    for (size_t i = 0; i < componentLength; ++i) component[i] = startDir[at + i];
    component[componentLength] = 0;

    if (!AppendPath(output, &length, u"*")) {
      GiveUp(output, {u"the short path is too long"});
      return;
    }
    FindRecord record;
    FindHandle find = FindFirstEntry(output, &record);
    if (find == kInvalidFind) {
      PrintFindFirstError(LastErrorCode());
      GiveUp(output, {u"the directory that holds ", component, u" cannot be listed"});
      return;
    }
    bool matched = false;
    bool fits = true;
    bool usable = true;
    do {
      if (!IsWalkedDirectory(record) || !SameText(record.longName, component, componentLength))
        continue;
      // The first directory with the long name is the match.
      matched = true;
      const char16_t* name = PathName(record);
      usable = IsPathComponent(name);
      output[--length] = 0;  // the asterisk
      fits = usable && AppendPath(output, &length, name) && AppendPath(output, &length, u"\\");
      break;
    } while (FindNextEntry(find, &record));
    FindEnd(find);
    if (!matched) {
      GiveUp(output, {u"no directory is named ", component});
      return;
    }
    if (!usable) {
      GiveUp(output, {u"the short name of ", component, u" cannot stand in a path"});
      return;
    }
    if (!fits) {
      GiveUp(output, {u"the short path is too long"});
      return;
    }
    at = next;
  }
  // The backslash behind the last name; the root gives the drive letter and colon.
  output[length - 1] = 0;
}
