/*
 * Checks exec_printf in three ways: against fixed texts, against the output length limit, and
 * against the sqlite3 command over a generated corpus. For the corpus, each directive and value is
 * formatted in memory and also written as an SQL statement; the command runs the whole script
 * once, and its output lines are matched with the stored results by position. Combinations where
 * the two are known to differ are skipped before either side records them.
 */
#include "quarn_core/functions/printf.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "tests/quarn_core/functions/show_value.h"
#include "tests/quarn_core/test_values.h"
#include "tests/quarn_core/sqlite_oracle.h"

using namespace quarn_core;
using namespace quarn_test;

namespace {

// The result as an SQL literal-ish text: NULL, or the text itself.
std::string run(const Args& a) {
  // A null result and an output that consists of the text NULL read the same here. The null check
  // has to precede as_text().
  const Value r = functions::exec_printf(a.span());
  if (r.is_null()) return "NULL";
  return std::string(r.as_text().as_str());
}

}  // namespace

TEST(Printf, DirectivesAndConversions) {
  // An unknown or unfinished directive ends the output: "ab%yc" gives ab, and "%y" with nothing
  // before it gives NULL. Missing arguments count as 0 or empty text. Zero padding is applied
  // before separators and prefixes, so "%0,10d" of 1234 pads to ten digits and then gains three
  // commas, and "%#08x" of 255 has eight digits after 0x.
  struct Case { Args args; const char* want; } cases[] = {
      {{}, "NULL"},
      {{N()}, "NULL"},
      {{T("")}, "NULL"},
      {{T("%")}, "%"},
      {{T("a%%b")}, "a%b"},
      {{T("%y")}, "NULL"},
      {{T("%5")}, "NULL"},
      {{T("ab%yc")}, "ab"},
      {{T("ab%5")}, "ab"},
      {{T("%d")}, "0"},
      {{T("%s")}, ""},
      {{T("%Q")}, "NULL"},
      {{T("%q"), N()}, "(NULL)"},
      {{T("%5d|%-5d|%05d"), I(42), I(42), I(42)}, "   42|42   |00042"},
      {{T("%-05d"), I(42)}, "00042"},
      {{T("%+d % d"), I(5), I(5)}, "+5  5"},
      {{T("%+ d"), I(5)}, " 5"},
      {{T("%.3d"), I(7)}, "007"},
      {{T("%.0d"), I(0)}, "0"},
      {{T("%,d"), I(1234567)}, "1,234,567"},
      {{T("%,d"), I(-1234)}, "-1,234"},
      {{T("%0,10d"), I(1234)}, "0,000,001,234"},
      {{T("%,10d"), I(1234)}, "     1,234"},
      {{T("%d"), I(INT64_MIN)}, "-9223372036854775808"},
      {{T("%u"), I(-1)}, "18446744073709551615"},
      {{T("%x"), I(-1)}, "ffffffffffffffff"},
      {{T("%#x"), I(255)}, "0xff"},
      {{T("%#X"), I(255)}, "0XFF"},
      {{T("%#x"), I(0)}, "0"},
      {{T("%08x"), I(255)}, "000000ff"},
      {{T("%#08x"), I(255)}, "0x000000ff"},
      {{T("%#o"), I(8)}, "010"},
      {{T("%p"), I(255)}, "FF"},
      {{T("%d"), T("12abc")}, "12"},
      {{T("%d"), T(" -7 ")}, "-7"},
      {{T("%d"), T("x")}, "0"},
      {{T("%d"), R(3.99)}, "3"},
      {{T("%d"), T("99999999999999999999")}, "9223372036854775807"},
      {{T("%d"), R(1e300)}, "9223372036854775807"},
      {{T("%*d"), I(5), I(1)}, "    1"},
      {{T("%*d"), I(-5), I(1)}, "1    "},
      {{T("%*d")}, "0"},
      {{T("%.*s"), I(2), T("abcdef")}, "ab"},
      {{T("%.*s"), I(-2), T("abcdef")}, "ab"},
      {{T("%c"), T("hello")}, "h"},
      {{T("%.3c"), T("x")}, "xxx"},
      {{T("%5c"), T("")}, ""},
      {{T("%3c"), T("é")}, "  é"},
      {{T("%s"), B({0x41, 0x00, 0x42, 0x43})}, "A"},
      {{T("%.2s"), T("h\xC3\xA9llo")}, "h\xC3\xA9"},
      {{T("%s"), R(1.5)}, "1.5"},
      {{T("%q"), T("it's")}, "it''s"},
      {{T("%Q"), T("it's")}, "'it''s'"},
      {{T("%w"), T("a\"b")}, "a\"\"b"},
      {{T("%#Q"), T("a\nb")}, "unistr('a\\u000ab')"},
      {{T("%#Q"), T("a\\b")}, "'a\\b'"},
      {{T("%#q"), T("a\\b")}, "a\\\\b"},
      {{T("%.3Q"), T("abcdef")}, "'abc'"},
      {{T("%r %r %r %r %r"), I(1), I(2), I(3), I(11), I(112)}, "1st 2nd 3rd 11th 112th"},
      {{T("%r"), I(-1)}, "-1st"},
      {{T("%06r"), I(3)}, "0003rd"},
      {{T("%-6r|"), I(22)}, "22nd  |"},
      {{T("%n%d"), I(5)}, "5"},
      {{T("%5s|%-5s|%05s"), T("ab"), T("ab"), T("ab")}, "   ab|ab   |   ab"},
      {{T("%lld %hd"), I(3), I(4)}, "3 4"},
      {{T("%f"), T("abc")}, "0.000000"},
      {{T("%f"), T("1.5")}, "1.500000"},
      {{T("%f"), N()}, "0.000000"},
      {{T("%e"), I(7)}, "7.000000e+00"},
      {{T("%d %s"), I(1)}, "1 "},
      {{I(12)}, "12"},
      {{R(2.5)}, "2.5"},
  };
  // The message gives only the number of arguments, the format included.
  for (const auto& c : cases) EXPECT_EQ(run(c.args), c.want) << "format " << c.args.owned.size();
}

