/*
 * Checks the text helpers behind SQL handling: identifiers, literals, type names, text-to-number
 * casts and the arguments of virtual tables. Most tests walk a table of inputs and expected texts
 * and stream the failing input into the message. A value or an error is flattened to one string,
 * so rows that succeed and rows that fail can share a table. Two tests instead build one SQL
 * script, run it through the sqlite3 command and compare its output line by line with the results
 * here, so statements and local inputs must stay in the same order. Those two are skipped when the
 * command is absent.
 */
#include "quarn_core/util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "quarn_core/affinity.h"
#include "quarn_core/numeric/text_to_numeric.h"
#include "parse_helpers.h"
#include "sqlite_oracle.h"

namespace {

using quarn_core::Value;
using quarn_core::schema::Type;
using namespace quarn_core::util;
namespace qast = quarn_parser::ast;

// The value's debug text, or the error's display text.
std::string outcome(const quarn_core::Result<Value>& r) { return r ? r->debug() : r.error().to_string(); }

TEST(Identifiers, NormalizeLowersAsciiOnly) {
  // The literal is split because a hex escape takes in every hex digit after it, so B and C would
  // become part of \x84. The two leading bytes form a non-ASCII capital letter and must come
  // through unchanged.
  EXPECT_EQ(normalize_ident("\xC3\x84" "BC"), "\xC3\x84" "bc");
  EXPECT_EQ(normalize_ident("\"My\"_Tab"), "\"my\"_tab");
  EXPECT_EQ(normalize_ident(""), "");
}

// Quotes are expected around reserved words, a leading digit, a space, an empty name and non-ASCII
// bytes, while the word type stays bare in either case. A quote inside the name is doubled, so a"b
// becomes "a""b".
TEST(Identifiers, QuoteOnlyWhereNeeded) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"a_1", "a_1"},       {"Type", "Type"},         {"type", "type"},     {"select", "\"select\""},
      {"order", "\"order\""}, {"9lives", "\"9lives\""}, {"1abc", "\"1abc\""}, {"a b", "\"a b\""},
      {"", "\"\""},         {"a\"b", "\"a\"\"b\""},   {"\xC3\xA9", "\"\xC3\xA9\""}, {"_x", "_x"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_identifier(c.name), c.want) << c.name;
}

// Hex digits are taken as a 64-bit pattern, so 0xFFFFFFFFFFFFFFFF is -1, and leading zeros do not
// count towards the width. The minus sign is applied afterwards: -0XFFFFFFFFFFFFFFFF gives 1, and
// -0x8000000000000000 overflows because its positive counterpart does not fit. Decimal text one
// past the largest integer becomes a real instead of failing.
TEST(Literals, ParseNumericLiteral) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"0x", "Parse error: cannot parse integer from empty string"},
      {"0x1G", "Parse error: invalid digit found in string"},
      {"0x-1", "Parse error: invalid digit found in string"},
      {"0x+", "Parse error: invalid digit found in string"},
      {"0x+10", "Numeric(Integer(16))"},
      {"0x1_0000_0000_0000_0000", "Parse error: number too large to fit in target type"},
      {"0x0000000000000000001", "Numeric(Integer(1))"},
      {"-0x8000000000000000", "Runtime error: integer overflow"},
      {"0x8000000000000000", "Numeric(Integer(-9223372036854775808))"},
      {"0x7FFF_FFFF_FFFF_FFFF", "Numeric(Integer(9223372036854775807))"},
      {"0xFFFFFFFFFFFFFFFF", "Numeric(Integer(-1))"},
      {"-0x10", "Numeric(Integer(-16))"},
      {"-0XFFFFFFFFFFFFFFFF", "Numeric(Integer(1))"},
      {"9223372036854775807", "Numeric(Integer(9223372036854775807))"},
      {"-9223372036854775808", "Numeric(Integer(-9223372036854775808))"},
      {"9223372036854775808", "Numeric(Float(NonNan(9.223372036854776e18)))"},
      {"1_000", "Numeric(Integer(1000))"},
      {"1e3", "Numeric(Float(NonNan(1000.0)))"},
      {"1.5", "Numeric(Float(NonNan(1.5)))"},
      {".5", "Numeric(Float(NonNan(0.5)))"},
      {"", "Parse error: cannot parse float from empty string"},
      {"-", "Parse error: invalid float literal"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(parse_numeric_literal(c.text)), c.want) << c.text;
}

