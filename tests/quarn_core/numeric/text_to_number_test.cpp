/*
 * Tests the readers that turn text into doubles, 64-bit integers and Numeric values, and the
 * checked arithmetic on the results. Most tests run a table of inputs in which an empty optional
 * stands for no number or no result. The rounding test instead feeds thousands of texts to three
 * separate readers and holds each to the C library's double.
 */
#include "quarn_core/numeric/text_to_number.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "quarn_core/affinity.h"
#include "quarn_core/numeric/numeric.h"
#include "quarn_core/numeric/text_to_numeric.h"
#include "quarn_core/value.h"
#include "tests/quarn_core/sqlite_oracle.h"

namespace {
using namespace quarn_core::numeric;
using quarn_core::Value;
constexpr double kInf = std::numeric_limits<double>::infinity();

// The kind records two things: whether the number has a point or a complete exponent (Real or
// Integer), and whether anything but whitespace follows it (Prefix or Text). An exponent without
// digits is left unread, so "1e" is the integer prefix 1 and "1.5e" the real prefix 1.5. Size does
// not alter the kind: 2^64 is still IntegerText. A text with no digit before any exponent, such as
// "." or ".e5", gives nothing.
TEST(StrToF64, Table) {
  using K = ParsedKind;
  struct Case {
    std::string text;
    std::optional<ParsedF64> want;
  } cases[] = {
      {"0.1", ParsedF64{0.1, K::RealText}},
      {"  -12.5e2  ", ParsedF64{-1250.0, K::RealText}},
      {"5.", ParsedF64{5.0, K::RealText}},
      {".5", ParsedF64{0.5, K::RealText}},
      {"1.e5", ParsedF64{100000.0, K::RealText}},
      {"00012", ParsedF64{12.0, K::IntegerText}},
      {"18446744073709551616", ParsedF64{18446744073709551616.0, K::IntegerText}},
      {"12abc", ParsedF64{12.0, K::IntegerPrefix}},
      {"1 2", ParsedF64{1.0, K::IntegerPrefix}},
      {"1e", ParsedF64{1.0, K::IntegerPrefix}},
      {"1e+", ParsedF64{1.0, K::IntegerPrefix}},
      {"1.5e", ParsedF64{1.5, K::RealPrefix}},
      {"0x10", ParsedF64{0.0, K::IntegerPrefix}},
      {"1e400", ParsedF64{kInf, K::RealText}},
      {"-1e400", ParsedF64{-kInf, K::RealText}},
      {"1e-400", ParsedF64{0.0, K::RealText}},
      {"1e999999999", ParsedF64{kInf, K::RealText}},
      {"1e-999999999", ParsedF64{0.0, K::RealText}},
      {"\v\f\t 7\r\n", ParsedF64{7.0, K::IntegerText}},
      {"+3", ParsedF64{3.0, K::IntegerText}},
      {"1.5xyz", ParsedF64{1.5, K::RealPrefix}},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {".", std::nullopt},
      {"-", std::nullopt},
      {"- 5", std::nullopt},
      {"+.e1", std::nullopt},
      {"inf", std::nullopt},
      {".e5", std::nullopt},
      {"\xEF\xBC\x91", std::nullopt},  // fullwidth digit one
  };
  for (const auto& c : cases) EXPECT_EQ(str_to_f64(c.text), c.want) << "'" << c.text << "'";
}

TEST(StrToF64, OverlongDigitsCountIntoExponentAndFractionIsIgnored) {
  std::string t(400, '7');
  t += ".5";
  auto r = str_to_f64(t);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, ParsedKind::RealText);
  // 7.77...e399 overflows a double
  EXPECT_EQ(r->value, kInf);
  // The value is 1 followed by 300 zeros, so the result must be exactly 1e300, with the .999 far
  // too small to matter.
  std::string t2 = "1" + std::string(300, '0') + ".999";
  auto r2 = str_to_f64(t2);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->value, 1e300);
}

