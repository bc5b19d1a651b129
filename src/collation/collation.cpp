// The collation through ICU's root collator, with numeric ordering on.
#include "collation/collation.h"

#include <unicode/uchar.h>
#include <unicode/ucol.h>
#include <unicode/utf16.h>
#include <unicode/uversion.h>

#include <cstdio>

namespace {

// Null until OpenCollation succeeds and again after CloseCollation; a second open returns early
// and keeps the collator already held.
UCollator* collator = nullptr;
char versionText[64];

}  // namespace

bool OpenCollation(const char** problem) {
  if (collator != nullptr) return true;
  UErrorCode status = U_ZERO_ERROR;
  // The root collation, whatever the locale of the process.
  UCollator* opened = ucol_open("", &status);
  // Reports through the same status as the open, so the one check below covers both calls.
  if (U_SUCCESS(status)) ucol_setAttribute(opened, UCOL_NUMERIC_COLLATION, UCOL_ON, &status);
  if (U_FAILURE(status)) {
    // Setting the attribute can fail after the open succeeded, and the collator would then leak.
    if (opened != nullptr) ucol_close(opened);
    *problem = u_errorName(status);
    return false;
  }
  collator = opened;
  return true;
}

void CloseCollation() {
  if (collator != nullptr) ucol_close(collator);
  collator = nullptr;
}

uint32_t CollationKey(const char16_t* name, uint32_t length, uint8_t* key, uint32_t capacity) {
  if (collator == nullptr) return 0;
  // ICU returns the full size needed even when it exceeds capacity, so a caller can retry with a
  // larger buffer.
  const int32_t made = ucol_getSortKey(collator, name, static_cast<int32_t>(length), key,
                                       static_cast<int32_t>(capacity));
  return made > 0 ? static_cast<uint32_t>(made) : 0;
}

const char* CollationVersion() {
  UVersionInfo version;
  u_getVersion(version);
  char text[U_MAX_VERSION_STRING_LENGTH];
  u_versionToString(version, text);
  // Each call rewrites the one static buffer, which the caller must not free.
  snprintf(versionText, sizeof versionText, "ICU %s root", text);
  return versionText;
}

uint32_t FoldCase(const char16_t* name, uint32_t length, char16_t* folded, uint32_t capacity) {
  // An empty name also gives 0, the same as a failure.
  if (capacity < length || length > 0x7FFFFFFFu) return 0;
  const auto* text = reinterpret_cast<const UChar*>(name);
  auto* target = reinterpret_cast<UChar*>(folded);
  const auto end = static_cast<int32_t>(length);
  const auto room = static_cast<int32_t>(capacity);
  int32_t in = 0;
  int32_t out = 0;
  while (in < end) {
    UChar32 c = 0;
    // Takes one unit or a surrogate pair: D801 DC00 is read as U+10400 and folds to U+10428,
    // written as D801 DC28. An unpaired surrogate passes through unchanged.
    U16_NEXT(text, in, end, c);
    // Simple folding keeps a character within its plane, so the units do not grow.
    UBool failed = false;
    U16_APPEND(target, out, room, u_foldCase(c, U_FOLD_CASE_DEFAULT), failed);
    if (failed) return 0;
  }
  return static_cast<uint32_t>(out);
}
