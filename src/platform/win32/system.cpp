// Windows calls only: the last error, memory, time and the console, through GetLastError, the C
// heap, Sleep, standard output and an unechoed key read from the console.
#include <conio.h>

#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"
#include "platform/win32/win32_layer.h"

uint32_t LastErrorCode() { return GetLastError(); }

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
