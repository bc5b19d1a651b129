// The collation through ICU's root collator, with numeric ordering on.
#include "collation/collation.h"

#include <unicode/uchar.h>
#include <unicode/ucol.h>
#include <unicode/utf16.h>
#include <unicode/uversion.h>

#include <cstdio>
#include <cstring>

namespace {

UCollator* collator = nullptr;
char versionText[64];
std::string localeName = "root";
bool openTailored = false;  // the collator open is not the root one

// Whether a locale's name asks for the root order itself, which ICU gives without a fallback.
bool NamesRoot(const std::string& locale) {
  const std::string language = locale.substr(0, locale.find_first_of("_-@"));
  return language.empty() || language == "root" || language == "und";
}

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

bool OpenCollationFor(const char* locale, bool caseFirst, std::string* problem) {
  const std::string asked = locale == nullptr ? "" : locale;
  if (asked.empty() && !caseFirst) {
    if (openTailored) CloseCollation();
    const char* why = nullptr;
    if (OpenCollation(&why)) return true;
    *problem = why;
    return false;
  }
  CloseCollation();
  UErrorCode status = U_ZERO_ERROR;
  UCollator* opened = ucol_open(asked.c_str(), &status);
  if (U_SUCCESS(status) && !NamesRoot(asked)) {
    // ICU answers a locale it has no data for with the root order and a warning; the valid
    // locale then says "root". A locale it knows without a tailoring of its own ("en", "fr")
    // keeps its name there and is the root order by right.
    UErrorCode asking = U_ZERO_ERROR;
    const char* valid = ucol_getLocaleByType(opened, ULOC_VALID_LOCALE, &asking);
    if (U_FAILURE(asking) || valid == nullptr || strcmp(valid, "root") == 0) {
      ucol_close(opened);
      *problem = "the locale '" + asked +
                 "' has no collation of its own (ICU would give the root "
                 "order in its place); give a locale such as sv or de@collation=phonebook";
      return false;
    }
  }
  if (caseFirst && U_SUCCESS(status)) {
    // Capitals as letters of their own, before the small letters: the locale's rules with the
    // capitals A to Z put in front of "a" (their accented forms follow them, as ICU closes a
    // tailoring over canonical equivalents).
    int32_t length = 0;
    const UChar* rules = ucol_getRules(opened, &length);
    std::u16string tailored(reinterpret_cast<const char16_t*>(rules), static_cast<size_t>(length));
    tailored += u"&[before 1]a";
    for (char16_t c = u'A'; c <= u'Z'; ++c) {
      tailored += u'<';
      tailored += c;
    }
    ucol_close(opened);
    UParseError where;
    opened = ucol_openRules(reinterpret_cast<const UChar*>(tailored.c_str()),
                            static_cast<int32_t>(tailored.size()), UCOL_DEFAULT, UCOL_DEFAULT,
                            &where, &status);
  }
  if (U_SUCCESS(status)) ucol_setAttribute(opened, UCOL_NUMERIC_COLLATION, UCOL_ON, &status);
  if (U_FAILURE(status)) {
    if (opened != nullptr) ucol_close(opened);
    *problem = std::string("the locale '") + asked + "' cannot be had: " + u_errorName(status);
    return false;
  }
  collator = opened;
  localeName = asked.empty() ? "root" : asked;
  openTailored = true;
  return true;
}

void CloseCollation() {
  if (collator != nullptr) ucol_close(collator);
  collator = nullptr;
  localeName = "root";
  openTailored = false;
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
  snprintf(versionText, sizeof versionText, "ICU %s %s", text, localeName.c_str());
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
