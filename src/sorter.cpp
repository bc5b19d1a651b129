// What every subsystem shares: the process-wide variables, and the console text of the sorter
// (printf-style 8-bit messages, and the one wide message).
#include "sorter.h"

#include <cstdarg>
#include <cstdio>

#include "platform/platform.h"
#include "report.h"

VolumeLayout volumeLayout;
bool acceptFat12;
char16_t volumePath[kVolumePathCapacity];
char16_t startDir[kHostPathCapacity];
char16_t shortStartDir[kHostPathCapacity];
uint8_t* savedBootSector;
bool bootSaved;
uint8_t loadedBootSector[kLoadedBootBytes];
uint8_t* clusterBuffer;
DirNode* dirListHead;
DirNode* dirListTail;
RunOutcome runOutcome;
RunMode runMode = RunMode::Sort;
bool dotDirectoriesWalked = false;
DirectoryCheck directoryCheck;

void Print(const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof buffer) {
    ReportText(buffer, static_cast<size_t>(n));
    return;
  }
  // Longer than the buffer: format again into storage of the right size.
  auto* text = static_cast<char*>(AllocateZeroed(static_cast<size_t>(n) + 1));
  if (text == nullptr) {
    ReportText(buffer, sizeof buffer - 1);
    return;
  }
  va_start(args, format);
  vsnprintf(text, static_cast<size_t>(n) + 1, format, args);
  va_end(args);
  ReportText(text, static_cast<size_t>(n));
  Release(text);
}

void PrintFindFirstError(uint32_t code) {
  char digits[16];
  int n = snprintf(digits, sizeof digits, "%d", static_cast<int>(code));
  char16_t text[64] = u"Find first error: ";
  int at = 0;
  while (text[at] != 0) ++at;
  for (int i = 0; i < n; ++i) text[at++] = static_cast<char16_t>(digits[i]);
  text[at++] = u'\n';
  text[at] = 0;
  ReportWideText(text);
}
