/*
 * Walks the text one sequence at a time and returns a message for the first that is not valid
 * UTF-8.
 */
#include "quarn_common/utf8_fault.h"

#include <fmt/format.h>

namespace quarn_common {

std::optional<std::string> utf8_fault(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t width = 0;
    // Only the second byte has narrower bounds: they shut out overlong forms (E0, F0), surrogates
    // (ED) and values above U+10FFFF (F4).
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      width = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      width = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      width = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    // Count the valid prefix of the sequence the way a standard decoder
    // reports it.
    size_t good = 1;
    for (size_t k = 1; k < width; ++k) {
      if (i + k >= n) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      const unsigned char b = p[i + k];
      const unsigned char l = k == 1 ? lo : 0x80;
      const unsigned char h = k == 1 ? hi : 0xBF;
      // good counts the lead byte too: E2 82 41 at index 0 reports 2 bytes, whereas E2 82 at the
      // end of the text is incomplete.
      if (b < l || b > h) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", good, i);
      ++good;
    }
    i += width;
  }
  return std::nullopt;
}

}  // namespace quarn_common
