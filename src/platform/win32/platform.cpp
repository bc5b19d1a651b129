// Windows calls only: the volume device, the directory listing, the text conversion, memory,
// time and the console, each over the Win32 call that does the job.
#include "platform/platform.h"

#include <conio.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

static_assert(sizeof(wchar_t) == sizeof(char16_t), "wide strings are 16-bit on Windows");

namespace {

HANDLE ToHandle(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
const wchar_t* Wide(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }

}  // namespace

uint32_t LastErrorCode() { return GetLastError(); }

DeviceHandle OpenDevice(const char16_t* devicePath) {
  HANDLE h = CreateFileW(Wide(devicePath), GENERIC_ALL, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  return h == INVALID_HANDLE_VALUE ? kInvalidDevice : reinterpret_cast<intptr_t>(h);
}

bool SeekDevice(DeviceHandle device, int64_t offset) {
  LONG high = static_cast<LONG>(offset >> 32);
  SetLastError(NO_ERROR);
  DWORD low =
      SetFilePointer(ToHandle(device), static_cast<LONG>(offset & 0xFFFFFFFF), &high, FILE_BEGIN);
  // With a high part, INVALID_SET_FILE_POINTER is also a valid low part; the error tells.
  return !(low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR);
}

bool ReadDevice(DeviceHandle device, void* buffer, uint32_t size) {
  DWORD done = 0;
  if (!ReadFile(ToHandle(device), buffer, size, &done, nullptr)) return false;
  if (done != size) {
    SetLastError(ERROR_SECTOR_NOT_FOUND);
    return false;
  }
  return true;
}

bool WriteDevice(DeviceHandle device, const void* buffer, uint32_t size) {
  DWORD done = 0;
  if (!WriteFile(ToHandle(device), buffer, size, &done, nullptr)) return false;
  if (done != size) {
    SetLastError(ERROR_WRITE_FAULT);
    return false;
  }
  return true;
}

bool FlushDevice(DeviceHandle device) { return FlushFileBuffers(ToHandle(device)) != 0; }

void CloseDevice(DeviceHandle device) { CloseHandle(ToHandle(device)); }

namespace {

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

FindHandle FindFirstEntry(const char16_t* pattern, FindRecord* record) {
  WIN32_FIND_DATAW data;
  HANDLE h = FindFirstFileW(Wide(pattern), &data);
  if (h == INVALID_HANDLE_VALUE) return kInvalidFind;
  FillRecord(data, record);
  return reinterpret_cast<intptr_t>(h);
}

bool FindNextEntry(FindHandle find, FindRecord* record) {
  WIN32_FIND_DATAW data;
  if (!FindNextFileW(ToHandle(find), &data)) return false;
  FillRecord(data, record);
  return true;
}

void FindEnd(FindHandle find) { FindClose(ToHandle(find)); }

int WideToAnsi(const char16_t* text, char* output, int capacity) {
  // Short names stand on disk in the OEM code page, and the console shows that page too.
  // With UTF-8 as that page the call refuses a default-character flag; every character has a
  // form in UTF-8, and a lone surrogate is refused by the flag instead.
  if (GetOEMCP() == CP_UTF8)
    return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, Wide(text), -1, output, capacity,
                               nullptr, nullptr);
  // No best fit either: a character that the page lacks must not become a look-alike, which
  // would name another entry.
  BOOL usedDefault = FALSE;
  int n = WideCharToMultiByte(CP_OEMCP, WC_NO_BEST_FIT_CHARS, Wide(text), -1, output, capacity,
                              nullptr, &usedDefault);
  if (n > 0 && usedDefault) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  return n;
}

void* AllocateZeroed(size_t size) { return calloc(size == 0 ? 1 : size, 1); }

void Release(void* memory) { free(memory); }

void SleepMilliseconds(uint32_t milliseconds) {
  ConsoleFlush();
  Sleep(milliseconds);
}

void ConsoleWrite(const char* text, size_t length) { fwrite(text, 1, length, stdout); }

void ConsoleWriteWide(const char16_t* text) {
  // Sized by a first call: in a double-byte code page a path can take two bytes a character.
  int size = WideCharToMultiByte(CP_OEMCP, 0, Wide(text), -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return;
  char* buffer = static_cast<char*>(malloc(static_cast<size_t>(size)));
  if (buffer == nullptr) return;
  int n = WideCharToMultiByte(CP_OEMCP, 0, Wide(text), -1, buffer, size, nullptr, nullptr);
  if (n > 1) fwrite(buffer, 1, static_cast<size_t>(n - 1), stdout);
  free(buffer);
}

void ConsoleFlush() { fflush(stdout); }

void WaitForKey() {
  ConsoleFlush();
  HANDLE input =
      CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  if (input == INVALID_HANDLE_VALUE) return;  // no console attached
  CloseHandle(input);
  // A function or cursor key arrives as two codes: 0 or 0xE0, then the key's own.
  int key = _getch();
  if (key == 0 || key == 0xE0) _getch();
}
