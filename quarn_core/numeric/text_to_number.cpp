/*
 * Turns the number at the front of a text into a double or a 64-bit integer. Both readers trim
 * numeric white space and scan the sign and digits themselves; str_to_f64 then hands the unsigned
 * slice to decimal_text_to_f64 and puts the sign back, while str_to_i64_checked adds up the digits
 * on its own. Text after the number is no error: the double reader reports it in the kind, the
 * integer reader ignores it.
 */
#include "quarn_core/numeric/text_to_number.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>


namespace quarn_core::numeric {

namespace {
inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
}  // namespace

std::string_view trim_number_space(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && is_number_space(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && is_number_space(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

namespace {
// Whether an out-of-range number is too large rather than too small: the
// decimal exponent of its first nonzero digit plus the written exponent.
bool decimal_text_is_large(std::string_view t) {
  // mag ends as the power of ten of the first nonzero digit: 2 for 123, -3 for 0.00123. With e400
  // after 0.00123 the sum is 397, too large; 1e-400 gives -400, too small.
  int64_t mag = 0, frac_pos = 0;
  bool found = false, point = false;
  size_t i = 0;
  for (; i < t.size() && t[i] != 'e' && t[i] != 'E'; ++i) {
    if (t[i] == '.') {
      point = true;
    } else if (!point) {
      if (found) ++mag;
      else found = t[i] != '0';
    } else {
      --frac_pos;
      if (!found && t[i] != '0') {
        found = true;
        mag = frac_pos;
      }
    }
  }
  int64_t e = 0;
  bool eneg = false;
  if (i < t.size()) ++i;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) eneg = t[i++] == '-';
  // The cap keeps e * 10 from overflowing on a long run of exponent digits.
  for (; i < t.size() && is_digit(t[i]); ++i) e = std::min<int64_t>(e * 10 + (t[i] - '0'), 1'000'000'000);
  return mag + (eneg ? -e : e) > 0;
}
}  // namespace

double decimal_text_to_f64(std::string_view number) {
  double v = 0.0;
  auto r = std::from_chars(number.data(), number.data() + number.size(), v, std::chars_format::general);
  // from_chars reports overflow and underflow with the same code, so the text itself must tell
  // them apart.
  if (r.ec == std::errc::result_out_of_range)
    return decimal_text_is_large(number) ? std::numeric_limits<double>::infinity() : 0.0;
  if (r.ec != std::errc()) return 0.0;
  return v;
}

std::optional<ParsedF64> str_to_f64(std::string_view text) {
  std::string_view s = trim_number_space(text);
  size_t i = 0;
  const size_t n = s.size();
  double sign = 1.0;
  if (i < n && (s[i] == '+' || s[i] == '-')) {
    if (s[i] == '-') sign = -1.0;
    ++i;
  }
  const size_t start = i;
  bool had_int_digits = false;
  bool real_looking = false;
  bool dangling_e = false;
  while (i < n && is_digit(s[i])) {
    had_int_digits = true;
    ++i;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (had_int_digits || (i < n && is_digit(s[i]))) real_looking = true;
    while (i < n && is_digit(s[i])) ++i;
  }
  if (!had_int_digits && !real_looking) return std::nullopt;
  // end stays behind an exponent marker without digits, so 12e+ is converted as 12 and reported as
  // IntegerPrefix, although i has passed the sign.
  size_t end = i;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (i < n && is_digit(s[i])) {
      real_looking = true;
      while (i < n && is_digit(s[i])) ++i;
      end = i;
    } else {
      dangling_e = true;
    }
  }
  double v = sign * decimal_text_to_f64(s.substr(start, end - start));
  bool prefix = i < n || dangling_e;
  ParsedKind kind = real_looking ? (prefix ? ParsedKind::RealPrefix : ParsedKind::RealText)
                                 : (prefix ? ParsedKind::IntegerPrefix : ParsedKind::IntegerText);
  return ParsedF64{v, kind};
}

std::expected<int64_t, I64Overflow> str_to_i64_checked(std::string_view text) {
  std::string_view s = trim_number_space(text);
  if (s.empty()) return 0;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  size_t digits_start = i;
  while (i < s.size() && is_digit(s[i])) ++i;
  if (i == digits_start) return 0;
  // Accumulate negatively so that the most negative value fits.
  int64_t acc = 0;
  for (size_t k = digits_start; k < i; ++k) {
    int d = s[k] - '0';
    // The division rounds toward zero, which makes it the lowest acc that can still take the
    // digit. After 922337203685477580, an 8 passes and a 9 is an overflow.
    if (acc < (std::numeric_limits<int64_t>::min() + d) / 10) return std::unexpected(I64Overflow{neg});
    acc = acc * 10 - d;
  }
  if (neg) return acc;
  // 9223372036854775808 without a minus ends here: its negative fits, it does not.
  if (acc == std::numeric_limits<int64_t>::min()) return std::unexpected(I64Overflow{false});
  return -acc;
}

}  // namespace quarn_core::numeric
