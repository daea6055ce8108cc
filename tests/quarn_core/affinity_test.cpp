/*
 * Checks how declared type names become affinities, how text is read as a number, and how values
 * change under an affinity or a CAST. The tests are tables of inputs and expected results, each
 * run through one function of the library. Values are compared through their debug() text, so a
 * row tells integer 12 from real 12.0 only as far as that text does. The last test runs the same
 * casts through the sqlite3 command and compares type and text line by line, which needs both
 * sides to walk inputs and types in the same order.
 */
#include "quarn_core/affinity.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "quarn_core/numeric/format_float.h"
#include "tests/quarn_core/sqlite_oracle.h"

namespace {
using namespace quarn_core;
// Expected result where text such as 1e99999 or 1e400 is too large for a double: reading it gives
// infinity, not a failure.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Matching is by substring and ignores case, so POINT is Integer because it contains INT. CHARINT
// holds both CHAR and INT and gives Integer, which shows that INT is tried before CHAR. An empty
// name gives Blob, while a name that no rule matches, such as STRING or DATE, gives Numeric.
TEST(Affinity, FromTypeName) {
  struct Case {
    const char* name;
    Affinity want;
  } cases[] = {
      {"INTEGER", Affinity::Integer}, {"BIGINT", Affinity::Integer}, {"int8", Affinity::Integer},
      {"POINT", Affinity::Integer}, {"CHARINT", Affinity::Integer}, {"VARCHAR(10)", Affinity::Text},
      {"NCHAR", Affinity::Text}, {"clob", Affinity::Text}, {"BLOB", Affinity::Blob}, {"", Affinity::Blob},
      {"DOUBLE PRECISION", Affinity::Real}, {"FLOAT", Affinity::Real}, {"real", Affinity::Real},
      {"NUMERIC", Affinity::Numeric}, {"DECIMAL(10,2)", Affinity::Numeric}, {"BOOLEAN", Affinity::Numeric},
      {"DATE", Affinity::Numeric}, {"STRING", Affinity::Numeric}, {"numeric", Affinity::Numeric},
      // The first rule that matches decides, wherever in the name its word is.
      {"REAL BLOB TEXT", Affinity::Text}, {"FLOAT BLOB", Affinity::Blob}, {"dOuBlE", Affinity::Real},
      {"TEXT POINT", Affinity::Integer}, {"BLO B", Affinity::Numeric}, {"CHA", Affinity::Numeric},
  };
  for (const auto& c : cases) EXPECT_EQ(affinity(c.name), c.want) << c.name;
  // Both the letter and the canonical name of an affinity must lead back to the same affinity, so
  // a change to one mapping has to be matched in its inverse.
  for (Affinity a : {Affinity::Blob, Affinity::Text, Affinity::Numeric, Affinity::Integer, Affinity::Real}) {
    EXPECT_EQ(affinity_from_letter(affinity_letter(a)), a);
    EXPECT_EQ(affinity(affinity_canonical_name(a)), a);
  }
  EXPECT_EQ(affinity_letter(Affinity::Real), 'E');
  // A letter that stands for no affinity is read as Blob instead of being refused.
  EXPECT_EQ(affinity_from_letter('Z'), Affinity::Blob);
}

// The kind describes how the text is written, not the type of the number: 18446744073709551616 is
// a WholeInteger whose value is a double, because it does not fit in 64 bits. Some prefixes differ
// in ways that look accidental but are pinned here: 12abc gives integer 12 while 0abc gives real
// 0.0, and 5e gives real 5.0 while 5e+ and 5ex give integer 5.
TEST(TryForFloat, Table) {
  using K = TextNumberKind;
  struct Case {
    const char* text;
    TextNumber want;
  } cases[] = {
      {" 12 ", {K::WholeInteger, int64_t{12}}},
      {"12abc", {K::NumberPrefix, int64_t{12}}},
      {"0abc", {K::NumberPrefix, 0.0}},
      {"0", {K::WholeInteger, int64_t{0}}},
      {".5", {K::WholeReal, 0.5}},
      {"5.", {K::WholeReal, 5.0}},
      {"-2.50", {K::WholeReal, -2.5}},
      {"5e", {K::NumberPrefix, 5.0}},
      {"5e+", {K::NumberPrefix, int64_t{5}}},
      {"5ex", {K::NumberPrefix, int64_t{5}}},
      {"1e3", {K::WholeReal, 1000.0}},
      {"1e99999", {K::WholeReal, kInf}},
      {"-9223372036854775808", {K::WholeInteger, -9223372036854775808.0}},
      {"9223372036854775807", {K::WholeInteger, int64_t{9223372036854775807}}},
      {"18446744073709551616", {K::WholeInteger, 18446744073709551616.0}},
      {"3e-308x", {K::NumberPrefix, 3e-308}},
      {"2.5e-324", {K::WholeReal, 5e-324}},
      {"-1e-400", {K::WholeReal, -0.0}},
      {"\t-7\r\n", {K::WholeInteger, int64_t{-7}}},
  };
  for (const auto& c : cases) EXPECT_EQ(try_for_float(c.text), c.want) << "'" << c.text << "'";
  // Texts with no leading number at all. Tab, carriage return, newline and space are skipped
  // before a number, but a vertical tab is not, so "\v5" has none. A lone sign or point needs a
  // digit, and multi-byte characters do not count as digits.
  for (const char* none : {"", "   ", "-", ".", ".e5", "\v5", "abc", "+-1", "\xEF\xBC\x91"}) {
    EXPECT_EQ(try_for_float(none).kind, K::NoNumber) << "'" << none << "'";
  }
}

// The two conversions part ways for Real affinity. Text "10" is stored as real 10.0 but compared
// as integer 10, and integer 3 is stored as 3.0 but left alone for a comparison.
TEST(Affinity, ConvertAndConvertForCompare) {
  struct Case {
    Affinity a;
    Value in;
    // An empty optional means that the affinity leaves the value as it is, for example text "12x"
    // under Integer, which is a number only in its first part.
    std::optional<Value> convert, for_compare;
  } cases[] = {
      {Affinity::Integer, Value::text("1.0"), Value::real(1.0), Value::real(1.0)},
      {Affinity::Integer, Value::text("12"), Value::integer(12), Value::integer(12)},
      {Affinity::Integer, Value::text("12x"), std::nullopt, std::nullopt},
      {Affinity::Text, Value::real(2.5), Value::text("2.5"), Value::text("2.5")},
      {Affinity::Text, Value::integer(-3), Value::text("-3"), Value::text("-3")},
      {Affinity::Text, Value::blob(Value::Blob{1}), std::nullopt, std::nullopt},
      {Affinity::Real, Value::text("10"), Value::real(10.0), Value::integer(10)},
      {Affinity::Real, Value::integer(3), Value::real(3.0), std::nullopt},
      {Affinity::Real, Value::text(" 1e2 "), Value::real(100.0), Value::real(100.0)},
      {Affinity::Numeric, Value::real(1.5), std::nullopt, std::nullopt},
      {Affinity::Numeric, Value::text("abc"), std::nullopt, std::nullopt},
      {Affinity::Blob, Value::text("12"), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = convert(c.a, c.in.as_ref());
    auto got2 = convert_for_compare(c.a, c.in.as_ref());
    // These two checks must stop the test on a mismatch: below, a result that is present leads
    // straight to dereferencing the expected optional.
    ASSERT_EQ(got.has_value(), c.convert.has_value()) << debug(c.a) << " " << c.in.debug();
    ASSERT_EQ(got2.has_value(), c.for_compare.has_value()) << debug(c.a) << " " << c.in.debug();
    if (got) {
      EXPECT_EQ(got->debug(), c.convert->debug());
    }
    if (got2) {
      EXPECT_EQ(got2->debug(), c.for_compare->debug());
    }
  }
}

// INTEGER reads only the leading digits of text, so "1e5" gives 1, clamps what is out of range to
// the 64-bit limits and cuts reals toward zero, -2.7 to -2. NUMERIC turns text "3.0" into integer
// 3 but keeps the real value 1.0 and the text "3000000000000000.0" as reals. Blobs are read as
// text first, and NULL stays NULL under each type tried.
TEST(ExecCast, Table) {
  // A named byte, because the span in the table needs an address to point at. The byte is not
  // valid UTF-8, so the cast to TEXT yields the replacement character U+FFFD.
  const uint8_t ff = 0xFF;
  struct Case {
    Value in;
    const char* type;
    Value want;
  } cases[] = {
      {Value::text("12abc"), "INTEGER", Value::integer(12)},
      {Value::text("  -7  "), "INTEGER", Value::integer(-7)},
      {Value::text("1e5"), "INTEGER", Value::integer(1)},
      {Value::text("1.9"), "INTEGER", Value::integer(1)},
      {Value::text("abc"), "INTEGER", Value::integer(0)},
      {Value::text("-"), "INTEGER", Value::integer(0)},
      {Value::text("99999999999999999999"), "INTEGER", Value::integer(INT64_MAX)},
      {Value::text("-99999999999999999999"), "INTEGER", Value::integer(INT64_MIN)},
      {Value::real(1e30), "INTEGER", Value::integer(INT64_MAX)},
      {Value::real(-1e30), "INTEGER", Value::integer(INT64_MIN)},
      {Value::real(-2.7), "INTEGER", Value::integer(-2)},
      {Value::blob(Value::Blob{'4', '2'}), "INT", Value::integer(42)},
      {Value::blob(Value::Blob{0x41}), "TEXT", Value::text("A")},
      {Value::blob(std::span<const uint8_t>(&ff, 1)), "TEXT", Value::text("\xEF\xBF\xBD")},
      {Value::real(1.0), "TEXT", Value::text("1.0")},
      {Value::real(1e20), "TEXT", Value::text("1.0e+20")},
      {Value::integer(12), "BLOB", Value::blob(Value::Blob{'1', '2'})},
      {Value::null(), "BLOB", Value::null()},
      {Value::null(), "INTEGER", Value::null()},
      {Value::text("abc"), "REAL", Value::real(0.0)},
      {Value::text("1.5e3xyz"), "REAL", Value::real(1500.0)},
      {Value::text("1e400"), "REAL", Value::real(kInf)},
      {Value::integer(3), "REAL", Value::real(3.0)},
      {Value::real(1.0), "NUMERIC", Value::real(1.0)},
      {Value::text("abc"), "NUMERIC", Value::integer(0)},
      {Value::text("3.0"), "NUMERIC", Value::integer(3)},
      {Value::text("1e3"), "NUMERIC", Value::integer(1000)},
      {Value::text("2.5abc"), "NUMERIC", Value::real(2.5)},
      {Value::text("3000000000000000.0"), "NUMERIC", Value::real(3000000000000000.0)},
      {Value::text("  12  "), "NUMERIC", Value::integer(12)},
      {Value::text("99999999999999999999"), "NUMERIC", Value::real(1e20)},
      {Value::text("18446744073709551616"), "NUMERIC", Value::real(18446744073709551616.0)},
      {Value::text("18446744073709551616"), "REAL", Value::real(18446744073709551616.0)},
      {Value::text("18446744073709551616.0"), "NUMERIC", Value::real(18446744073709551616.0)},
      {Value::text("3e-308"), "REAL", Value::real(3e-308)},
      {Value::text("2.5e-324"), "REAL", Value::real(5e-324)},
      {Value::text("2.5e-324"), "NUMERIC", Value::real(5e-324)},
      {Value::text("12", TextSubtype::Json), "DECIMAL(4,1)", Value::integer(12)},
  };
  for (const auto& c : cases) {
    Value got = c.in.exec_cast(c.type);
    EXPECT_EQ(got.debug(), c.want.debug()) << c.in.debug() << " AS " << c.type;
  }
  // Casting to TEXT drops the JSON subtype even though the characters stay the same, so the result
  // is no longer treated as JSON by its subtype.
  Value json = Value::text("[1]", TextSubtype::Json).exec_cast("TEXT");
  EXPECT_EQ(json.as_text().subtype, TextSubtype::Text);
  EXPECT_EQ(json.as_text().as_str(), "[1]");
}

// CAST to INTEGER, REAL, TEXT and BLOB agrees with sqlite3 on a grid of
// inputs (typeof and the value's text).
TEST(ExecCast, MatchesSqlite3) {
  if (!quarn_test::have_sqlite3()) GTEST_SKIP() << "sqlite3 not installed";
  // Each pair holds an SQL literal and the same value built directly. The two halves must be kept
  // equal by hand, or the comparison is between different inputs.
  std::vector<std::pair<std::string, Value>> inputs = {
      {"'12abc'", Value::text("12abc")},   {"'  -7  '", Value::text("  -7  ")}, {"'1e5'", Value::text("1e5")},
      {"' 1.5e3xyz'", Value::text(" 1.5e3xyz")}, {"'abc'", Value::text("abc")}, {"''", Value::text("")},
      {"'-'", Value::text("-")}, {"'+12'", Value::text("+12")}, {"'0x1F'", Value::text("0x1F")},
      {"'9223372036854775808'", Value::text("9223372036854775808")}, {"'.5'", Value::text(".5")},
      {"'1e400'", Value::text("1e400")}, {"2.75", Value::real(2.75)}, {"-2.75", Value::real(-2.75)},
      {"1e30", Value::real(1e30)}, {"12", Value::integer(12)}, {"-9223372036854775808", Value::integer(INT64_MIN)},
      {"x'3132'", Value::blob(Value::Blob{'1', '2'})}, {"x'41C3A9'", Value::blob(Value::Blob{0x41, 0xC3, 0xA9})},
      {"0.1", Value::real(0.1)}, {"1e15", Value::real(1e15)}, {"123456789.125", Value::real(123456789.125)},
  };
  const char* types[] = {"INTEGER", "REAL", "TEXT", "BLOB"};
  std::string sql;
  for (const auto& in : inputs) {
    for (const char* t : types) {
      // Builds one SELECT per input and type that prints the type, a bar and the value, for
      // example integer|2 for CAST(2.75 AS INTEGER). Blobs are printed as hex, since their bytes
      // need not be printable text.
      sql += "SELECT typeof(CAST(" + in.first + " AS " + t + ")) || '|' || CASE typeof(CAST(" + in.first +
             " AS " + t + ")) WHEN 'blob' THEN hex(CAST(" + in.first + " AS " + t + ")) ELSE CAST(CAST(" +
             in.first + " AS " + t + ") AS TEXT) END;\n";
    }
  }
  auto lines = quarn_test::sqlite3_lines(sql);
  // One output line per statement is assumed from here on. The 4 is the number of entries in types
  // and has to change with it; a wrong count stops the test before lines is indexed.
  ASSERT_EQ(lines.size(), inputs.size() * 4);
  size_t k = 0;
  for (const auto& in : inputs) {
    for (const char* t : types) {
      Value v = in.second.exec_cast(t);
      // The names are spelled as typeof() returns them, since they become part of the compared
      // line.
      std::string type = v.is_null() ? "null" : v.is_integer() ? "integer" : v.is_float() ? "real"
                                                : v.is_text()   ? "text"
                                                                : "blob";
      std::string text;
      if (v.is_blob()) {
        static const char* hex = "0123456789ABCDEF";
        for (uint8_t b : v.as_blob()) {
          // High half of the byte first, in capitals, as hex() prints it: 0xC3 becomes C3.
          text += hex[b >> 4];
          text += hex[b & 15];
        }
      } else {
        text = v.to_string();
      }
      EXPECT_EQ(type + "|" + text, lines[k]) << "CAST(" << in.first << " AS " << t << ")";
      ++k;
    }
  }
}

}  // namespace