// At most one sign may stand directly before the literal; a parenthesis or a second sign is
// refused. The sign has to take part in the conversion: the digits 9223372036854775808 alone
// exceed the integer range and would become a real, but with the minus they are the smallest
// integer.
TEST(Literals, ParseSignedNumber) {
  struct Case {
    const char* expr;
    const char* want;
  } cases[] = {
      {"5", "Numeric(Integer(5))"},
      {"+5", "Numeric(Integer(5))"},
      {"-5", "Numeric(Integer(-5))"},
      {"-9223372036854775808", "Numeric(Integer(-9223372036854775808))"},
      {"-2.5", "Numeric(Float(NonNan(-2.5)))"},
      {"-(5)", "Invalid argument supplied: signed-number must follow the format: ([+|-] numeric-literal)"},
      {"- -5", "Invalid argument supplied: signed-number must follow the format: ([+|-] numeric-literal)"},
      {"'5'", "Invalid argument supplied: signed-number must follow the format: ([+|-] numeric-literal)"},
      {"x", "Invalid argument supplied: signed-number must follow the format: ([+|-] numeric-literal)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(parse_signed_number(quarn_test::parse_expr(c.expr))), c.want) << c.expr;
  }
}

// The name is built by hand with its quote character, because that character decides the result:
// wal in single quotes is accepted, and the bare name is refused with its debug form in the
// message.
TEST(Literals, ParseString) {
  qast::Expr quoted = qast::Expr::Name{qast::Name('\'', "wal")};
  ASSERT_TRUE(parse_string(quoted).has_value());
  EXPECT_EQ(*parse_string(quoted), "wal");
  qast::Expr bare = qast::Expr::Name{qast::Name::bare("wal")};
  auto r = parse_string(bare);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "Invalid argument supplied: string parameter expected, got Name(Name { quote: None, value: \"wal\" }) "
            "instead");
  EXPECT_FALSE(parse_string(quarn_test::parse_expr("'wal'")).has_value());  // a string literal is no name
}

// A percent sign without two hex digits after it is kept, and reading goes on at the very next
// character, so %%41 gives %A. Invalid UTF-8 can be judged only once the bytes are joined: %C3%A9
// makes one letter, while a lone %FF becomes the replacement character.
TEST(Literals, DecodePercent) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"a%20b", "a b"}, {"%4", "%4"},   {"%zz", "%zz"},       {"%4g", "%4g"}, {"%C3%A9", "\xC3\xA9"},
      {"%FF", "\xEF\xBF\xBD"}, {"%%41", "%A"}, {"plain", "plain"}, {"%", "%"},   {"a%2", "a%2"},
      {"%41%", "A%"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_percent(c.in), c.want) << c.in;
}

// C's isspace counts the vertical tab as space, so trimming with it would break the second case.
TEST(Literals, TrimAsciiWhitespaceKeepsVerticalTab) {
  EXPECT_EQ(trim_ascii_whitespace(" \t\n\f\r12\r\n"), "12");
  EXPECT_EQ(trim_ascii_whitespace("\v12\v"), "\v12\v");
  EXPECT_EQ(trim_ascii_whitespace(" \t "), "");
  std::string_view s = "  x ";
  EXPECT_EQ(trim_ascii_whitespace(s).data(), s.data() + 2);  // a part of the input, not a copy
}

