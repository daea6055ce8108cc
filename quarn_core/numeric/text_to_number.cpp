#include "quarn_core/numeric/text_to_number.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "quarn_core/numeric/double_double.h"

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

std::optional<ParsedF64> str_to_f64(std::string_view text) {
  std::string_view s = trim_number_space(text);
  size_t i = 0;
  const size_t n = s.size();
  double sign = 1.0;
  if (i < n && (s[i] == '+' || s[i] == '-')) {
    if (s[i] == '-') sign = -1.0;
    ++i;
  }
  uint64_t sig = 0;
  int exp = 0;  // small: integer digits beyond 20 add one each, bounded by text size
  int64_t exp_wide = 0;
  bool had_int_digits = false;
  bool real_looking = false;
  bool dangling_e = false;
  while (i < n && is_digit(s[i])) {
    had_int_digits = true;
    unsigned d = static_cast<unsigned char>(s[i]) - '0';
    if (exp_wide == 0 && sig <= (std::numeric_limits<uint64_t>::max() - d) / 10) {
      sig = sig * 10 + d;
    } else {
      ++exp_wide;
    }
    ++i;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (had_int_digits || (i < n && is_digit(s[i]))) real_looking = true;
    while (i < n && is_digit(s[i])) {
      if (sig < 1844674407370955160ULL) {
        sig = sig * 10 + (static_cast<unsigned char>(s[i]) - '0');
        --exp_wide;
      }
      ++i;
    }
  }
  if (!had_int_digits && !real_looking) return std::nullopt;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    int esign = 1;
    if (i < n && (s[i] == '+' || s[i] == '-')) {
      if (s[i] == '-') esign = -1;
      ++i;
    }
    if (i < n && is_digit(s[i])) {
      real_looking = true;
      int64_t ev = 0;
      while (i < n && is_digit(s[i])) {
        ev = ev * 10 + (s[i] - '0');
        if (ev > 999) ev = 1000;
        ++i;
      }
      exp_wide += esign * ev;
    } else {
      dangling_e = true;
    }
  }
  // The text length bounds the digit count, so this cannot overflow an int in
  // practice; clamp anyway so that absurd inputs still saturate.
  if (exp_wide > 100000) exp_wide = 100000;
  if (exp_wide < -100000) exp_wide = -100000;
  exp = static_cast<int>(exp_wide);
  if (exp > 0 && sig < 1844674407370954956ULL) {
    while (exp > 0 && sig < 1844674407370954956ULL) {
      sig *= 10;
      --exp;
    }
  } else if (exp < 0) {
    while (exp < 0 && sig % 10 == 0) {
      sig /= 10;
      ++exp;
    }
  }
  DoubleDouble dd = DoubleDouble::from_u64(sig);
  dd.scale_pow10(exp);
  double v = sign * dd.sum();
  if (std::isnan(v)) v = sign * std::numeric_limits<double>::infinity();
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
    if (acc < (std::numeric_limits<int64_t>::min() + d) / 10) return std::unexpected(I64Overflow{neg});
    acc = acc * 10 - d;
  }
  if (neg) return acc;
  if (acc == std::numeric_limits<int64_t>::min()) return std::unexpected(I64Overflow{false});
  return -acc;
}

}  // namespace quarn_core::numeric
