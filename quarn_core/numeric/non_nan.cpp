/*
 * Renders doubles as the shortest decimal text that reads back to the same value, using
 * std::to_chars. to_string stays positional at every magnitude, while debug wraps format_shortest,
 * which can switch to an exponent.
 */
#include "quarn_core/numeric/non_nan.h"

#include <charconv>
#include <cmath>

namespace quarn_core::numeric {

std::string NonNan::to_string() const {
  if (std::isinf(v_)) return v_ > 0 ? "inf" : "-inf";
  // The smallest subnormal takes 326 characters in fixed notation, more than the 309 digits of the
  // largest double.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v_, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string NonNan::debug() const { return "NonNan(" + format_shortest(v_) + ")"; }

std::string format_shortest(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[64];
  double mag = std::fabs(d);
  // Zero lies below 1e-4 but must stay "0.0", so it is excluded.
  if (mag != 0.0 && (mag >= 1e16 || mag < 1e-4)) {
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // "1.5e-07" -> "1.5e-7", "1e+16" -> "1e16"
    size_t epos = s.find('e');
    std::string mant = s.substr(0, epos);
    bool neg_exp = s[epos + 1] == '-';
    // Starts past the e and its sign; the loop drops leading zeros but leaves at least one digit.
    size_t p = epos + 2;
    while (p + 1 < s.size() && s[p] == '0') ++p;
    return mant + "e" + (neg_exp ? "-" : "") + s.substr(p);
  }
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

}  // namespace quarn_core::numeric