// Integer and real spellings never match each other, so 1 differs from 1.0, while 1.0 and 1e0 are
// equal reals. 1e400 and 2e400 are equal because both overflow to infinity. Hex text matches only
// with the same prefix case in these cases.
TEST(Literals, CmpNumericStrings) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"1", "1", true},        {"1", "1.0", false},     {"1.0", "1.00", true}, {"1.0", "1e0", true},
      {"+1", "1", true},       {"0x10", "0X10", false}, {"0x10", "0x10", true}, {"1e400", "2e400", true},
      {"inf", "INF", true},    {"1_0", "10", false},    {"007", "7", true},    {".5", "0.5", true},
  };
  for (const auto& c : cases) EXPECT_EQ(cmp_numeric_strings(c.a, c.b), c.equal) << c.a << " vs " << c.b;
  EXPECT_FALSE(NumericString::parse("1e").is_valid());
  EXPECT_FALSE(NumericString::parse("+-1").is_valid());
  EXPECT_FALSE(NumericString::parse(".").is_valid());
}

// The names that hold two keywords fix the order of the rules: INT wins over FLOA (FLOATING POINT
// is an integer type because of POINT), the text words win over BLOB and DOUBLE, and BLOB wins
// over REAL. The exact flag is set for the whole word INTEGER in either case, not for BIGINT or
// INTEGER PRIMARY.
TEST(TypeFromName, Table) {
  struct Case {
    const char* name;
    Type type;
    bool exact;
  } cases[] = {
      {"INTEGER", Type::Integer, true},       {"integer", Type::Integer, true},
      {"BIGINT", Type::Integer, false},       {"INTEGER PRIMARY", Type::Integer, false},
      {"VARCHAR(10)", Type::Text, false},     {"FLOATING POINT", Type::Integer, false},
      {"DOUBLE", Type::Real, false},          {"", Type::Blob, false},
      {"AB", Type::Numeric, false},           {"DATE", Type::Numeric, false},
      {"BLOBTEXT", Type::Text, false},        {"TEXTBLOB", Type::Text, false},
      {"DOUBLE CHAR", Type::Text, false},     {"REALBLOB", Type::Blob, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(type_from_name(c.name), (TypeFromName{c.type, c.exact})) << c.name;
  }
}

// Bridges the declared type to the affinity that convert expects; a type without its own case
// here, such as Type::Numeric, gets numeric affinity.
quarn_core::Affinity affinity_of(Type t) {
  switch (t) {
    case Type::Integer: return quarn_core::Affinity::Integer;
    case Type::Text: return quarn_core::Affinity::Text;
    case Type::Blob: return quarn_core::Affinity::Blob;
    case Type::Real: return quarn_core::Affinity::Real;
    default: return quarn_core::Affinity::Numeric;
  }
}

// Uses the words that sqlite3's typeof() prints, so both sides can be compared as plain text.
const char* typeof_name(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Numeric: return v.is_integer() ? "integer" : "real";
    case Value::Kind::Text: return "text";
    case Value::Kind::Blob: return "blob";
  }
  return "?";
}

// Columns declared with these types store the same kinds of values here as in
// sqlite3.
TEST(TypeFromName, StoresLikeSqlite3) {
  if (!quarn_test::have_sqlite3()) GTEST_SKIP() << "no sqlite3 command";
  const std::vector<std::string> types = {
      "INTEGER",  "int",         "BIGINT",     "VARCHAR(10)", "FLOATING POINT", "DOUBLE",   "",
      "AB",       "DATE",        "BLOBTEXT",   "TEXTBLOB",    "DOUBLE CHAR",    "REALBLOB", "CHARINT",
      "NUMERIC",  "DECIMAL(10,5)", "BOOLEAN",  "CLOB",        "REAL",           "FLOAT",    "STRING",
      "POINT",    "NCHAR(55)",   "BLOB",       "any",         "TEXT",           "NATIVE CHARACTER(70)",
  };
  // Must hold the same values in the same order as the INSERT loop below, since output line v is
  // compared with values[v].
  const std::vector<Value> values = {Value::integer(1), Value::text("1"), Value::real(1.5),
                                     Value::blob(std::vector<uint8_t>{0})};
  std::string sql = "CREATE TABLE t(";
  // The empty entry yields a column with no declared type, which type_from_name treats as Blob.
  for (size_t i = 0; i < types.size(); ++i) sql += (i ? ", c" : "c") + std::to_string(i) + " " + types[i];
  sql += ");\n";
  for (const char* v : {"1", "'1'", "1.5", "x'00'"}) {
    sql += "INSERT INTO t VALUES(";
    for (size_t i = 0; i < types.size(); ++i) sql += (i ? ", " : "") + std::string(v);
    sql += ");\n";
  }
  // All typeof results of a row are joined by spaces into one output line. For the value 1 it
  // begins "integer integer integer text integer real", following the order of types.
  sql += "SELECT ";
  for (size_t i = 0; i < types.size(); ++i) sql += (i ? " || ' ' || typeof(c" : "typeof(c") + std::to_string(i) + ")";
  sql += " FROM t;\n";
  auto lines = quarn_test::sqlite3_lines(sql);
  // The loop below indexes lines by value, so a different count must stop the test here; the raw
  // output in the message shows what sqlite3 said.
  ASSERT_EQ(lines.size(), values.size()) << quarn_test::sqlite3_output(sql);
  for (size_t v = 0; v < values.size(); ++v) {
    std::string ours;
    for (size_t i = 0; i < types.size(); ++i) {
      auto conv = quarn_core::convert(affinity_of(type_from_name(types[i]).type), values[v].as_ref());
      // When convert yields no value, the input itself is what the column would hold, so its own
      // kind is reported.
      ours += (i ? " " : "") + std::string(typeof_name(conv ? *conv : values[v]));
    }
    EXPECT_EQ(ours, lines[v]) << "value " << values[v].debug();
  }
}

