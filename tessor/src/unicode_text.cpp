/*
 * Walks UTF-8 one scalar value at a time and builds trimming, counting, cutting and quoting on
 * that walk. next_scalar is the common step: it moves forward by at least one byte even on
 * ill-formed input, so the loops over it end. ASCII is handled by plain comparisons, and ICU
 * supplies the properties and case mappings for the rest.
 */
#include "tessor/src/unicode_text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <fmt/format.h>

#include "orrindb-text/utf8.h"

namespace tessor {

// The caller must make sure that i is less than s.size().
char32_t next_scalar(std::string_view s, size_t& i) {
  char32_t c;
  const size_t len = orrindb_text::utf8_decode(s, i, c);
  if (len == 0) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return c;
}

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_alphanumeric(char32_t c) {
  // Setting bit 0x20 folds A-Z onto a-z. The neighbours stay outside: '@' becomes '`' and '['
  // becomes '{'.
  if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  int8_t t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

std::string_view trim_white_space(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t next = begin;
    if (!is_white_space(next_scalar(s, next))) break;
    begin = next;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last scalar value.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    size_t probe = start;
    char32_t c = next_scalar(s, probe);
    if (probe != end) {  // ill-formed tail: one byte is one (replacement) character
      start = end - 1;
      c = 0xFFFD;
    }
    if (!is_white_space(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string to_lower_full(std::string_view s) {
  bool ascii = true;
  for (char ch : s) ascii &= static_cast<unsigned char>(ch) < 0x80;
  std::string out;
  if (ascii) {
    out.assign(s);
    for (char& ch : out)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    return out;
  }
  // The root locale keeps the result independent of the machine's language settings. ICU replaces
  // ill-formed bytes with U+FFFD, and the text may grow: U+0130 becomes an i followed by U+0307.
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  u.toUTF8String(out);
  return out;
}

std::string normalize_text(std::string_view s) { return to_lower_full(trim_white_space(s)); }

size_t scalar_count(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) (void)next_scalar(s, i);
  return n;
}

std::string_view first_scalars(std::string_view s, size_t n) {
  size_t i = 0;
  // Stops between scalar values, so a well-formed character is not split. A text shorter than n
  // comes back whole.
  for (size_t k = 0; k < n && i < s.size(); ++k) (void)next_scalar(s, i);
  return s.substr(0, i);
}

namespace {

bool is_printable(char32_t c) {
  // The plain space counts as printable here, while other space separators such as U+00A0 are
  // refused below.
  if (c < 0x80) return c >= 0x20 && c != 0x7F;
  switch (u_charType(static_cast<UChar32>(c))) {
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
      return true;
  }
}

}  // namespace

std::string quoted_form(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    char32_t c = next_scalar(s, i);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (is_printable(c)) {
          orrindb_text::append_utf8(out, c);
        } else {
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string quoted_form_list(std::span<const std::string> items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += quoted_form(items[i]);
  }
  out += "]";
  return out;
}

}  // namespace tessor
