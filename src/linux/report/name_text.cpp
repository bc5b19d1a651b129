// Names as the Linux program shows them; see name_text.h.
#include "linux/report/name_text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

void AppendUtf8(uint32_t c, std::string* out) {
  if (c < 0x80) {
    *out += static_cast<char>(c);
  } else if (c < 0x800) {
    *out += static_cast<char>(0xC0 | (c >> 6));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out += static_cast<char>(0xE0 | (c >> 12));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (c >> 18));
    *out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

void AppendHex(const char* form, uint32_t value, std::string* out) {
  char text[16];
  snprintf(text, sizeof text, form, static_cast<unsigned>(value));
  *out += text;
}

// Marks, embeddings, overrides and isolates that steer text direction: written raw, they could
// make a terminal show the characters around them in another order.
bool IsBidiControl(uint32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

// Appends one code point as it is shown; a lone surrogate is passed as itself.
void AppendShown(uint32_t c, std::string* out) {
  // Indexed by the code less 0x07, so the order of the letters matters: 0x0A takes index 3, the n
  // of \n.
  static const char kNamed[] = "abtnvfr";  // 0x07 to 0x0D
  if (c == '\\') {
    *out += "\\\\";
  } else if (c >= 0x07 && c <= 0x0D) {
    *out += '\\';
    *out += kNamed[c - 0x07];
  } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
    AppendHex("\\x%02X", c, out);
  } else if (IsBidiControl(c) || (c >= 0xD800 && c <= 0xDFFF)) {
    AppendHex("\\u%04X", c, out);
  } else {
    AppendUtf8(c, out);
  }
}

// UTF-8 text shown as ShownUtf8 shows it; a backslash as it is when !backslashes.
std::string ShownText(const std::string& text, bool backslashes) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<uint8_t>(text[i]);
    uint32_t c = b;
    size_t length = 1;
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms; they fall to the
    // last branch with stray continuation bytes and 0xF5 upwards.
    if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
      c = b & 0x1Fu;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      c = b & 0x0Fu;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      c = b & 0x07u;
    } else if (b >= 0x80) {
      length = 0;
    }
    for (size_t k = 1; length > 1 && k < length; ++k) {
      // Past the end a zero stands in, which fails the continuation test, so a sequence cut short
      // is refused without reading beyond the text.
      const uint8_t next = i + k < text.size() ? static_cast<uint8_t>(text[i + k]) : uint8_t{0};
      if ((next & 0xC0) != 0x80) {
        length = 0;
        break;
      }
      c = (c << 6) | (next & 0x3Fu);
    }
    // Overlong forms and code points past U+10FFFF are no UTF-8.
    if (length == 3 && c < 0x800) length = 0;
    if (length == 4 && (c < 0x10000 || c > 0x10FFFF)) length = 0;
    // Only the first byte is escaped and passed over; decoding resumes at the very next one, so
    // the bytes E2 28 come out as \xE2 followed by an open parenthesis.
    if (length == 0) {
      AppendHex("\\x%02X", b, &out);
      ++i;
      continue;
    }
    if (c == '\\' && !backslashes)
      out += '\\';
    else
      AppendShown(c, &out);
    i += length;
  }
  return out;
}

}  // namespace

std::string ShownName(const std::u16string& name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    uint32_t c = name[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < name.size() && name[i + 1] >= 0xDC00 &&
        name[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (name[i + 1] - 0xDC00u);
      ++i;
    }
    AppendShown(c, &out);
  }
  return out;
}

std::string ShownUtf8(const std::string& text) { return ShownText(text, true); }

// Escapes already in the text stay as they are: \x07 spelled out in four characters is kept, where
// ShownUtf8 would double its backslash.
std::string ShownMessage(const std::string& text) { return ShownText(text, false); }

std::string ShellWord(const std::string& text) {
  // An empty text counts as not plain and becomes '', so it still stands as an argument.
  bool plain = !text.empty();
  for (char c : text)
    if (!(isalnum(static_cast<unsigned char>(c)) || strchr("/._-+:,=@%", c) != nullptr))
      plain = false;
  if (plain) return text;
  std::string quoted = "'";
  // Nothing can be escaped inside single quotes, so each quote closes the word, adds an escaped
  // quote and opens it again: it's becomes 'it'\''s'.
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

size_t TerminalCells(const std::string& text) {
  size_t cells = 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t at = 0; at < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, at, length, c);
    // U8_NEXT gives a negative value for ill-formed bytes and has already moved on, so the loop
    // still ends; each such step counts one cell.
    if (c < 0) {
      ++cells;
      continue;
    }
    const int8_t category = u_charType(c);
    if (category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK ||
        category == U_FORMAT_CHAR || (c >= 0x1160 && c <= 0x11FF))  // Hangul medial vowels
      continue;
    const int width = u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH);
    cells += width == U_EA_WIDE || width == U_EA_FULLWIDTH ? 2 : 1;
  }
  return cells;
}
