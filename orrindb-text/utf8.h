#pragma once
// UTF-8 as the layers above the engine read and write it: strict decoding
// (no overlong forms, no surrogates, nothing above U+10FFFF), encoding, and
// the lossy repair that replaces each maximal ill-formed part by U+FFFD.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace orrindb_text {

// Decodes the sequence at s[i] into `cp`. Returns its length in bytes, or 0
// when the bytes there are not well-formed UTF-8; `bad`, when given, then
// receives the length of the maximal ill-formed part (at least 1).
size_t utf8_decode(std::string_view s, size_t i, char32_t& cp, size_t* bad = nullptr);

void append_utf8(std::string& out, char32_t cp);

// In the header: most texts checked are short and ASCII, and the call
// cost about as much as the check.
inline bool is_ascii(std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  // Words, the last one overlapping its neighbour rather than a byte loop
  // over the tail: most texts checked are short.
  auto word_ascii = [p](size_t at) {
    uint64_t w;
    std::memcpy(&w, p + at, 8);
    return (w & 0x8080808080808080ull) == 0;
  };
  if (n >= 8) {
    for (size_t i = 0; i + 8 <= n; i += 8)
      if (!word_ascii(i)) return false;
    return word_ascii(n - 8);
  }
  if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    return ((a | b) & 0x80808080u) == 0;
  }
  for (size_t i = 0; i < n; ++i)
    if (static_cast<uint8_t>(p[i]) & 0x80) return false;
  return true;
}
// The decoding check alone, for a text that is not all ASCII.
bool is_valid_utf8_sequences(std::string_view s);
inline bool is_valid_utf8(std::string_view s) { return is_ascii(s) || is_valid_utf8_sequences(s); }
// `s` with every maximal ill-formed part replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

}  // namespace orrindb_text
