// What the Windows files of the layer share: the casts between the layer's opaque handles and
// 16-bit strings and their Win32 forms; and what the Windows entry and the layer's tests use of
// the console control events.
#pragma once

#include <windows.h>

#include <cstdint>

static_assert(sizeof(wchar_t) == sizeof(char16_t), "wide strings are 16-bit on Windows");

inline HANDLE ToHandle(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
inline intptr_t FromHandle(HANDLE handle) { return reinterpret_cast<intptr_t>(handle); }
inline const wchar_t* Wide(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }

// --- Console control events --------------------------------------------------------------------

// The exit code of a process that Ctrl+C ended: the Windows program ends with it after an
// interrupted run, and with 0 otherwise.
constexpr DWORD kInterruptedExitCode = 0xC000013A;
constexpr DWORD kNoConsoleEvent = 0xFFFFFFFF;

// From now until WaitForKey, Ctrl+C, Ctrl+Break and closing the console window are noted instead
// of ending the program: InterruptionPending() then tells the run to end after the directory in
// hand.
void WatchForInterruptions();
// The handler that WatchForInterruptions registers, called by the system on a thread of its
// own. Ctrl+C and Ctrl+Break are noted and handled (TRUE). Closing the console is noted, and
// the handler returns only when the run has reached WaitForKey, since the system ends the
// process on its return. Once the run is over, and for every other event, FALSE: the event
// takes its usual course.
BOOL WINAPI HandleConsoleEvent(DWORD event);
// The first event noted, or kNoConsoleEvent.
DWORD InterruptingEvent();
// Takes the handler away and forgets the event noted and the end of the run.
void ForgetInterruption();
