#include "quarn_core/functions/printf.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "test_values.h"

using namespace quarn_core;
using namespace quarn_test;

namespace {

// The result as an SQL literal-ish text: NULL, or the text itself.
std::string run(const Args& a) {
  auto r = functions::exec_printf(a.span());
  if (!r) return "ERROR " + r.error().to_string();
  if (r->is_null()) return "NULL";
  return std::string(r->as_text().as_str());
}

}  // namespace

TEST(Printf, DirectivesAndConversions) {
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
  for (const auto& c : cases) EXPECT_EQ(run(c.args), c.want) << "format " << c.args.owned.size();
}

TEST(Printf, WidthIsCappedAndOutputBounded) {
  EXPECT_EQ(run({T("%2000000d"), I(1)}).size(), 1000000u);
  EXPECT_EQ(run({T("%*d"), I(-2147483648LL), I(7)}), "7");
  // A format that would build more than the engine's largest text fails
  // instead of allocating it.
  std::string many;
  for (int i = 0; i < 30; ++i) many += "%1000000d";
  EXPECT_TRUE(functions::exec_printf(Args{T(many)}.span(), 30'000'000).has_value());
  auto r = functions::exec_printf(Args{T(many + "%1000000d")}.span(), 30'000'000);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "Runtime error: string or blob too big");
}