// Widths and precisions are C ints as sqlite3 reads them, honoured up to
// the length limit; an output that would reach the limit is NULL, and
// padding that alone would reach it is never built.
TEST(Printf, WidthsUpToTheLengthLimit) {
  EXPECT_EQ(run({T("%2000000d"), I(1)}).size(), 2000000u);
  // A negative star width means left alignment by its magnitude, but 2147483648 does not fit in an
  // int, and no padding comes out.
  EXPECT_EQ(run({T("%*d"), I(-2147483648LL), I(7)}), "7");
  EXPECT_EQ(run({T("%2147483649s"), T("x")}), "x");  // the sign bit dropped: width 1
  EXPECT_EQ(run({T("%*s"), I(4294967299LL), T("x")}), "  x");  // low 32 bits: 3
  // For %s the precision is only an upper bound, so a huge one adds nothing.
  EXPECT_EQ(run({T("%.5000000000s"), T("xyz")}), "xyz");
  // Here the width or precision demands output: %c repeats its character and %d and %x add leading
  // zeros. Text already written, such as the ab in the last format, is lost as well, because the
  // whole result becomes NULL.
  for (const char* f : {"%1000000000d", "%1000000000c", "%.1000000000c", "%.1000000000d", "%.1000000000x",
                        "%1000000000.2f", "%2147483647s", "ab%1000000000s"}) {
    EXPECT_EQ(run({T(f), T("")}), "NULL") << f;
  }
  // %n writes nothing and ignores its width.
  EXPECT_EQ(run({T("%1000000000n")}), "");
  EXPECT_EQ(run({T("%.1000000000s"), T("ab")}), "ab");
  // The limit counts the whole output, not one directive.
  std::string many;
  // Thirty directives of 1,000,000 characters each make 30,000,000; with no arguments given, each
  // prints a padded 0.
  for (int i = 0; i < 30; ++i) many += "%1000000d";
  // The limit is exclusive: 30,000,000 characters pass under a limit of 30,000,001, and the next
  // line shows that reaching the limit gives NULL.
  EXPECT_EQ(functions::exec_printf(Args{T(many)}.span(), 30'000'001).as_text().as_str().size(), 30'000'000u);
  EXPECT_TRUE(functions::exec_printf(Args{T(many)}.span(), 30'000'000).is_null());
  EXPECT_TRUE(functions::exec_printf(Args{T(many + "%1000000d")}.span(), 30'000'001).is_null());
}

