/*
 * Writes floating-point numbers as text and reads decimals back. Each writer deals with non-finite
 * values apart, lets shortest() reduce a number to digits and a decimal point, and prints these
 * positionally or with an exponent. The writers differ in where they switch layout, whether whole
 * numbers keep ".0", and what stands for NaN and infinity.
 */
#include "orrindb-text/number_text.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>

namespace orrindb_text {
namespace {

// value = 0.d1d2d3... x 10^point, digits without leading or trailing zeros
// (a zero is the single digit "0" with point 1).
struct Digits {
  char buf[32];
  int len = 0;
  int point = 0;
  bool negative = false;
};

// Expects a finite value. 1234.5 prints as "1.2345e+03", which gives the digits 12345, exponent 3
// and point 4.
template <class F>
Digits shortest(F v) {
  Digits d;
  d.negative = std::signbit(v);
  char tmp[64];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, std::fabs(v), std::chars_format::scientific);
  const char* p = tmp;
  const char* end = r.ptr;
  while (p < end && *p != 'e') {
    if (*p != '.') d.buf[d.len++] = *p;
    ++p;
  }
  int exp = 0;
  // from_chars takes a minus sign but no plus, so a plus is skipped first.
  if (p < end) std::from_chars(p + 1 + (p[1] == '+'), end, exp);
  while (d.len > 1 && d.buf[d.len - 1] == '0') --d.len;
  d.point = exp + 1;
  return d;
}

void append_positional(std::string& out, const Digits& d, bool keep_fraction) {
  if (d.negative) out.push_back('-');
  // No digit stands before the point: 0.05 has digit 5 and point -1, so one zero follows "0.".
  if (d.point <= 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-d.point), '0');
    out.append(d.buf, d.len);
    return;
  }
  // A whole number: 1500 has digits 15 and point 4, so two zeros are added.
  if (d.point >= d.len) {
    out.append(d.buf, d.len);
    out.append(static_cast<size_t>(d.point - d.len), '0');
    if (keep_fraction) out.append(".0");
    return;
  }
  out.append(d.buf, d.point);
  out.push_back('.');
  out.append(d.buf + d.point, d.len - d.point);
}

void append_exponent(std::string& out, const Digits& d, bool signed_exponent) {
  if (d.negative) out.push_back('-');
  out.push_back(d.buf[0]);
  if (d.len > 1) {
    out.push_back('.');
    out.append(d.buf + 1, d.len - 1);
  }
  out.push_back('e');
  // The exponent form has one digit before its point, the stored form none, hence one less.
  const int exp = d.point - 1;
  if (exp >= 0 && signed_exponent) out.push_back('+');
  char tmp[16];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, exp);
  out.append(tmp, r.ptr);
}

bool append_non_finite(std::string& out, double v) {
  if (std::isnan(v)) {
    out.append("NaN");
    return true;
  }
  if (std::isinf(v)) {
    out.append(v < 0 ? "-inf" : "inf");
    return true;
  }
  return false;
}

}  // namespace

// Text that from_chars refuses, out-of-range values included, goes to strtod, which gives infinity
// for an overflow and 0 for text that is no number. Characters after the number are ignored.
double read_decimal(std::string_view text) {
  double v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec == std::errc()) return v;
  // Created once and kept; the C locale makes "." the decimal point whatever the process has set.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  const std::string copy(text);
  return c_locale ? strtod_l(copy.c_str(), nullptr, c_locale) : std::strtod(copy.c_str(), nullptr);
}

// Never uses an exponent, so 1e20 comes out as 21 digits, and 1.0 as "1".
void append_plain_decimal(std::string& out, double v) {
  if (append_non_finite(out, v)) return;
  append_positional(out, shortest(v), false);
}

void append_plain_decimal_f32(std::string& out, float v) {
  // The float's own shortest digits: widened to double first, 0.1f would
  // come out as 0.100000001490116.
  if (append_non_finite(out, static_cast<double>(v))) return;
  append_positional(out, shortest(v), false);
}

std::string plain_decimal(double v) {
  std::string out;
  append_plain_decimal(out, v);
  return out;
}

void append_json_number(std::string& out, double v, ExponentSign sign) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  const Digits d = shortest(v);
  const int exp = v == 0 ? 0 : d.point - 1;
  // So 1e15 is written out in full with ".0" and 1e-5 as 0.00001, while 1e16 and 1e-6 take an
  // exponent.
  if (exp >= -5 && exp <= 15) {
    append_positional(out, d, true);
  } else {
    append_exponent(out, d, sign == ExponentSign::Always);
  }
}

std::string debug_number(double v) {
  std::string out;
  if (append_non_finite(out, v)) return out;
  const double a = std::fabs(v);
  const Digits d = shortest(v);
  // The lower bound differs from append_json_number: 0.0001 stays positional, but 0.00001 becomes
  // 1e-5. Zero is excluded so that it prints as 0.0.
  if (a >= 1e16 || (a != 0 && a < 1e-4)) {
    append_exponent(out, d, false);
  } else {
    append_positional(out, d, true);
  }
  return out;
}

}  // namespace orrindb_text
