/*
 * Checks the texts written for doubles and floats, and the reading of decimal text. One table
 * holds the different forms of the same double side by side; floats are also written and read back
 * over many bit patterns.
 */
#include "orrindb-text/number_text.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace orrindb_text {
namespace {

std::string json_number(double v, ExponentSign sign) {
  std::string out;
  append_json_number(out, v, sign);
  return out;
}

TEST(NumberText, TheFormsOfOneDouble) {
  struct Case {
    double v;
    std::string_view plain, json_signed, json_unsigned, debug;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // JSON has no infinity or NaN and gets null. The exponent starts at 1e16 in the JSON and debug
  // forms; for small values 1e-5 is still written out in JSON but not in the debug form. The plain
  // form never uses one.
  const Case cases[] = {
      {5, "5", "5.0", "5.0", "5.0"},
      {0.5, "0.5", "0.5", "0.5", "0.5"},
      {-0.0, "-0", "-0.0", "-0.0", "-0.0"},
      {1e15, "1000000000000000", "1000000000000000.0", "1000000000000000.0", "1000000000000000.0"},
      {1e16, "10000000000000000", "1e+16", "1e16", "1e16"},
      {1.5e-7, "0.00000015", "1.5e-7", "1.5e-7", "1.5e-7"},
      {1e-5, "0.00001", "0.00001", "0.00001", "1e-5"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004", "0.30000000000000004", "0.30000000000000004"},
      {inf, "inf", "null", "null", "inf"},
      {-inf, "-inf", "null", "null", "-inf"},
      {std::nan(""), "NaN", "null", "null", "NaN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plain_decimal(c.v), c.plain);
    EXPECT_EQ(json_number(c.v, ExponentSign::Always), c.json_signed);
    EXPECT_EQ(json_number(c.v, ExponentSign::NegativeOnly), c.json_unsigned);
    EXPECT_EQ(debug_number(c.v), c.debug);
  }
}

std::string f32(float v) {
  std::string out;
  append_plain_decimal_f32(out, v);
  return out;
}

TEST(NumberText, PlainFloat32TakesTheFloatsOwnShortestDigits) {
  EXPECT_EQ(f32(1.0f), "1");
  EXPECT_EQ(f32(-2.0f), "-2");
  EXPECT_EQ(f32(0.1f), "0.1");  // not the double 0.100000001490116
  EXPECT_EQ(f32(1e-7f), "0.0000001");
  EXPECT_EQ(f32(3e38f), "3" + std::string(38, '0'));
  // Eight significant digits and 31 zeros make the 39 digits of 3.4028235e38.
  EXPECT_EQ(f32(std::numeric_limits<float>::max()), "34028235" + std::string(31, '0'));
  EXPECT_EQ(f32(std::numeric_limits<float>::denorm_min()), "0." + std::string(44, '0') + "1");
  EXPECT_EQ(f32(-0.0f), "-0");
  EXPECT_EQ(f32(std::numeric_limits<float>::infinity()), "inf");
  // Every text reads back to the float it came from.
  uint32_t bits = 0x12345678;
  for (int i = 0; i < 20000; ++i) {
    // Unsigned arithmetic wraps, and the fixed start value gives the same patterns in every run.
    bits = bits * 1664525u + 1013904223u;
    float v;
    std::memcpy(&v, &bits, sizeof v);
    // Infinities and NaNs have no digits to read back.
    if (!std::isfinite(v)) continue;
    const std::string text = f32(v);
    ASSERT_EQ(text.find('e'), std::string::npos) << text;
    float back = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_TRUE(r.ec == std::errc() && r.ptr == text.data() + text.size()) << text;
    // Comparing bytes tells -0 from 0, which == would not.
    ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << text;
  }
}

TEST(NumberText, ReadsDecimalsBeyondTheFloatRange) {
  EXPECT_EQ(read_decimal("0.25"), 0.25);
  // Values out of range become infinity or zero, not an error.
  EXPECT_EQ(read_decimal("-1e400"), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(read_decimal("1e-400"), 0.0);
  EXPECT_EQ(read_decimal("4.9e-324"), std::numeric_limits<double>::denorm_min());
}

}  // namespace
}  // namespace orrindb_text
