// What the short path and the directory list both read from an entry of the running system's
// directory listing, and their wide messages.
#pragma once

#include <cstddef>
#include <initializer_list>

#include "platform/platform.h"
#include "report.h"
#include "sorter.h"

inline size_t WideTextLength(const char16_t* text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

// True for a directory whose long name begins with a full stop but is neither "." nor "..".
inline bool IsDotDirectory(const FindRecord& record) {
  const char16_t* name = record.longName;
  return (record.attributes & kFindAttributeDirectory) != 0 && name[0] == u'.' &&
         !(name[1] == 0 || (name[1] == u'.' && name[2] == 0));
}

// True for a directory whose long name does not begin with a full stop: this passes over the
// "." and ".." entries and every directory named with a leading full stop, unless the run
// walks those (dotDirectoriesWalked).
inline bool IsWalkedDirectory(const FindRecord& record) {
  return (record.attributes & kFindAttributeDirectory) != 0 &&
         (record.longName[0] != u'.' || (dotDirectoriesWalked && IsDotDirectory(record)));
}

// The name that a short path takes for the entry: its short name, or its long name when the
// entry has no short name of its own.
inline const char16_t* PathName(const FindRecord& record) {
  return record.shortName[0] != 0 ? record.shortName : record.longName;
}

// True when name can stand as one component of a path: not empty and without a backslash.
inline bool IsPathComponent(const char16_t* name) {
  if (name[0] == 0) return false;
  for (const char16_t* p = name; *p != 0; ++p)
    if (*p == u'\\') return false;
  return true;
}

// Writes the pieces one after the other as wide text, then a line break.
inline void PrintWideLine(std::initializer_list<const char16_t*> pieces) {
  for (const char16_t* piece : pieces) ReportWideText(piece);
  ReportWideText(u"\n");
}
