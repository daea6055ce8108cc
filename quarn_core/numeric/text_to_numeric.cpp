/*
 * Reads a text as an integer or a real for a numeric cast. The text is trimmed of Unicode white
 * space, the number at its front is scanned by hand, and that slice goes to str_to_i64_checked or
 * decimal_text_to_f64. Trimming and unicode_space_len share one decoder and one list of spaces.
 */
#include "quarn_core/numeric/text_to_numeric.h"

#include <cmath>

#include "quarn_core/numeric/text_to_number.h"

namespace quarn_core::numeric {

namespace {
bool is_unicode_space(uint32_t c) {
  return (c >= 9 && c <= 13) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the character starting at s[i] (valid UTF-8 assumed, bytes of a
// malformed sequence count as themselves); returns the code point and length.
std::pair<uint32_t, size_t> decode_at(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  // The lead byte gives the length: 0xE3 >> 4 is 14, so three bytes. For E3 80 80 the low four
  // bits, 3, shifted by six twice give 0x3000, which is a space.
  size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  if (i + len > s.size()) return {c, 1};
  uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {c, 1};
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  return {cp, len};
}
}  // namespace

size_t unicode_space_len(std::string_view s, size_t i) {
  if (i >= s.size()) return 0;
  auto [cp, len] = decode_at(s, i);
  return is_unicode_space(cp) ? len : 0;
}

std::string_view trim_unicode_space(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    auto [cp, len] = decode_at(s, b);
    if (!is_unicode_space(cp)) break;
    b += len;
  }
  size_t e = s.size();
  while (e > b) {
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto [cp, len] = decode_at(s, start);
    // The character found by stepping back must end exactly at e; otherwise the last byte is not
    // part of it, and trimming stops.
    if (start + len != e || !is_unicode_space(cp)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

std::optional<Numeric> checked_cast_text_to_numeric(std::string_view text, bool strict) {
  std::string_view s = trim_unicode_space(text);
  size_t i = 0;
  const size_t n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) return std::nullopt;
  if (i + 1 < n && s[i] == '.' && (s[i + 1] == 'e' || s[i + 1] == 'E')) return std::nullopt;
  bool seen_point = false, seen_exp = false, any_digit = false;
  size_t end = i;  // end of the accepted number
  while (i < n) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      any_digit = true;
      ++i;
      end = i;
    } else if (c == '.' && !seen_point && !seen_exp) {
      seen_point = true;
      ++i;
      end = i;
    } else if ((c == 'e' || c == 'E') && !seen_exp) {
      seen_exp = true;
      size_t j = i + 1;
      if (j < n && (s[j] == '+' || s[j] == '-')) ++j;
      if (j < n && s[j] >= '0' && s[j] <= '9') {
        i = j;  // digits follow; the loop reads them
      } else {
        // marker without digits: dropped from the number, which still counts
        // as one with an exponent
        i = j;
        break;
      }
    } else {
      break;
    }
  }
  if (end == 0 || (!any_digit && !seen_point)) return std::nullopt;
  std::string_view num = s.substr(0, end);
  if (num == "+" || num == "-") return std::nullopt;
  // i is tested rather than end, so a marker without digits does not fail strict: 12e gives 12,
  // while 12x stops at the x and gives nothing.
  if (strict && i != n) return std::nullopt;
  const bool negative = num.front() == '-';
  // decimal_text_to_f64 takes unsigned text, so the sign is cut off here and applied to its
  // result.
  std::string_view digits = num.front() == '+' || negative ? num.substr(1) : num;
  if (!seen_point && !seen_exp) {
    if (auto v = str_to_i64_checked(num)) return Numeric::integer(*v);
    // Beyond 64 bits: the same double as the digits written with ".0".
    double d = decimal_text_to_f64(digits);
    return Numeric::real(negative ? -d : d);
  }
  double d = decimal_text_to_f64(digits);  // "." and the like give 0.0
  if (negative) d = -d;
  // Negative zero compares equal too, so the text -0.0 becomes the integer 0.
  if (d == 0.0) return Numeric::integer(0);
  constexpr double k51 = 2251799813685248.0;
  // A whole value from -2^51 up to but not including 2^51 becomes an integer: 1.5e3 gives 1500,
  // while 1e16 stays a real.
  if (std::isfinite(d) && d == std::trunc(d) && d >= -k51 && d < k51) return Numeric::integer(static_cast<int64_t>(d));
  return Numeric::real(d);
}

}  // namespace quarn_core::numeric
