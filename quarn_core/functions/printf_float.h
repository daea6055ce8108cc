#pragma once
// The real-number conversions of printf ("e", "E", "f", "g", "G"): decimal
// digit generation in double-double arithmetic and the three layouts.
#include <cstdint>
#include <string>
#include <vector>

#include "quarn_core/functions/printf_directive.h"

namespace quarn_core::functions {

// value = 0.d1d2d3... x 10^exp
struct DecodedDigits {
  std::vector<uint8_t> digits;
  int32_t exp = 0;
};

// x positive or +infinity. n >= 1: n significant digits; n <= 0: -n digits
// after the point. m: the maximum number of significant digits.
DecodedDigits fp_decode(double x, int32_t n, int32_t m);

std::string build_exp_mantissa(const DecodedDigits& d, uint32_t precision, bool alt, bool alt2);
void strip_trailing_zeros(std::string& text, bool keep_point);
void ensure_decimal_strip_zeros(std::string& text);
std::string format_fixed_from_digits(uint32_t p, int32_t m, double x);

// Formats x by the conversion character conv and appends it, padded.
void format_real(std::string& out, char conv, double x, const PrintfDirective& directive);

}  // namespace quarn_core::functions