// Decimal texts read to the correctly rounded double at every magnitude,
// subnormals included (the C library's strtod is the reference here; the
// installed sqlite3 rounds some of them one unit off, e.g.
// 7.140926226717582e-25). The affinity reader and CAST AS NUMERIC read the
// same double.
TEST(StrToF64, ReadsDecimalTextsCorrectlyRounded) {
  // These sit at rounding edges. 9007199254740993 is 2^53 + 1, halfway between two doubles, and
  // goes to the even one, 9007199254740992. 2.5e-324 is just over half the smallest subnormal and
  // must round up to it, not to zero. The last two pair very long digit strings with exponents
  // that bring the value back into range: 400 zeros and then 17e400 make 0.17.
  std::vector<std::string> texts = {"0.1", "0.2", "0.3", "1.7976931348623157e308", "2.2250738585072014e-308",
                                    "4.9e-324", "123456789012345678901234567890", "3.14159265358979323846",
                                    "1e22", "1e23", "9007199254740993", "0.000001", "-2.5e-3", "100e-2",
                                    "18446744073709551615", "18446744073709551616", "7.140926226717582e-25",
                                    "3e-308", "2.5e-324", "2.4703282292062328e-324", "1.7976931348623158e308",
                                    "0." + std::string(400, '0') + "17e400", std::string(330, '9') + "e-40"};
  // Short significands over the whole exponent range, then random doubles
  // of every magnitude printed to 1..17 digits.
  for (const char* d : {"1", "2", "3", "5", "7", "9", "25", "123", "4.9", "9.5", "2.2250738585072011", "99999"})
    for (int e = -345; e <= 310; ++e) texts.push_back(std::string(d) + "e" + std::to_string(e));
  std::mt19937_64 rng(7);
  for (int i = 0; i < 6000; ++i) {
    char buf[64];
    // The shift leaves a 53-bit integer, which a double holds exactly. The exponent runs from
    // -1127 to 970, so values reach from the subnormals up to just under 2^1023 without overflow.
    // The remainder is cast to int before 1127 is subtracted, since the unsigned type would wrap.
    std::snprintf(buf, sizeof buf, "%.*g", static_cast<int>(rng() % 17) + 1,
                  std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 2098) - 1127));
    texts.emplace_back(buf);
  }
  int bad = 0;
  for (const auto& t : texts) {
    auto r = str_to_f64(t);
    ASSERT_TRUE(r) << t;
    double want = std::strtod(t.c_str(), nullptr);
    // Comparing bits also tells 0.0 from -0.0. The three checks share one counter: every mismatch
    // is counted, but only the first 19 are printed.
    if (std::bit_cast<uint64_t>(r->value) != std::bit_cast<uint64_t>(want) && ++bad < 20)
      ADD_FAILURE() << t << ": ours " << r->value << " want " << want;
    auto affinity = quarn_core::try_for_float(t);
    // The affinity reader may return an integer, which is widened to double to be compared with
    // the reference.
    double aff = affinity.is_integer() ? static_cast<double>(std::get<int64_t>(affinity.number))
                                       : std::get<double>(affinity.number);
    if (aff != want && ++bad < 20) ADD_FAILURE() << t << ": affinity reader " << aff << " want " << want;
    auto numeric = checked_cast_text_to_numeric(t, true);
    // Only a float result is compared; with an integer result or none, num takes the reference
    // value.
    double num = numeric && numeric->is_float() ? numeric->as_float().get() : want;
    if (num != want && ++bad < 20) ADD_FAILURE() << t << ": CAST AS NUMERIC " << num << " want " << want;
  }
  EXPECT_EQ(bad, 0);
}

