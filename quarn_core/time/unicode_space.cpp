/*
 * Recognises Unicode white space directly on UTF-8 bytes, without decoding code points. One
 * matcher tests a given position, and trimming and splitting both step by the length it returns.
 * The string views handed back point into the caller's text, which must outlive them.
 */
#include "quarn_core/time/unicode_space.h"

namespace quarn_core::time {

namespace {

// White_Space code points of Unicode, as UTF-8 byte sequences.
size_t space_len_at(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  size_t left = s.size() - i;
  if (left == 0) return 0;
  unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (left >= 2 && c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (left >= 3) {
    if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;                  // U+1680
    // The upper bound alone would also admit bytes below 0x80, which are no continuation bytes, so
    // the return rejects them.
    if (c == 0xE2 && b(1) == 0x80 && (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
      return b(2) >= 0x80 ? 3 : 0;                                            // U+2000-200A, 2028, 2029, 202F
    if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;                  // U+205F
    if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;                  // U+3000
  }
  return 0;
}

// Length of the white-space character that ends s, or 0.
size_t space_len_before(std::string_view s) {
  // Demanding a length of exactly k keeps out a space that starts the suffix but does not end it:
  // for " a", k = 2 finds length 1.
  for (size_t k = 1; k <= 3 && k <= s.size(); ++k)
    if (space_len_at(s, s.size() - k) == k) return k;
  return 0;
}

}  // namespace

size_t unicode_space_len(std::string_view s) { return space_len_at(s, 0); }

std::string_view trim_unicode_space(std::string_view s) {
  while (size_t n = space_len_at(s, 0)) s.remove_prefix(n);
  while (size_t n = space_len_before(s)) s.remove_suffix(n);
  return s;
}

std::vector<std::string_view> split_unicode_space(std::string_view s, size_t max_fields) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size() && out.size() < max_fields) {
    if (size_t n = space_len_at(s, i)) {
      i += n;
      continue;
    }
    size_t start = i;
    while (i < s.size() && space_len_at(s, i) == 0) ++i;
    out.push_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace quarn_core::time
