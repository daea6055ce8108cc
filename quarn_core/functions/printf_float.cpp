/*
 * Turns a double into decimal digits and lays them out as exponent, fixed or general text.
 * format_real settles NaN and infinity first, moves the sign into a prefix and works on the
 * magnitude. fp_decode scales that magnitude into a 64-bit integer plus a power of ten and rounds
 * its digits, which the layouts read through digit_at. Commas go in after the layout and
 * apply_width pads last, so the width counts them.
 */
#include "quarn_core/functions/printf_float.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quarn_core::functions {

namespace {

// Zeroes the low 26 bits of the significand. Subtracting the result from v then gives the exact
// remainder, which dd_mul needs for its split.
double clear_low26(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  bits &= ~uint64_t{0x3ffffff};
  std::memcpy(&v, &bits, 8);
  return v;
}

// (hi, lo) *= (y + yy), Dekker's exact product.
void dd_mul(double& hi, double& lo, double y, double yy) {
  double hx = clear_low26(hi);
  double tx = hi - hx;
  double hy = clear_low26(y);
  double ty = y - hy;
  double p = hx * hy;
  double q = hx * ty + tx * hy;
  double c = p + q;
  double cc = p - c + q + tx * ty;
  cc = hi * yy + lo * y + cc;
  // hi takes the rounded sum and lo what that rounding lost, so the next multiplication starts
  // from a proper pair again.
  hi = c + cc;
  lo = (c - hi) + cc;
}

// Casting NaN or an out-of-range double to an integer is undefined, hence the clamps. The upper
// constant itself rounds to 2^63, the first value that does not fit, so the test must be >=.
int64_t to_i64_trunc(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return INT64_MAX;
  if (v <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(v);
}

uint64_t to_u64_trunc(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(v);
}

// Cuts d to k digits, at most m, rounding half up on the first dropped digit. A carry out of the
// front adds a digit and moves the point: 9 9 6 with exp 1 and k 2 becomes 1 0 0 with exp 2, so
// 9.96 turns into 10.0.
void round_at(DecodedDigits& d, int32_t k, int32_t m) {
  if (k > m) k = m;
  auto& g = d.digits;
  if (static_cast<int32_t>(g.size()) < k) return;
  if (static_cast<int32_t>(g.size()) > k && g[k] >= 5) {
    int32_t i = k - 1;
    while (i >= 0) {
      if (++g[i] < 10) break;
      g[i] = 0;
      --i;
    }
    if (i < 0) {
      g.insert(g.begin(), 1);
      ++k;
      ++d.exp;
    }
  }
  g.resize(k);
}

// Reads 0 past the stored digits, which lets the layouts ask for more places than fp_decode kept.
char digit_at(const DecodedDigits& d, size_t i) {
  return i < d.digits.size() ? static_cast<char>('0' + d.digits[i]) : '0';
}

// Writes at least two exponent digits: 5 gives e+05 and 100 gives e+100. Widening before the
// negation keeps it defined for the smallest int32_t.
void append_exponent(std::string& s, char letter, int32_t e) {
  s.push_back(letter);
  s.push_back(e < 0 ? '-' : '+');
  uint32_t a = e < 0 ? static_cast<uint32_t>(-static_cast<int64_t>(e)) : static_cast<uint32_t>(e);
  std::string digits = std::to_string(a);
  if (digits.size() < 2) s.push_back('0');
  s += digits;
}

void commas_before_point(std::string& t) {
  size_t dot = t.find('.');
  std::string head = t.substr(0, dot);
  std::string tail = dot == std::string::npos ? std::string() : t.substr(dot);
  t = insert_commas(head) + tail;
}

// Negative zero is not below 0 and so gets no minus.
std::string sign_prefix(double x, const PrintfDirective& s) {
  if (x < 0) return "-";
  if (s.plus) return "+";
  if (s.space) return " ";
  return "";
}

}  // namespace

DecodedDigits fp_decode(double x, int32_t n, int32_t m) {
  DecodedDigits d;
  if (std::isinf(x)) {
    // format_real lets infinity through only under the zero flag; it then prints as a 9 followed
    // by zeros, 1000 digits before the point in fixed form.
    d.digits = {9};
    d.exp = 1000;
    return d;
  }
  double hi = x, lo = 0;
  int32_t e = 0;
  // Both branches bring hi to between about 9.2e17 and 9.2e18, so it fits 64 bits, while e counts
  // the powers taken out. Large steps come first to keep the multiplications few. x must not be 0:
  // the growing loops would never end, so the callers handle zero themselves.
  if (hi > 9.223372036854775e+18) {
    while (hi > 9.223372036854774e+118) { dd_mul(hi, lo, 1e-100, -1.9991899802602883e-117); e += 100; }
    while (hi > 9.223372036854774e+28) { dd_mul(hi, lo, 1e-10, -3.643219731549774e-27); e += 10; }
    while (hi > 9.223372036854775e+18) { dd_mul(hi, lo, 0.1, -5.551115123125783e-18); e += 1; }
  } else {
    while (hi < 9.223372036854775e-83) { dd_mul(hi, lo, 1e+100, -1.5902891109759918e+83); e -= 100; }
    while (hi < 92233720.36854775) { dd_mul(hi, lo, 1e+10, 0.0); e -= 10; }
    while (hi < 9.223372036854775e+17) { dd_mul(hi, lo, 10.0, 0.0); e -= 1; }
  }
  // lo may be negative; its cast wraps, and the unsigned sum still comes out right.
  uint64_t v = to_u64_trunc(hi) + static_cast<uint64_t>(to_i64_trunc(lo));
  char buf[24];
  int len = 0;
  do {
    buf[len++] = static_cast<char>(v % 10);
    v /= 10;
  } while (v != 0);
  d.digits.reserve(len + 1);
  for (int i = len - 1; i >= 0; --i) d.digits.push_back(static_cast<uint8_t>(buf[i]));
  // Moves the point in front of the digits: 1.5 is scaled to 19 digits with e at -18, so exp
  // becomes 1.
  e += len;
  d.exp = e;
  if (n >= 1) {
    round_at(d, n, m);
  } else if (n == d.exp) {
    // The first digit lies just past the last wanted place, so a leading 0 gives the carry
    // somewhere to go: 0.07 at one place becomes 0 7, then 1, and prints 0.1.
    if (!d.digits.empty() && d.digits[0] >= 5) {
      d.digits.insert(d.digits.begin(), 0);
      d.exp += 1;
      round_at(d, 1, m);
    }
  } else {
    // Below 1, the first digit lies beyond the wanted places and the fixed layout prints only
    // zeros: 0.001 at one place has k -1 and gives 0.0.
    int32_t k = d.exp - n;
    if (k >= 1) round_at(d, k, m);
  }
  while (d.digits.size() > 1 && d.digits.back() == 0) d.digits.pop_back();
  if (d.digits.empty()) d.digits.push_back(0);
  return d;
}

std::string build_exp_mantissa(const DecodedDigits& d, uint32_t precision, bool alt, bool alt2) {
  std::string s(1, digit_at(d, 0));
  if (precision > 0 || alt || alt2) {
    s.push_back('.');
    for (uint32_t i = 1; i <= precision; ++i) s.push_back(digit_at(d, i));
    if (alt2) strip_trailing_zeros(s, true);
  }
  return s;
}

void strip_trailing_zeros(std::string& text, bool keep_point) {
  // Only fractional zeros go: an integer text keeps its zeros.
  if (text.find('.') == std::string::npos) return;
  while (!text.empty() && text.back() == '0') text.pop_back();
  if (!text.empty() && text.back() == '.') {
    if (keep_point) text.push_back('0');
    else text.pop_back();
  }
}

// Unlike strip_trailing_zeros, this also gives an integer text its .0. The loop stops at the point
// at the latest, so the text never runs empty.
void ensure_decimal_strip_zeros(std::string& text) {
  if (text.find('.') == std::string::npos) {
    text += ".0";
    return;
  }
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.push_back('0');
}

std::string format_fixed_from_digits(uint32_t p, int32_t m, double x) {
  if (x == 0) return p == 0 ? std::string("0") : "0." + std::string(p, '0');
  DecodedDigits d = fp_decode(x, -static_cast<int32_t>(p), m);
  std::string s;
  size_t next = 0;
  if (d.exp < 1) {
    s = "0";
  } else {
    for (int32_t i = 0; i < d.exp; ++i) s.push_back(digit_at(d, i));
    next = static_cast<size_t>(d.exp);
  }
  if (p > 0) {
    s.push_back('.');
    uint32_t written = 0;
    // A negative exp counts the zeros between the point and the first digit: 0.05 has exp -1 and
    // needs one.
    if (d.exp < 0) {
      uint32_t z = std::min<uint64_t>(p, static_cast<uint64_t>(-static_cast<int64_t>(d.exp)));
      s.append(z, '0');
      written = z;
    }
    for (; written < p; ++written) s.push_back(digit_at(d, next++));
  }
  return s;
}

void format_real(std::string& out, char conv, double x, const PrintfDirective& directive) {
  if (std::isnan(x)) {
    // PadKind::Other keeps the zero flag from filling this text with zeros; it is padded with
    // spaces.
    apply_width(out, "", directive.zero ? "null" : "NaN", directive, PadKind::Other);
    return;
  }
  std::string prefix = sign_prefix(x, directive);
  if (std::isinf(x) && !directive.zero) {
    apply_width(out, prefix, "Inf", directive, PadKind::Other);
    return;
  }
  const int32_t m = directive.alt2 ? 26 : 16;
  const double ax = std::fabs(x);
  std::string t;
  switch (conv) {
    case 'e':
    case 'E': {
      uint32_t p = directive.has_prec ? std::min<uint32_t>(directive.prec, 1000) : 6;
      if (ax != 0) {
        DecodedDigits d = fp_decode(ax, static_cast<int32_t>(p) + 1, m);
        t = build_exp_mantissa(d, p, directive.alt, directive.alt2);
        append_exponent(t, conv, d.exp - 1);
      } else {
        t = "0";
        if (p > 0 || directive.alt || directive.alt2) {
          t.push_back('.');
          t.append(p, '0');
        }
        if (directive.alt2) ensure_decimal_strip_zeros(t);
        t.push_back(conv);
        t += "+00";
      }
      break;
    }
    case 'f': {
      uint32_t p = directive.has_prec ? std::min<uint32_t>(directive.prec, 1000) : 6;
      if (!directive.alt2) {
        t = format_fixed_from_digits(p, 16, ax);
        if (directive.alt && directive.has_prec && directive.prec == 0) t.push_back('.');
      } else {
        t = format_fixed_from_digits(p, 26, ax);
        if (directive.has_prec && directive.prec == 0) t += ".0";
        else ensure_decimal_strip_zeros(t);
      }
      if (directive.thousands) commas_before_point(t);
      // Under alt, a negative value that rounds to zeros alone loses its minus: -0.001 at two
      // places prints 0.00.
      if (x < 0 && directive.alt && !directive.plus && !directive.space &&
          t.find_first_not_of("0.,") == std::string::npos)
        prefix.clear();
      break;
    }
    default: {  // 'g', 'G'
      uint32_t p = directive.has_prec ? (directive.prec == 0 ? 1 : std::min<uint32_t>(directive.prec, 1000)) : 6;
      char letter = conv == 'g' ? 'e' : 'E';
      if (ax == 0) {
        t = "0";
        if (p != 1 || directive.alt || directive.alt2) {
          t.push_back('.');
          t.append(p - 1, '0');
        }
        if (!directive.alt) strip_trailing_zeros(t, directive.alt2);
      } else {
        DecodedDigits d = fp_decode(ax, static_cast<int32_t>(p), m);
        int32_t xe = d.exp - 1;
        // Judged after rounding: 999999.5 with p 6 carries to a single 1 with d.exp 7, so xe is 6
        // and the text is 1e+06.
        if (xe < -4 || xe > static_cast<int32_t>(p) - 1) {
          t = std::string(1, digit_at(d, 0));
          if (p - 1 > 0 || directive.alt || directive.alt2) {
            t.push_back('.');
            for (uint32_t i = 1; i <= p - 1; ++i) t.push_back(digit_at(d, i));
          }
          // Must run before the exponent goes on, or the zeros of e+10 would be stripped too.
          if (!directive.alt) strip_trailing_zeros(t, directive.alt2);
          append_exponent(t, letter, xe);
        } else {
          size_t next = 0;
          if (d.exp < 1) {
            t = "0";
          } else {
            for (int32_t i = 0; i < d.exp; ++i) t.push_back(digit_at(d, i));
            next = static_cast<size_t>(d.exp);
          }
          // p counts significant digits, so the integer part uses some up: 12.5 with p 6 has xe 1
          // and count 4, giving 12.5000 before stripping.
          int64_t count = xe < static_cast<int32_t>(p) - 1 ? static_cast<int64_t>(p) - 1 - xe : 0;
          if (count > 0 || directive.alt || directive.alt2) {
            t.push_back('.');
            int64_t written = 0;
            if (d.exp < 0) {
              int64_t z = std::min<int64_t>(count, -static_cast<int64_t>(d.exp));
              t.append(static_cast<size_t>(z), '0');
              written = z;
            }
            for (; written < count; ++written) t.push_back(digit_at(d, next++));
          }
          if (!directive.alt) strip_trailing_zeros(t, directive.alt2);
        }
      }
      if (directive.thousands) {
        if (t.find('.') != std::string::npos) commas_before_point(t);
        else if (t.find_first_of("eE") == std::string::npos) t = insert_commas(t);
      }
      break;
    }
  }
  apply_width(out, prefix, t, directive, PadKind::Real);
}

}  // namespace quarn_core::functions