// Lenient reading takes the longest numeric start and drops the rest, so 0x10 gives 0 and 5e+
// gives 5, while strict reading refuses leftovers. A real without a fraction collapses to an
// integer, as 3.0 does, unless it is too large. "none" keeps text without a number apart from a
// real zero.
TEST(CastToNumeric, Table) {
  struct Case {
    const char* text;
    bool strict;
    const char* want;  // debug text, "none" for no number
  } cases[] = {
      {"", false, "none"},          {"   ", false, "none"},         {"+", false, "none"},
      {"-0.0", false, "Numeric(Integer(0))"},   {".5", false, "Numeric(Float(NonNan(0.5)))"},
      {"e5", false, "none"},        {"5e+", false, "Numeric(Integer(5))"},
      {"0x10", false, "Numeric(Integer(0))"},   {"0x10", true, "none"},
      {"  12abc", false, "Numeric(Integer(12))"}, {"  12abc", true, "none"},
      {"3.0", true, "Numeric(Integer(3))"},     {"12e", false, "Numeric(Integer(12))"},
      {"99999999999999999999", false, "Numeric(Float(NonNan(1e20)))"},
  };
  for (const auto& c : cases) {
    auto r = checked_cast_text_to_numeric(c.text, c.strict);
    EXPECT_EQ(r ? r->debug() : "none", c.want) << "'" << c.text << "' strict " << c.strict;
  }
}

// What CAST(x AS NUMERIC) gives, as the query below prints it: the type and
// the integer, or the bits of the real.
std::string cast_text(std::string_view text) {
  auto r = checked_cast_text_to_numeric(text, false);
  if (!r) return "integer|0";  // CAST AS NUMERIC of a text without a number
  if (r->is_null()) return "null|";
  if (r->is_integer()) return "integer|" + std::to_string(r->as_integer());
  double d = r->as_float();
  // Comparing bit patterns catches a difference in the last bit that decimal printing could hide.
  // The copy avoids reading a double through an integer pointer. Upper case and zero padding match
  // sqlite3's hex() of the big-endian blob: 1.5 prints as 3FF8000000000000.
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  char buf[32];
  std::snprintf(buf, sizeof buf, "real|%016llX", static_cast<unsigned long long>(bits));
  return buf;
}

