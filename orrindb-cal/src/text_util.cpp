/*
 * Text helpers for counting, quoting, trimming and ASCII case, all working on UTF-8 held in string
 * views. The Unicode-aware ones step through the text with utf8_decode, where a length of 0 marks
 * an ill-formed byte, and ask ICU for character properties. Each caller of the decoder handles
 * that 0 itself, since adding it to the position would loop forever.
 */
#include "orrindb-cal/src/text_util.h"

#include <unicode/uchar.h>

#include <cstdio>

#include "orrindb-text/utf8.h"

namespace orrindb_cal {

uint64_t scalar_count(std::string_view s) {
  uint64_t count = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    const size_t len = orrindb_text::utf8_decode(s, i, cp);
    // An ill-formed byte counts as one and is stepped over singly.
    i += len ? len : 1;
    ++count;
  }
  return count;
}

namespace {

bool printable(char32_t cp) {
  if (cp >= 0x20 && cp < 0x7F) return true;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return !u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_GRAPHEME_EXTEND);
  }
}

void append_hex_escape(std::string& out, uint32_t v) {
  char tmp[16];
  const int n = std::snprintf(tmp, sizeof tmp, "\\u{%x}", v);
  out.append(tmp, static_cast<size_t>(n));
}

}  // namespace

void append_debug_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t len = orrindb_text::utf8_decode(s, i, cp);
    if (len == 0) {
      // Only texts built outside the lexer can be ill-formed; show the byte.
      char tmp[8];
      // The cast keeps a byte such as 0xFF from being sign-extended, so it prints as \xff.
      const int n = std::snprintf(tmp, sizeof tmp, "\\x%02x", static_cast<unsigned char>(s[i]));
      out.append(tmp, static_cast<size_t>(n));
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\t': out.append("\\t"); break;
      case '\r': out.append("\\r"); break;
      case '\n': out.append("\\n"); break;
      case 0: out.append("\\0"); break;
      default:
        if (printable(cp)) {
          out.append(s.substr(i, len));
        } else {
          append_hex_escape(out, cp);
        }
    }
    i += len;
  }
  out.push_back('"');
}

std::string debug_quoted(std::string_view s) {
  std::string out;
  append_debug_quoted(out, s);
  return out;
}

bool is_white_space(char32_t cp) { return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE); }

// Empty text is blank. An ill-formed byte is not white space, so it makes the text not blank.
bool is_blank(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    const size_t len = orrindb_text::utf8_decode(s, i, cp);
    if (len == 0 || !is_white_space(cp)) return false;
    i += len;
  }
  return true;
}

std::string_view trim_white_space(std::string_view s) {
  while (!s.empty()) {
    char32_t cp;
    const size_t len = orrindb_text::utf8_decode(s, 0, cp);
    if (len == 0 || !is_white_space(cp)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    size_t last = s.size() - 1;
    while (last > 0 && (static_cast<unsigned char>(s[last]) & 0xC0) == 0x80) --last;
    char32_t cp;
    const size_t len = orrindb_text::utf8_decode(s, last, cp);
    // The decoded character must reach exactly to the end. In a space followed by a stray 0x80
    // byte, the scan back lands on the space, but its length of 1 does not cover both bytes, so
    // nothing is cut.
    if (len == 0 || last + len != s.size() || !is_white_space(cp)) break;
    s.remove_suffix(len);
  }
  return s;
}

// Bytes outside A to Z are left alone, so multi-byte UTF-8 sequences come through intact.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

// Folds each pair of characters in place, without building lowered copies. Letters outside ASCII
// must match byte for byte.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace orrindb_cal
