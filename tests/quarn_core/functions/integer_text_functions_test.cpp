/*
 * Runs tables of arguments through gcd, lcm, repeat and pad and compares the outcome with expected
 * text. Each row names its function by a string, and show() turns the result into one string, so
 * errors, NULL, integers and text share a single expected column. The rows also pin how text,
 * real, blob and NULL arguments are coerced, and where overflow and size limits turn into errors.
 */
#include "quarn_core/functions/integer_text_functions.h"

#include <gtest/gtest.h>

#include "tests/quarn_core/test_values.h"

using namespace quarn_core;
using namespace quarn_core::functions;
using namespace quarn_test;

namespace {

// The error check has to come first, since the later lines dereference r. Text is quoted so that
// an empty string shows as '' and the text 12 cannot pass for the integer 12.
std::string show(const Result<Value>& r) {
  if (!r) return r.error().to_string();
  if (r->is_null()) return "NULL";
  if (r->is_integer()) return std::to_string(r->as_integer());
  return "'" + std::string(r->as_text().as_str()) + "'";
}

}  // namespace

TEST(IntegerFunctions, GcdAndLcm) {
  // The magnitude of MIN, 2^63, does not fit in int64_t. gcd(MIN, 6) is 2 and fits, but gcd(MIN,
  // 0) would be 2^63 and must be an error, while lcm(MIN, 0) is simply 0.
  const int64_t MIN = INT64_MIN;
  // A real is cut to an integer, so 12.9 counts as 12, but text must be a whole integer by itself:
  // "12.0" and " 12" give NULL.
  struct Case { const char* fn; Value a, b; const char* want; } cases[] = {
      {"gcd", I(12), I(18), "6"},
      {"gcd", I(-12), I(18), "6"},
      {"gcd", I(0), I(0), "0"},
      {"gcd", I(0), I(-5), "5"},
      {"gcd", T("12"), I(18), "6"},
      {"gcd", T("+12"), I(18), "6"},
      {"gcd", T(" 12"), I(18), "NULL"},
      {"gcd", R(12.9), I(18), "6"},
      {"gcd", T("12.0"), I(18), "NULL"},
      {"gcd", T("99999999999999999999"), I(18), "NULL"},
      {"gcd", T("-9223372036854775808"), I(6), "2"},
      {"gcd", R(1.0 / 0.0), I(6), "NULL"},
      {"gcd", N(), I(1), "NULL"},
      {"gcd", B({1}), I(1), "NULL"},
      {"gcd", I(MIN), I(6), "2"},
      {"gcd", I(MIN), I(-1), "1"},
      {"gcd", I(7), I(MIN), "1"},
      {"gcd", I(MIN), I(0), "Runtime error: integer overflow"},
      {"gcd", I(0), I(MIN), "Runtime error: integer overflow"},
      {"gcd", I(MIN), I(MIN), "Runtime error: integer overflow"},
      {"lcm", I(4), I(6), "12"},
      {"lcm", I(-4), I(6), "12"},
      {"lcm", I(0), I(7), "0"},
      {"lcm", I(4611686018427387904LL), I(3), "Runtime error: integer overflow"},
      {"lcm", I(MIN), I(1), "Runtime error: integer overflow"},
      {"lcm", I(MIN), I(2), "Runtime error: integer overflow"},
      {"lcm", I(MIN), I(0), "0"},
      {"lcm", T("x"), I(2), "NULL"},
  };
  for (const auto& c : cases) {
    // Every name other than "gcd" runs exec_lcm.
    auto r = std::string_view(c.fn) == "gcd" ? exec_gcd(c.a.as_ref(), c.b.as_ref()) : exec_lcm(c.a.as_ref(), c.b.as_ref());
    EXPECT_EQ(show(r), c.want) << c.fn << "(" << c.a.debug() << ", " << c.b.debug() << ")";
  }
}

TEST(TextFunctions, RepeatAndPad) {
  // Lengths count characters, not bytes: h\xC3\xA9llo is five characters in six bytes, so padding
  // to 6 adds one star. A subject longer than the target keeps its leading characters for lpad and
  // rpad alike, and a NULL fill matters only when padding is needed.
  struct Case { const char* fn; Args args; const char* want; } cases[] = {
      {"repeat", {T("ab"), I(3)}, "'ababab'"},
      {"repeat", {T("ab"), I(0)}, "''"},
      {"repeat", {T("ab"), I(-1)}, "''"},
      {"repeat", {T("ab"), R(2.9)}, "'abab'"},
      {"repeat", {T("ab"), T("2")}, "'abab'"},
      {"repeat", {T("ab"), T("two")}, "''"},
      {"repeat", {I(12), I(2)}, "'1212'"},
      {"repeat", {R(1.5), I(2)}, "'1.51.5'"},
      {"repeat", {N(), I(2)}, "NULL"},
      {"repeat", {T("ab"), N()}, "NULL"},
      {"repeat", {T("ab"), B({2})}, "NULL"},
      {"repeat", {T(""), I(2000000000)}, "''"},
      {"repeat", {T("ab"), I(1000000000)}, "Runtime error: string or blob too big"},
      {"repeat", {T("ab"), I(INT64_MAX)}, "Runtime error: string or blob too big"},
      {"lpad", {T("abc"), I(5)}, "'  abc'"},
      {"rpad", {T("abc"), I(5), T("xy")}, "'abcxy'"},
      {"lpad", {T("abc"), I(8), T("xy")}, "'xyxyxabc'"},
      {"lpad", {T("abcdef"), I(3)}, "'abc'"},
      {"rpad", {T("abcdef"), I(3)}, "'abc'"},
      {"lpad", {T("h\xC3\xA9llo"), I(6), T("*")}, "'*h\xC3\xA9llo'"},
      {"rpad", {T("ab"), I(5), T("\xC3\xA9x")}, "'ab\xC3\xA9x\xC3\xA9'"},
      {"lpad", {T("h\xC3\xA9llo"), I(2)}, "'h\xC3\xA9'"},
      {"lpad", {T("abc"), I(5), T("")}, "'abc'"},
      {"lpad", {T("abc"), I(5), N()}, "NULL"},
      {"lpad", {T("abcdef"), I(3), N()}, "'abc'"},
      {"lpad", {T("abc"), I(0)}, "''"},
      {"lpad", {T("abc"), T("x")}, "''"},
      {"lpad", {T("abc"), N()}, "NULL"},
      {"lpad", {I(7), I(3), I(0)}, "'007'"},
      {"rpad", {T("a"), I(2000000000)}, "Runtime error: string or blob too big"},
  };
  for (const auto& c : cases) {
    const auto& a = c.args.refs;
    // A row with two arguments passes a null fill pointer, and the cases then expect spaces. The
    // last argument of pad is true for padding on the left.
    Result<Value> r = std::string_view(c.fn) == "repeat"
                          ? exec_repeat(a[0], a[1])
                          : pad(a[0], a[1], a.size() > 2 ? &a[2] : nullptr, std::string_view(c.fn) == "lpad");
    // The message prints the first two arguments, so each row needs at least two.
    EXPECT_EQ(show(r), c.want) << c.fn << " " << c.args.owned[0].debug() << " " << c.args.owned[1].debug();
  }
}