// Where this dialect's rule deliberately differs from sqlite3: an integer
// text past 64 bits is rounded to 15 significant digits, and an integer
// followed by a bare exponent letter reads as a real (an integer again only
// below 2^51).
bool intended_difference(std::string_view text) {
  std::string_view s = quarn_core::numeric::trim_unicode_space(text);
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  size_t digits = 0;
  while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
  std::string_view rest = s.substr(digits);
  bool integer_text = rest.empty() || (rest[0] != '.' && rest[0] != 'e' && rest[0] != 'E');
  // The largest 64-bit integer has 19 digits, so an integer text that overflows has at least that
  // many. A point or exponent after the digits rules this case out.
  if (digits >= 19 && integer_text) return true;
  // 2251799813685248e is covered: 16 digits, then an e with nothing after it. 12e is not, having
  // too few digits, and so must agree with sqlite3.
  return digits >= 16 && !rest.empty() && (rest[0] == 'e' || rest[0] == 'E') &&
         (rest.size() == 1 || rest[1] < '0' || rest[1] > '9');
}

TEST(CastToNumeric, CorpusMatchesSqlite3) {
  if (!quarn_test::have_sqlite3()) GTEST_SKIP() << "no sqlite3 command";
  const std::vector<std::string> heads = {"", " ", "\t", "+", "-", " -", "\n+"};
  const std::vector<std::string> bodies = {
      "0",     "12",   "1.5",   ".5",    "5.",     "12e",   "12e+", "1e3",   "1e-3",  "1.5e2", "0x10",
      "9223372036854775807", "9223372036854775808", "9223372036854775808.5", "99999999999999999999",
      "123456789012345678901", "1e400", "0.0",    "abc",   ".",     "e5",    ".e5",    "1.2.3", "1e2e3",
      "00012", "3000000000000000.0", "2251799813685247.0", "2251799813685248", "4.5e15", "1e-400",
      "12E+2", "1.", "-", "1__0", "0.1", "1.7976931348623157e308", "4.9e-324", "123456789.123456789"};
  const std::vector<std::string> tails = {"", " ", "x", " 7", "e", "\t"};
  std::vector<std::string> texts;
  // Each head is combined with each body and tail, 7 x 38 x 6 texts, so blanks, signs and trailing
  // junk are tried around each number shape.
  for (const auto& h : heads)
    for (const auto& b : bodies)
      for (const auto& t : tails) texts.push_back(h + b + t);
  texts.push_back(std::string(20, '9'));
  std::string sql;
  for (const auto& t : texts) {
    std::string lit;
    // A single quote must be doubled to stay inside the SQL literal.
    for (char c : t) lit += c == '\'' ? std::string("''") : std::string(1, c);
    // One statement per text gives one output line per text, and the index is the only link
    // between them. The cast's result is printed rather than the text, so the newline in one of
    // the heads cannot split a line.
    sql += "SELECT typeof(c) || '|' || CASE typeof(c) WHEN 'real' THEN hex(ieee754_to_blob(c)) ELSE c END FROM "
           "(SELECT CAST('" + lit + "' AS NUMERIC) AS c);\n";
  }
  auto lines = quarn_test::sqlite3_lines(sql);
  ASSERT_EQ(lines.size(), texts.size());
  size_t mismatches = 0, intended = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    std::string got = cast_text(texts[i]);
    if (got == lines[i]) continue;
    // Asked only after the results are known to differ, so a text that fits the rule but agrees
    // with sqlite3 is not counted.
    if (intended_difference(texts[i])) {
      ++intended;
      continue;
    }
    // Prints the first 19 mismatches only, but keeps counting so that the check after the loop
    // still fails with the full total.
    if (++mismatches < 20) ADD_FAILURE() << "'" << texts[i] << "': " << got << " vs " << lines[i];
  }
  EXPECT_EQ(mismatches, 0u);
  // Guards the exception itself: if intended_difference grew too broad, it would excuse a tenth of
  // the texts or more and fail here.
  EXPECT_LT(intended, texts.size() / 10);
}

TEST(VirtualTableSql, ModuleName) {
  auto n = module_name_from_sql("CREATE VIRTUAL TABLE t USING fts5(a)");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, "fts5");
  // The name starts right after the first space, so a second space ends it at once and leaves it
  // empty. A missing name is likewise an empty string, whereas a lower-case using is an error
  // because the keyword search respects case.
  EXPECT_EQ(*module_name_from_sql("CREATE VIRTUAL TABLE t USING  series ;"), "");
  EXPECT_EQ(*module_name_from_sql("CREATE VIRTUAL TABLE t USING mod"), "mod");
  EXPECT_EQ(*module_name_from_sql("CREATE VIRTUAL TABLE t USING"), "");
  auto bad = module_name_from_sql("create virtual table t using fts5(a)");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "Invalid argument supplied: Expected 'USING' in module name");
}

