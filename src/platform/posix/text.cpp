// Stands in for the Windows text conversion: the code page in which short names stand on disk
// and in which the sorter's 8-bit text is held (437 unless the command line chose 850), and
// UTF-8, in which the terminal shows it.
#include "platform/platform.h"
#include "platform/posix/posix_layer.h"

namespace {

// Characters of the bytes 0x80 to 0xFF of code page 437; the bytes below 0x80 are ASCII.
constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Characters of the bytes 0x80 to 0xFF of code page 850, the Western European page of DOS.
constexpr char16_t kCp850High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x00C0, 0x00A9, 0x2563, 0x2551, 0x2557,
    0x255D, 0x00A2, 0x00A5, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4, 0x00F0, 0x00D0, 0x00CA, 0x00CB,
    0x00C8, 0x0131, 0x00CD, 0x00CE, 0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580,
    0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE, 0x00DE, 0x00DA, 0x00DB, 0x00D9,
    0x00FD, 0x00DD, 0x00AF, 0x00B4, 0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8,
    0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0,
};

// The upper half of the code page in use.
const char16_t* oemHigh = kCp437High;

// Writes one code point as one to four bytes: the lead byte's high bits give the length, and each
// further byte carries six bits under the mark 0x80. U+00E9 becomes 0xC3 0xA9 and U+2592 becomes
// 0xE2 0x96 0x92. Surrogates and values above 0x10FFFF are not checked here, so callers must keep
// them out.
void AppendUtf8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

// Reads the 437 table whatever SetCodePage chose; OemToUnicode is the one that follows the choice.
// Byte 0x80 maps to index 0 of the table.
char16_t Cp437ToUnicode(uint8_t byte) {
  return byte < 0x80 ? static_cast<char16_t>(byte) : kCp437High[byte - 0x80];
}

// The inverse of Cp437ToUnicode, likewise tied to page 437. On false, *byte is left as it was.
bool UnicodeToCp437(char16_t character, uint8_t* byte) {
  if (character < 0x80) {
    *byte = static_cast<uint8_t>(character);
    return true;
  }
  for (int i = 0; i < 128; ++i) {
    if (kCp437High[i] == character) {
      *byte = static_cast<uint8_t>(0x80 + i);
      return true;
    }
  }
  return false;
}

// Converts up to and including the terminating zero. On failure the output may already hold the
// characters before the failing one, without a terminator.
int WideToOem(const char16_t* text, char* output, int capacity) {
  int n = 0;
  for (;; ++n) {
    // Tested before each store, so the terminator needs room too: "AB" fails with a capacity of 2
    // and fits in 3. A capacity of 0 fails at once.
    if (n >= capacity) {
      SetLastErrorCode(kErrorInvalidParameter);
      return 0;
    }
    uint8_t byte = 0;
    if (!UnicodeToOem(text[n], &byte)) {
      SetLastErrorCode(kErrorNoUnicodeTranslation);
      return 0;
    }
    output[n] = static_cast<char>(byte);
    // The zero was converted and stored like any ASCII character, and it counts: "AB" returns 3.
    // Even an empty text gives 1, so a result of 0 can only mean failure.
    if (text[n] == 0) return n + 1;
  }
}

// Accepts only well-formed UTF-8. On false, the wide string holds whatever was decoded before the
// bad sequence, so the caller must not use it as a result.
bool Utf8ToWide(const std::string& text, std::u16string* wide) {
  wide->clear();
  size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<uint8_t>(text[i]);
    uint32_t cp = 0;
    size_t extra = 0;
    if (b < 0x80) {
      cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      cp = b & 0x1F;
      extra = 1;
    } else if ((b & 0xF0) == 0xE0) {
      cp = b & 0x0F;
      extra = 2;
    } else if ((b & 0xF8) == 0xF0) {
      cp = b & 0x07;
      extra = 3;
    } else {
      // A continuation byte (0x80 to 0xBF) where a sequence should start, or a byte from 0xF8 up,
      // which starts none.
      return false;
    }
    // The last byte of the sequence would stand at i + extra. With 0xE2 as the first of only two
    // bytes, 0 + 2 >= 2 refuses it before the loop below could read past the end.
    if (i + extra >= text.size() && extra > 0) return false;
    for (size_t k = 1; k <= extra; ++k) {
      auto c = static_cast<uint8_t>(text[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      // Each continuation byte adds six low bits: 0xE2 0x82 0xAC goes from 0x2 to 0x82 to 0x20AC.
      cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr uint32_t kMinimum[4] = {0, 0x80, 0x800, 0x10000};
    // Indexed by the number of continuation bytes, the minimum refuses overlong forms: 0xC0 0xAF
    // decodes to 0x2F, below the 0x80 that two bytes must reach. Encoded surrogates are refused as
    // well, so the pairs made below are the only ones in the result.
    if (cp < kMinimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    // Beyond 16 bits a character takes a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose
    // upper ten bits give 0xD83D and lower ten 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      wide->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      wide->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      wide->push_back(static_cast<char16_t>(cp));
    }
    i += 1 + extra;
  }
  return true;
}

std::string WideToUtf8(const char16_t* text) {
  std::string out;
  for (size_t i = 0; text[i] != 0; ++i) {
    uint32_t cp = text[i];
    // Looking one unit ahead stays inside the text: text[i] is not zero, so text[i + 1] is at
    // worst the terminator, which fails the range test.
    if (cp >= 0xD800 && cp <= 0xDBFF && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      // The low half is used up; without this step it would come round again as a lone surrogate.
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;  // a lone surrogate
    }
    AppendUtf8(&out, cp);
  }
  return out;
}

// An unknown page returns false and leaves the page in use unchanged. Text converted earlier keeps
// its old bytes, so the choice belongs before the first conversion.
bool SetCodePage(int codePage) {
  if (codePage == 437)
    oemHigh = kCp437High;
  else if (codePage == 850)
    oemHigh = kCp850High;
  else
    return false;
  return true;
}

// Derived from the table pointer, so the number cannot disagree with the table that the
// conversions use.
int CodePage() { return oemHigh == kCp850High ? 850 : 437; }

char16_t OemToUnicode(uint8_t byte) {
  return byte < 0x80 ? static_cast<char16_t>(byte) : oemHigh[byte - 0x80];
}

bool UnicodeToOem(char16_t character, uint8_t* byte) {
  if (character < 0x80) {
    *byte = static_cast<uint8_t>(character);
    return true;
  }
  // The result depends on the page: U+00F8 stands at index 27 of the 850 table and gives 0x9B,
  // while page 437 lacks it and the search ends in false.
  for (int i = 0; i < 128; ++i) {
    if (oemHigh[i] == character) {
      *byte = static_cast<uint8_t>(0x80 + i);
      return true;
    }
  }
  return false;
}

// Used by the console: the 8-bit text of the sorter, decoded with the code page in use.
std::string OemToUtf8(const char* text, size_t length) {
  std::string out;
  // Only a lower bound: ASCII keeps one byte, but a byte from 0x80 up becomes two or three. The
  // length rules, so zero bytes are converted too.
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) AppendUtf8(&out, OemToUnicode(static_cast<uint8_t>(text[i])));
  return out;
}
