// What the Windows files of the layer share: the casts between the layer's opaque handles and
// 16-bit strings and their Win32 forms.
#pragma once

#include <windows.h>

#include <cstdint>

static_assert(sizeof(wchar_t) == sizeof(char16_t), "wide strings are 16-bit on Windows");

inline HANDLE ToHandle(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
inline intptr_t FromHandle(HANDLE handle) { return reinterpret_cast<intptr_t>(handle); }
inline const wchar_t* Wide(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }
