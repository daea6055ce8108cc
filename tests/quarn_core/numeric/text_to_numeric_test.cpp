/*
 * Runs the text-to-numeric cast over one table, in strict and non-strict mode, and compares debug
 * strings so that the integer or float kind is checked along with the value.
 */
#include "quarn_core/numeric/text_to_numeric.h"

#include <gtest/gtest.h>

namespace {
using quarn_core::numeric::checked_cast_text_to_numeric;

// Strict mode refuses trailing text, while non-strict mode keeps the longest numeric prefix:
// "1.5e2.5" reads 1.5e2 and gives 150. A whole-valued real becomes an Integer when it is small
// enough: 2251799813685247.0 does, 3000000000000000.0 stays a Float. Integer text too large for 64
// bits becomes a Float. A lone "." casts to 0, yet ".e5" fails even when not strict.
TEST(CheckedCastTextToNumeric, Table) {
  struct Case {
    const char* text;
    bool strict;
    std::optional<std::string> want;  // debug form; nothing for a failure
  } cases[] = {
      {"42", true, "Numeric(Integer(42))"},
      {"\xE3\x80\x80 -7\xC2\xA0", true, "Numeric(Integer(-7))"},  // ideographic and no-break spaces
      {"3.0", true, "Numeric(Integer(3))"},
      {"1e3", true, "Numeric(Integer(1000))"},
      {"2.5", true, "Numeric(Float(NonNan(2.5)))"},
      {"2.5abc", false, "Numeric(Float(NonNan(2.5)))"},
      {"2.5abc", true, std::nullopt},
      {"1e", false, "Numeric(Integer(1))"},
      {"1e+", false, "Numeric(Integer(1))"},
      {"5.e", false, "Numeric(Integer(5))"},
      {"1.5e2.5", false, "Numeric(Integer(150))"},
      {"-0.0", true, "Numeric(Integer(0))"},
      {"3000000000000000.0", true, "Numeric(Float(NonNan(3000000000000000.0)))"},
      {"2251799813685247.0", true, "Numeric(Integer(2251799813685247))"},
      {"-2251799813685248", true, "Numeric(Integer(-2251799813685248))"},
      {"99999999999999999999", true, "Numeric(Float(NonNan(1e20)))"},
      {"123456789012345678901", true, "Numeric(Float(NonNan(1.2345678901234568e20)))"},
      {"18446744073709551616", true, "Numeric(Float(NonNan(1.8446744073709552e19)))"},
      {"-18446744073709551616", true, "Numeric(Float(NonNan(-1.8446744073709552e19)))"},
      {"3e-308", true, "Numeric(Float(NonNan(3e-308)))"},
      {"2.5e-324", true, "Numeric(Float(NonNan(5e-324)))"},
      {"1e400", true, "Numeric(Float(NonNan(inf)))"},
      {".", true, "Numeric(Integer(0))"},
      {"e5", false, std::nullopt},
      {".e5", false, std::nullopt},
      {"", false, std::nullopt},
      {"-", false, std::nullopt},
      {"abc", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = checked_cast_text_to_numeric(c.text, c.strict);
    ASSERT_EQ(r.has_value(), c.want.has_value()) << "'" << c.text << "'";
    if (r) {
      // debug() gives only the inner form, such as Integer(42), so the outer wrapper is added to
      // match the table.
      EXPECT_EQ("Numeric(" + r->debug() + ")", *c.want) << "'" << c.text << "'";
    }
  }
}

}  // namespace
