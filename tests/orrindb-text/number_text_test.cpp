#include "orrindb-text/number_text.h"

#include <gtest/gtest.h>

#include <cmath>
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

TEST(NumberText, ReadsDecimalsBeyondTheFloatRange) {
  EXPECT_EQ(read_decimal("0.25"), 0.25);
  EXPECT_EQ(read_decimal("-1e400"), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(read_decimal("1e-400"), 0.0);
  EXPECT_EQ(read_decimal("4.9e-324"), std::numeric_limits<double>::denorm_min());
}

}  // namespace
}  // namespace orrindb_text