namespace {

// Writes a value as an SQL expression of the same type, so that sqlite3 formats what exec_printf
// was given. Blobs have no branch, so the value lists must not hold them.
std::string sql_literal(const Value& v) {
  if (v.is_null()) return "NULL";
  // 9223372036854775808 is too large for a signed 64-bit integer, so the minimum is built from
  // parts that fit.
  if (v.is_integer()) return v.as_integer() == INT64_MIN ? "(-9223372036854775807-1)" : std::to_string(v.as_integer());
  if (v.is_float()) {
    char buf[64];
    // Seventeen significant digits are enough to read the same double back.
    std::snprintf(buf, sizeof buf, "%.17g", v.as_float());
    std::string s = buf;
    // A real such as 0.0 prints as 0 and would be read as an integer; the suffix keeps it real.
    // Exponent forms such as 1e+100 already are.
    if (s.find_first_of(".en") == std::string::npos) s += ".0";
    return s;
  }
  // Control characters as char() so that every statement stays on one line.
  std::string s = "('";
  for (char c : v.as_text().as_str()) {
    // The cast matters where char is signed: bytes such as 0xC3 would be negative and be taken for
    // control characters.
    if (static_cast<unsigned char>(c) < 0x20) {
      // Closes the literal, joins the character and opens a new literal: a line break inside text
      // becomes 'line' || char(10) || 'break'.
      s += "' || char(" + std::to_string(static_cast<int>(c)) + ") || '";
      continue;
    }
    s.push_back(c);
    // A quote is doubled, so it's becomes ('it''s').
    if (c == '\'') s.push_back(c);
  }
  return s + "')";
}

// Turns hex output back into text for failure messages only; the comparison itself works on hex.
// NULL passes through unchanged because it is not hex.
std::string unhex(const std::string& h) {
  if (h == "NULL") return h;
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace

// Flags, widths and precisions of every conversion over a spread of values,
// against the sqlite3 command.
TEST(Printf, AgreesWithSqlite3) {
  if (!quarn_test::have_sqlite3()) GTEST_SKIP() << "no sqlite3";
  const std::vector<Value> ints = {I(0), I(1), I(-1), I(42), I(255), I(1234567), I(-1234), I(INT64_MIN), I(INT64_MAX),
                                   R(3.99), T("12abc"), T(" -7 "), N(), I(11), I(112), I(1003)};
  const std::vector<Value> reals = {R(0.0), R(3.14159), R(2.5), R(0.5), R(1e-5), R(1e100), R(123456789.123),
                                    R(-0.001), R(1e15), R(9.9999), R(2.675), R(0.125), R(-3.5), R(1e-300),
                                    R(5e-324), R(-1.5e300), I(7), I(-100000), T("1.5e3"), N()};
  const std::vector<Value> texts = {T("abc"), T("it's"), T(""), T("h\xC3\xA9llo"), T("a\"b"), I(12), R(1.5), N(),
                                    T("line\nbreak"), T("tab\there")};
  // Each string lists conversion characters one by one, and each is tried with all values of its
  // group.
  struct Group { const char* convs; const std::vector<Value>* values; } groups[] = {
      {"diuxXor", &ints}, {"feEgG", &reals}, {"csqQw", &texts}};
  // "!" is left out: sqlite3 generates more than 19 digits with it.
  const char* flags[] = {"", "-", "+", " ", "#", "0", ",", "-0", "+0", "#0", "+,", "0,", "-#"};
  // Width and precision in one piece, placed between flags and conversion; the empty entry tests
  // the directive without either.
  const char* sizes[] = {"", "8", ".3", "12.4", ".0", "1", "3.1", ".20"};
  // Where the installed sqlite3 is older than this engine's printf: it
  // generates digits past the 16th, writes a zero byte for %c of an empty
  // text, counts bytes rather than characters in %s/%q/%w, has no thousands
  // separator for reals and no control escape for %#q/%#Q, and keeps the sign of
  // a negative value that "#" rounds to zero. The cases above cover those.
  auto known_difference = [](char conv, std::string_view fl, std::string_view sz, const Value& v) {
    const bool real_conv = std::string_view("feEgG").find(conv) != std::string_view::npos;
    if (real_conv && (sz == ".20" || fl.find(',') != fl.npos)) return true;
    // An exact comparison works because the value comes from the same literal in the list above.
    // The case is skipped for all sizes, including those that do not round it to zero.
    if (real_conv && fl.find('#') != fl.npos && v.is_float() && v.as_float() == -0.001) return true;
    if (conv == 'c' && (v.is_null() || (v.is_text() && v.as_text().as_str().empty()))) return true;
    // \xC3 is the first byte of the accented letter, so this drops the one multibyte text for all
    // conversions.
    if (v.is_text() && v.as_text().as_str().find('\xC3') != std::string_view::npos) return true;
    if ((conv == 'q' || conv == 'Q') && fl.find('#') != fl.npos && v.is_text() && v.as_text().as_str().find_first_of("\t\n") != std::string_view::npos)
      return true;
    return false;
  };
  // sql and mine grow together, one statement and one result per combination, so line i of the
  // output belongs to mine[i].
  std::ostringstream sql;
  std::vector<std::string> mine;
  for (const auto& g : groups) {
    for (const char* conv = g.convs; *conv; ++conv) {
      for (const char* fl : flags) {
        for (const char* sz : sizes) {
          // The brackets make padding visible and keep the output from being empty, so an empty
          // conversion does not turn into NULL.
          std::string f = std::string("[%") + fl + sz + *conv + "]";
          for (const Value& v : *g.values) {
            if (known_difference(*conv, fl, sz, v)) continue;
            // hex() keeps each result on one line even if it holds a line break, and iif keeps
            // NULL apart from empty text. The format goes in without escaping, as no flag, size or
            // conversion contains a quote.
            sql << "select iif(v is null, 'NULL', hex(v)) from (select printf('" << f << "', " << sql_literal(v)
                << ") as v);\n";
            const Value r = functions::exec_printf(Args{T(f), v}.span());
            mine.push_back(r.is_null() ? "NULL" : hex_of(r.as_text().as_str()));
          }
        }
      }
    }
  }
  std::string dir = ::testing::TempDir();
  std::string in = dir + "/printf_corpus.sql", outp = dir + "/printf_corpus.out";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // script before the command reads it.
  std::ofstream(in) << sql.str();
  // Error output is merged into the result file.
  std::string cmd = std::string(QUARN_SQLITE3) + " -batch :memory: < " + in + " > " + outp + " 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream res(outp);
  // The statements are read again line by line to name the failing one, which relies on each
  // filling exactly one line.
  std::istringstream queries(sql.str());
  std::string line, q;
  size_t i = 0, mismatches = 0;
  // There are as many statement lines as stored results, so i stays inside mine even if the
  // command prints more.
  while (std::getline(res, line) && std::getline(queries, q)) {
    // All mismatches are counted, but only the first 29 are printed.
    if (line != mine[i] && ++mismatches < 30)
      ADD_FAILURE() << q << "\n sqlite3: " << unhex(line).substr(0, 80) << "\n ours:    " << unhex(mine[i]).substr(0, 80);
    ++i;
  }
  // Catches output that ended early, which the loop would otherwise accept without a mismatch.
  EXPECT_EQ(i, mine.size());
  EXPECT_EQ(mismatches, 0u);
}
