#pragma once
// The ways the layers above the engine write a 64-bit float, all with the
// fewest significant digits that read back to the same double:
//  - plain decimal (token descriptions, error texts, value text): never an
//    exponent, no fraction for whole numbers (5, 0.5, -0, inf, NaN);
//  - JSON numbers: plain between 1e-5 and 1e15 with a ".0" kept on whole
//    numbers, otherwise an exponent (1e-6, and 1e+16 or 1e16 as the caller's
//    form asks); non-finite is null;
//  - debug form: at least one fraction digit (1.0), an exponent below 1e-4
//    or from 1e16 on (1.5e-7, 1e16).
#include <string>
#include <string_view>

namespace orrindb_text {

// A decimal literal (JSON or CAL number syntax) read as the nearest double:
// past the float range it is an infinity with its sign, below it a
// subnormal or zero (std::from_chars reports both as out of range instead).
double read_decimal(std::string_view text);

std::string plain_decimal(double v);
void append_plain_decimal(std::string& out, double v);
// The same for a 32-bit float: the fewest digits that read back to the same
// float (0.1, 3 and 38 zeros for 3e38).
void append_plain_decimal_f32(std::string& out, float v);
// Whether a JSON number's exponent carries a sign when it is not negative.
enum class ExponentSign { Always, NegativeOnly };
void append_json_number(std::string& out, double v, ExponentSign sign = ExponentSign::Always);
std::string debug_number(double v);

}  // namespace orrindb_text