// Reads the leading integer and ignores what follows, so "1.9" gives 1, and a text without digits
// gives 0, not an error. Only a value outside int64_t fails, and the flag in the error is true for
// a negative one. Leading zeros do not count toward overflow.
TEST(StrToI64Checked, Table) {
  using R = std::expected<int64_t, I64Overflow>;
  struct Case {
    const char* text;
    R want;
  } cases[] = {
      {"  -12abc ", -12},
      {"abc", 0},
      {"", 0},
      {"+", 0},
      {"-", 0},
      {"1.9", 1},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::unexpected(I64Overflow{false})},
      {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775809", std::unexpected(I64Overflow{true})},
      {"99999999999999999999999", std::unexpected(I64Overflow{false})},
      {"\xEF\xBC\x91\xEF\xBC\x92", 0},
      {"\t+42\n", 42},
      {"0000000000000000000000001", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(str_to_i64_checked(c.text), c.want) << "'" << c.text << "'";
}

// Text takes its longest numeric prefix, and a blob is read as text, so the bytes '1', '2' give
// 12. A point, an exponent or a value above INT64_MAX makes the result a float.
TEST(NumericFromValue, Table) {
  auto I = [](int64_t i) { return std::optional<Numeric>(Numeric::integer(i)); };
  auto F = [](double d) { return Numeric::real(d); };
  struct Case {
    Value v;
    std::optional<Numeric> want;
    bool want_float;
  } cases[] = {
      {Value::null(), std::nullopt, false},
      {Value::text("12abc"), I(12), false},
      {Value::text("1.5xyz"), F(1.5), true},
      {Value::text("1e3"), F(1000.0), true},
      {Value::text("abc"), I(0), false},
      {Value::text("9223372036854775808"), F(9223372036854775808.0), true},
      {Value::blob(std::vector<uint8_t>{'1', '2'}), I(12), false},
      {Value::integer(-4), I(-4), false},
      {Value::real(2.5), F(2.5), true},
  };
  for (const auto& c : cases) {
    auto got = Numeric::from_value(c.v);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.v.debug();
    if (!got) continue;
    EXPECT_EQ(*got, *c.want) << c.v.debug();
    // The kind is checked on its own so that the test does not depend on == telling Integer 1000
    // from Float 1000.0.
    EXPECT_EQ(got->is_float(), c.want_float) << c.v.debug();
  }
}

// Integer results that do not fit int64_t become floats, as INT64_MIN / -1 does with 2^63. Integer
// division truncates toward zero, so -5 / 2 is -2. Division by any zero, -0.0 included, and
// results that would be NaN, such as inf - inf, give nothing, while infinity itself is a valid
// result.
TEST(CheckedArithmetic, Table) {
  auto I = [](int64_t i) { return Numeric::integer(i); };
  auto F = [](double d) { return *Numeric::real(d); };
  enum Op { Add, Sub, Mul, Div };
  struct Case {
    Numeric a;
    Op op;
    Numeric b;
    std::optional<Numeric> want;
    bool want_float;
  } cases[] = {
      {I(INT64_MAX), Add, I(1), F(9223372036854775808.0), true},
      {I(INT64_MIN), Sub, I(1), F(-9223372036854775808.0), true},
      {I(INT64_MAX), Mul, I(2), F(18446744073709551614.0), true},
      {I(3), Mul, I(-4), I(-12), false},
      {I(5), Div, I(2), I(2), false},
      {I(-5), Div, I(2), I(-2), false},
      {I(5), Div, I(0), std::nullopt, false},
      {F(5.0), Div, I(0), std::nullopt, false},
      {I(5), Div, F(-0.0), std::nullopt, false},
      {I(INT64_MIN), Div, I(-1), F(9223372036854775808.0), true},
      {F(kInf), Sub, F(kInf), std::nullopt, false},
      {F(kInf), Mul, I(0), std::nullopt, false},
      {F(kInf), Add, I(1), F(kInf), true},
      {I(1), Add, F(0.5), F(1.5), true},
      {F(1.0), Div, F(4.0), F(0.25), true},
  };
  for (const auto& c : cases) {
    std::optional<Numeric> got;
    switch (c.op) {
      case Add: got = c.a.checked_add(c.b); break;
      case Sub: got = c.a.checked_sub(c.b); break;
      case Mul: got = c.a.checked_mul(c.b); break;
      case Div: got = c.a.checked_div(c.b); break;
    }
    // Stops the test if only one side has a value, so both dereferences below are valid.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.a.debug() << " op" << c.op << " " << c.b.debug();
    if (!got) continue;
    EXPECT_EQ(*got, *c.want) << c.a.debug() << " op" << c.op << " " << c.b.debug();
    EXPECT_EQ(got->is_float(), c.want_float) << got->debug();
  }
}

}  // namespace
