#pragma once
// The exact decimal behind the NUMERIC custom type and its blob form:
// version byte 1, sign byte, little-endian i64 scale, u32 limb count, then
// the magnitude as little-endian u32 limbs, least significant first.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/multiprecision/cpp_int.hpp>

#include "quarn_core/result.h"

namespace quarn_core::numeric::decimal {

// unscaled × 10^(−scale)
struct BigDecimal {
  boost::multiprecision::cpp_int unscaled;
  int64_t scale = 0;

  // Decimal text: optional sign, digits with an optional point, optional
  // exponent ("-12.50", "1e3", ".5"). Nothing for anything else.
  static std::optional<BigDecimal> parse(std::string_view text);
  friend bool operator==(const BigDecimal&, const BigDecimal&) = default;
};

std::vector<uint8_t> bigdecimal_to_blob(const BigDecimal& d);
Result<BigDecimal> blob_to_bigdecimal(std::span<const uint8_t> blob);
// The value brought to `scale` (extra digits truncated) after checking the
// precision and scale and that the value fits.
Result<BigDecimal> validate_precision_scale(const BigDecimal& d, int64_t precision, int64_t scale);
std::string format_numeric(const BigDecimal& d);

}  // namespace quarn_core::numeric::decimal
