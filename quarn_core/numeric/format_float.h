#pragma once
// The text of a REAL: 15 significant digits, positional for exponents from
// -4 to 14 and "d.ddde+XX" otherwise.
#include <cstdint>
#include <string>
#include <variant>

namespace quarn_core::numeric {

struct DecomposedFloat {
  std::string digits;  // first digit non-zero, no trailing zeros
  int32_t exponent;    // power of ten of the first digit
  bool negative;
};

// A special value (NaN "", "Inf", "-Inf", "0.0") comes back as its final text.
using Decomposed = std::variant<std::string, DecomposedFloat>;

Decomposed decompose_float(double x, int significant_digits);
std::string format_float(double x);
std::string format_float_scientific(double x, int significant_digits);

}  // namespace quarn_core::numeric
