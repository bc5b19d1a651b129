// Windows calls only: the directory listing of the running system through FindFirstFileW,
// FindNextFileW and FindClose. The error codes are the system's own.
#include <cstring>

#include "platform/platform.h"
#include "platform/win32/win32_layer.h"

namespace {

// Copies both name arrays whole, which the size assertions allow, and then forces a zero into the
// last element so that readers always find an end.
void FillRecord(const WIN32_FIND_DATAW& data, FindRecord* record) {
  record->attributes = data.dwFileAttributes;
  static_assert(sizeof(data.cFileName) == sizeof(record->longName), "same capacity");
  static_assert(sizeof(data.cAlternateFileName) == sizeof(record->shortName), "same capacity");
  memcpy(record->longName, data.cFileName, sizeof(record->longName));
  memcpy(record->shortName, data.cAlternateFileName, sizeof(record->shortName));
  record->longName[kFindLongNameCapacity - 1] = 0;
  record->shortName[kFindShortNameCapacity - 1] = 0;
}

}  // namespace

// The first entry arrives together with the handle, so the caller must use the record before
// asking for the next. On failure the record is untouched.
FindHandle FindFirstEntry(const char16_t* pattern, FindRecord* record) {
  WIN32_FIND_DATAW data;
  HANDLE h = FindFirstFileW(Wide(pattern), &data);
  if (h == INVALID_HANDLE_VALUE) return kInvalidFind;
  FillRecord(data, record);
  return FromHandle(h);
}

// False stands for the end of the listing as well as for an error; only the last error code tells
// them apart.
bool FindNextEntry(FindHandle find, FindRecord* record) {
  WIN32_FIND_DATAW data;
  if (!FindNextFileW(ToHandle(find), &data)) return false;
  FillRecord(data, record);
  return true;
}

void FindEnd(FindHandle find) { FindClose(ToHandle(find)); }
