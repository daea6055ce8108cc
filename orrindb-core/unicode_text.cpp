/*
 * Decodes, classifies, trims, splits and lower-cases UTF-8 text. next_scalar is the base of the
 * trimming and splitting loops: it moves forward by at least one byte even on ill-formed input, so
 * they end on any bytes. ASCII is answered by plain comparisons, and ICU is consulted only beyond
 * it.
 */
#include "orrindb-core/unicode_text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "orrindb-text/utf8.h"

namespace orrindb_core {

// Precondition: i < s.size(), as s[i] is read unchecked; the callers here test that first.
char32_t next_scalar(std::string_view s, size_t& i) {
  const auto c0 = static_cast<unsigned char>(s[i]);
  if (c0 < 0x80) {
    ++i;
    return c0;
  }
  char32_t c;
  const size_t len = orrindb_text::utf8_decode(s, i, c);
  if (len == 0) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return c;
}

bool is_alphanumeric(char32_t c) {
  // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 'a' (0x61), so one range
  // covers both cases.
  if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  int8_t t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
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
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // The root locale keeps the result independent of the machine's settings; under a Turkish locale
  // "I" would become a dotless i.
  u.toLower(icu::Locale::getRoot());
  u.toUTF8String(out);
  return out;
}

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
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
    // For "a", space, stray 0x80, the step back stops at the space, whose decoding ends at 2 while
    // end is 3. Without this test the space would count as the last character, and the stray byte
    // would be trimmed along with it.
    if (probe != end) {  // ill-formed tail: one byte is one (replacement) character
      start = end - 1;
      c = 0xFFFD;
    }
    if (!is_white_space(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::vector<std::string> split_command_line(std::string_view line) {
  std::vector<std::string> words;
  size_t start = std::string_view::npos;
  // `start` is the offset of the open word, or npos between words. In "a  bc" the blank at 1
  // closes "a", the blank at 2 does nothing, 'b' at 3 opens a word, and the end of the line closes
  // "bc".
  for (size_t i = 0; i < line.size();) {
    // Kept because next_scalar moves i past the character, while a word must end before its blank.
    const size_t at = i;
    const char32_t c = next_scalar(line, i);
    const bool blank = is_white_space(c);
    if (blank && start != std::string_view::npos) {
      words.emplace_back(line.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!blank && start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) words.emplace_back(line.substr(start));
  return words;
}

}  // namespace orrindb_core
