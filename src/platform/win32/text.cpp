// Windows calls only: the conversion of wide text to the OEM code page, in which short names
// stand on disk, through WideCharToMultiByte.
#include "platform/platform.h"
#include "platform/win32/win32_layer.h"

int WideToOem(const char16_t* text, char* output, int capacity) {
  // The console shows the OEM code page too. With UTF-8 as that page the call refuses a
  // default-character flag; every character has a form in UTF-8, and a lone surrogate is
  // refused by the flag instead.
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
