/*
 * Feeds flag strings and doubles through format_real and compares the exact text of the e, f and g
 * conversions. A small parser turns each flag string into a PrintfDirective, and fmt passes that
 * on with the conversion character and the value. The last test also calls fp_decode directly to
 * check the decimal exponent.
 */
#include "quarn_core/functions/printf_float.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace quarn_core::functions;

namespace {

// Parses the flags/width/precision of a directive such as "%-010.3" (the
// conversion character is passed separately).
PrintfDirective directive_of(const char* s) {
  PrintfDirective sp;
  for (; *s; ++s) {
    switch (*s) {
      case '-': sp.left = true; continue;
      // Plus and space cancel each other, so the later one wins.
      case '+': sp.plus = true; sp.space = false; continue;
      case ' ': sp.space = true; sp.plus = false; continue;
      case '#': sp.alt = true; continue;
      case '!': sp.alt2 = true; continue;
      // Zeros are flags only before the width: "010.3" sets zero and then reads width 10.
      case '0': sp.zero = true; continue;
      case ',': sp.thousands = true; continue;
      // This break leaves only the switch; the one after it ends the flag loop, which flags avoid
      // through continue.
      default: break;
    }
    break;
  }
  while (*s >= '0' && *s <= '9') { sp.has_width = true; sp.width = sp.width * 10 + (*s++ - '0'); }
  if (*s == '.') {
    ++s;
    // Set even for ".0", because an explicit zero differs from no precision: 5 prints as 5e+00
    // with it and with six decimals without.
    sp.has_prec = true;
    while (*s >= '0' && *s <= '9') sp.prec = sp.prec * 10 + (*s++ - '0');
  }
  return sp;
}

std::string fmt(const char* flags, char conv, double x) {
  std::string out;
  format_real(out, conv, x, directive_of(flags));
  return out;
}

}  // namespace

TEST(PrintfReal, Layouts) {
  const double inf = std::numeric_limits<double>::infinity();
  // Rounding can move the exponent: 9.9999999 with two decimals becomes 10.00 and prints as
  // 1.00e+01. Exact ties round away from zero, so 0.125 gives 0.13, but 2.675 is stored just below
  // the tie and gives 2.67.
  struct Case { const char* flags; char conv; double x; const char* want; } cases[] = {
      {"", 'e', 12345.678, "1.234568e+04"},
      {"", 'E', 0.000123, "1.230000E-04"},
      {".0", 'e', 5, "5e+00"},
      {"#.0", 'e', 5, "5.e+00"},
      {"", 'e', 0, "0.000000e+00"},
      {"!", 'e', 1.5, "1.5e+00"},
      {"!", 'e', 0, "0.0e+00"},
      {"", 'e', 1e300, "1.000000e+300"},
      {".2", 'e', 9.9999999, "1.00e+01"},
      {"", 'e', 1e-310, "1.000000e-310"},
      {"", 'f', 3.14159, "3.141590"},
      {".2", 'f', 2.675, "2.67"},
      {".0", 'f', 2.5, "3"},
      {".0", 'f', 0.5, "1"},
      {".2", 'f', 0.125, "0.13"},
      {"#.0", 'f', 2, "2."},
      {"!.0", 'f', 2, "2.0"},
      {"!", 'f', 2.5, "2.5"},
      {".20", 'f', 0.1, "0.10000000000000000000"},
      {".3", 'f', 0.0004, "0.000"},
      {".2", 'f', 0.006, "0.01"},
      {",.2", 'f', 1234567.891, "1,234,567.89"},
      {"+.1", 'f', 2, "+2.0"},
      {" .1", 'f', 2, " 2.0"},
      {".1", 'f', -0.01, "-0.0"},
      {"#.1", 'f', -0.01, "0.0"},
      {"", 'f', 1e20, "100000000000000000000.000000"},
      {"", 'g', 100000, "100000"},
      {"", 'g', 1000000, "1e+06"},
      {"", 'g', 0.0001, "0.0001"},
      {"", 'g', 0.00001, "1e-05"},
      {"", 'G', 0.00001, "1E-05"},
      {"", 'g', 0, "0"},
      {"!", 'g', 0, "0.0"},
      {"#", 'g', 0, "0.00000"},
      {"#", 'g', 1, "1.00000"},
      {"!", 'g', 1, "1.0"},
      {".0", 'g', 123, "1e+02"},
      {",", 'g', 1234567, "1.23457e+06"},
      {",.10", 'g', 1234567, "1,234,567"},
      {"", 'g', 3.5, "3.5"},
      {"", 'g', -2.5e-7, "-2.5e-07"},
      {"", 'f', inf, "Inf"},
      {"+", 'f', inf, "+Inf"},
      {"", 'f', -inf, "-Inf"},
      {"0", 'e', inf, "9.000000e+999"},
      {"0", 'g', inf, "9e+999"},
      {"", 'f', std::nan(""), "NaN"},
      {"05", 'f', std::nan(""), " null"},
      {"010.3", 'f', -3.5, "-00003.500"},
      {"-010.3", 'f', 3.5, "3.500     "},
      {"10.3", 'e', 3.5, " 3.500e+00"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fmt(c.flags, c.conv, c.x), c.want) << "%" << c.flags << c.conv << " of " << c.x;
  // With the zero flag, infinity is written as a 9 followed by 999 zeros, far past the width of 8,
  // so no padding is added.
  std::string huge = fmt("08.2", 'f', -inf);
  EXPECT_EQ(huge, "-9" + std::string(999, '0') + ".00");
}

TEST(PrintfReal, DigitGenerationStaysWithin19Digits) {
  // Beyond the 19th significant digit every layout prints zeros.
  EXPECT_EQ(fmt("!.25", 'e', 1.0 / 3), "3.333333333333333148e-01");
  // Without "!" the digits stop after the 16th and zeros fill the rest.
  EXPECT_EQ(fmt(".25", 'e', 1.0 / 3), "3.3333333333333330000000000e-01");
  // exp is the position of the decimal point: the largest double, about 1.8e308, has 309 digits
  // before it.
  DecodedDigits d = fp_decode(std::numeric_limits<double>::max(), 17, 26);
  EXPECT_EQ(d.exp, 309);
}
