// Windows calls only: memory, time, the console and its control events, through the C heap,
// Sleep, standard output, an unechoed key read from the console, and SetConsoleCtrlHandler.
#include <conio.h>

#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"
#include "platform/win32/win32_layer.h"

namespace {

// The first control event that asked the program to stop, plus one (0: none yet). The handler
// runs on a thread of its own, so both flags are reached through interlocked calls.
volatile LONG notedEvent;
// Set when the run reaches WaitForKey: from then on events take their usual course.
volatile LONG runOver;
HANDLE runOverEvent;  // signalled at the same time, for a handler that waits for it
bool watching;

bool RunIsOver() { return InterlockedCompareExchange(&runOver, 0, 0) != 0; }

void MarkRunOver() {
  InterlockedExchange(&runOver, 1);
  if (runOverEvent != nullptr) SetEvent(runOverEvent);
}

}  // namespace

BOOL WINAPI HandleConsoleEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  if (RunIsOver()) return FALSE;  // the volume is whole: the event ends the program as usual
  // The first event counts; a later one finds it noted and changes nothing.
  InterlockedCompareExchange(&notedEvent, static_cast<LONG>(event) + 1, 0);
  if (event != CTRL_CLOSE_EVENT) return TRUE;
  // The system ends the process as soon as this handler returns, or when its few seconds are
  // up: until then the run goes on to its end.
  if (runOverEvent != nullptr) WaitForSingleObject(runOverEvent, INFINITE);
  return TRUE;
}

void WatchForInterruptions() {
  if (watching) return;
  runOverEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(HandleConsoleEvent, TRUE);
  watching = true;
}

void ForgetInterruption() {
  if (watching) SetConsoleCtrlHandler(HandleConsoleEvent, FALSE);
  watching = false;
  if (runOverEvent != nullptr) CloseHandle(runOverEvent);
  runOverEvent = nullptr;
  InterlockedExchange(&notedEvent, 0);
  InterlockedExchange(&runOver, 0);
}

DWORD InterruptingEvent() {
  const LONG noted = InterlockedCompareExchange(&notedEvent, 0, 0);
  return noted == 0 ? kNoConsoleEvent : static_cast<DWORD>(noted - 1);
}

bool InterruptionPending() { return InterlockedCompareExchange(&notedEvent, 0, 0) != 0; }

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
  MarkRunOver();
  if (InterruptionPending()) return;
  HANDLE input =
      CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  if (input == INVALID_HANDLE_VALUE) return;  // no console attached
  CloseHandle(input);
  // A function or cursor key arrives as two codes: 0 or 0xE0, then the key's own.
  int key = _getch();
  if (key == 0 || key == 0xE0) _getch();
}
