#pragma once
// The settings of one printf directive and the padding shared by every
// conversion.
#include <cstdint>
#include <string>
#include <string_view>

namespace quarn_core::functions {

struct PrintfDirective {
  bool left = false;       // "-" or a negative "*" width
  bool plus = false;       // "+"
  bool space = false;      // " "
  bool alt = false;        // "#"
  bool alt2 = false;       // "!"
  bool zero = false;       // "0"
  bool thousands = false;  // ","
  bool has_width = false;
  uint32_t width = 0;
  bool has_prec = false;
  uint32_t prec = 0;
};

// Which padding rule a conversion follows.
enum class PadKind : uint8_t { Integer, Real, Other };

// Appends prefix and body padded to the directive's width; lengths count
// Unicode scalar values.
void apply_width(std::string& out, std::string_view prefix, std::string_view body,
                 const PrintfDirective& directive, PadKind kind);

// "1234567" -> "1,234,567".
std::string insert_commas(std::string_view digits);

}  // namespace quarn_core::functions
