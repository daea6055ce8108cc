#pragma once
// The standard decimal number syntax (optional sign, digits with an
// optional point, optional exponent, or inf/infinity/nan) read as a double
// or as a correctly rounded single-precision float.
#include <optional>
#include <string_view>

namespace quarn_core::time {

std::optional<double> parse_decimal_float(std::string_view s);
std::optional<float> parse_decimal_float32(std::string_view s);

}  // namespace quarn_core::time
