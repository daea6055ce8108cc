#pragma once
// Counting characters of UTF-8 text: a character starts at every byte that
// is not a continuation byte (10xxxxxx), so invalid text is counted too,
// never read past its end.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quarn_common {

constexpr bool is_utf8_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The number of characters of `s`.
constexpr size_t utf8_char_count(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += !is_utf8_continuation(static_cast<unsigned char>(c));
  return n;
}

// The byte length of the first `chars` characters of `s` (all of `s` when it
// has fewer).
constexpr size_t utf8_prefix_len(std::string_view s, uint64_t chars) {
  uint64_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (is_utf8_continuation(static_cast<unsigned char>(s[i]))) continue;
    if (n == chars) return i;
    ++n;
  }
  return s.size();
}

}  // namespace quarn_common