// An unquoted empty argument is dropped, as in a,,b, but a quoted '' is kept. Quotes protect
// commas, yet blanks inside them are still trimmed, so ' d ' becomes d. Nested parentheses stay
// within their argument, and a closing parenthesis that comes before the opening one gives an
// empty list, not an error.
TEST(VirtualTableSql, ModuleArgs) {
  using Args = std::vector<std::string>;
  struct Case {
    const char* sql;
    Args want;
    const char* error;  // set when it must fail
  } cases[] = {
      {"CREATE VIRTUAL TABLE t USING m", {}, nullptr},
      {"CREATE VIRTUAL TABLE t USING m()", {}, nullptr},
      {"CREATE VIRTUAL TABLE t USING m(a,,b)", {"a", "b"}, nullptr},
      {"CREATE VIRTUAL TABLE t USING m(a, 'b,c', ' d ', '')", {"a", "b,c", "d", ""}, nullptr},
      {"CREATE VIRTUAL TABLE t USING m('it''s')", {"it's"}, nullptr},
      {"CREATE VIRTUAL TABLE t USING m(x'y')", {"xy"}, nullptr},
      {"CREATE VIRTUAL TABLE t USING m(f(1), g(2))", {"f(1)", "g(2)"}, nullptr},
      {"CREATE VIRTUAL TABLE t USING m('a' x)", {}, "Unexpected characters after quoted argument"},
      {"CREATE VIRTUAL TABLE t USING m('a)", {}, "Unterminated string literal in module arguments"},
      {"CREATE VIRTUAL TABLE t USING m(a", {}, "Expected ')' in module argument list"},
      {"x) USING m(", {}, nullptr},
  };
  for (const auto& c : cases) {
    auto r = module_args_from_sql(c.sql);
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.sql;
      EXPECT_EQ(r.error().to_string(), std::string("Invalid argument supplied: ") + c.error) << c.sql;
    } else {
      // The streamed message is evaluated only when the assertion fails, so r.error() is not
      // touched on a result that holds a value.
      ASSERT_TRUE(r.has_value()) << c.sql << ": " << r.error().to_string();
      EXPECT_EQ(*r, c.want) << c.sql;
    }
  }
}

// The statement itself must be the CREATE: an EXPLAIN in front or a text that breaks off early
// gives false.
TEST(VirtualTableSql, IsCreateVirtualTable) {
  EXPECT_TRUE(sql_is_create_virtual_table("CREATE VIRTUAL TABLE t USING fts5(a)"));
  EXPECT_FALSE(sql_is_create_virtual_table("EXPLAIN CREATE VIRTUAL TABLE t USING fts5(a)"));
  EXPECT_FALSE(sql_is_create_virtual_table("CREATE TABLE t(a)"));
  EXPECT_FALSE(sql_is_create_virtual_table(""));
  EXPECT_FALSE(sql_is_create_virtual_table("CREATE VIRTUAL"));
}

// The count leaves out the trailing arguments that are not columns: one for fts_match and
// fts_score, three for fts_highlight, so five arguments there give 2. With fewer arguments than
// that the result stays at 0 instead of wrapping below zero. Function names match in either case.
TEST(VirtualTableSql, CountFtsColumnArgs) {
  struct Case {
    const char* expr;
    size_t want;
  } cases[] = {
      {"fts_match(a, b, 'q')", 2}, {"FTS_SCORE(a, 'q')", 1}, {"fts_highlight(a, b, '<', '>', 'q')", 2},
      {"fts_highlight(a, b)", 0},  {"fts_match()", 0},       {"lower(a)", 0},
      {"a", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(count_fts_column_args(quarn_test::parse_expr(c.expr)), c.want) << c.expr;
}

}  // namespace
