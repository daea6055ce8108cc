/*
 * Checks the conversion functions behind the boolean, inet, numeric and test_uint types, along
 * with string reversal. Encoders validate a value and give its stored form, and the operators take
 * plain values and return text or 0 and 1. The tests also fix the order of the checks, above all
 * whether a NULL is noticed before a bad operand.
 */
#include "quarn_core/functions/custom_type_functions.h"

#include <gtest/gtest.h>

#include "tests/quarn_core/functions/show_value.h"
#include "tests/quarn_core/test_values.h"

using namespace quarn_core;
using namespace quarn_core::functions;
using namespace quarn_test;

TEST(CustomTypeFunctions, BooleanAndInet) {
  auto b2i = [](Value v) { return show_value(exec_boolean_to_int(v.as_ref())); };
  EXPECT_EQ(b2i(T("YES")), "i:1");
  EXPECT_EQ(b2i(T("Off")), "i:0");
  EXPECT_EQ(b2i(I(1)), "i:1");
  EXPECT_EQ(b2i(N()), "NULL");
  // Among integers 0 and 1 are the valid booleans, and a real is refused even when it equals 1.
  EXPECT_EQ(b2i(I(2)), "E:Runtime error: invalid input for type boolean: \"2\"");
  EXPECT_EQ(b2i(T("maybe")), "E:Runtime error: invalid input for type boolean: \"maybe\"");
  EXPECT_EQ(b2i(R(1.0)), "E:Runtime error: invalid input for type boolean: \"1.0\"");
  EXPECT_EQ(show_value(exec_int_to_boolean(I(0).as_ref())), "t:false");
  // The text 0 is not the integer 0, so it counts as true.
  EXPECT_EQ(show_value(exec_int_to_boolean(T("0").as_ref())), "t:true");
  EXPECT_EQ(show_value(exec_int_to_boolean(N().as_ref())), "NULL");
  auto ip = [](Value v) { return show_value(exec_validate_ipaddr(v.as_ref())); };
  // Valid addresses of either family come back exactly as written.
  EXPECT_EQ(ip(T("::1")), "t:::1");
  EXPECT_EQ(ip(T("192.168.0.1")), "t:192.168.0.1");
  EXPECT_EQ(ip(T("2001:db8::ff00:42:8329")), "t:2001:db8::ff00:42:8329");
  EXPECT_EQ(ip(T("300.1.1.1")), "E:Runtime error: invalid input for type inet: \"300.1.1.1\"");
  EXPECT_EQ(ip(I(5)), "E:Runtime error: invalid input for type inet: \"5\"");
  EXPECT_EQ(ip(T("1.2.3")), "E:Runtime error: invalid input for type inet: \"1.2.3\"");
  EXPECT_EQ(ip(N()), "NULL");
}

TEST(CustomTypeFunctions, Numeric) {
  auto enc = [](Value v, Value p, Value s) {
    auto r = exec_numeric_encode(v.as_ref(), p.as_ref(), s.as_ref());
    // A failed or NULL encoding is shown directly; otherwise the stored blob is decoded, so the
    // expected strings cover the round trip.
    if (!r || r->is_null()) return show_value(r);
    return show_value(exec_numeric_decode(r->as_ref()));
  };
  // The scale pads the fraction: 1.5 at scale 2 is 1.50. The real 0.1 goes through its short
  // decimal form, so no binary rounding digits appear.
  EXPECT_EQ(enc(T("1.5"), I(5), I(2)), "t:1.50");
  EXPECT_EQ(enc(R(0.1), I(5), I(3)), "t:0.100");
  EXPECT_EQ(enc(I(42), I(5), I(0)), "t:42");
  EXPECT_EQ(enc(T("1.5"), T("x"), I(2)), "E:Runtime error: numeric_encode: precision must be an integer");
  EXPECT_EQ(enc(T("1.5"), I(5), N()), "E:Runtime error: numeric_encode: scale must be an integer");
  // A NULL value wins over the invalid precision, so those arguments are not reported.
  EXPECT_EQ(enc(N(), T("x"), I(2)), "NULL");
  EXPECT_EQ(enc(T("abc"), I(5), I(2)), "E:Runtime error: invalid input for type numeric: \"abc\"");
  // The byte 41 is read as the text A before parsing fails.
  EXPECT_EQ(enc(B({0x41}), I(5), I(2)), "E:Runtime error: invalid input for type numeric: \"A\"");
  EXPECT_EQ(show_value(exec_numeric_decode(T("1").as_ref())), "E:Runtime error: numeric_decode: expected blob, got \"1\"");
  auto op = [](ScalarFunc f, Value a, Value b) { return show_value(exec_numeric_op(f, a.as_ref(), b.as_ref())); };
  EXPECT_EQ(op(ScalarFunc::NumericAdd, T("0.1"), T("0.2")), "t:0.3");
  // Leading zeros are decimal digits, not an octal prefix.
  EXPECT_EQ(op(ScalarFunc::NumericAdd, T("0.8"), T("0.123")), "t:0.923");
  EXPECT_EQ(op(ScalarFunc::NumericAdd, T("009"), R(0.25)), "t:9.25");
  // A sum keeps the longer fraction of its operands, so three zeros remain; a product adds the
  // lengths, which is why 1.5 times -2 is -3.0.
  EXPECT_EQ(op(ScalarFunc::NumericAdd, T("0.000"), T("0")), "t:0.000");
  EXPECT_EQ(op(ScalarFunc::NumericSub, I(1), T("2.50")), "t:-1.50");
  EXPECT_EQ(op(ScalarFunc::NumericMul, T("1.5"), T("-2")), "t:-3.0");
  EXPECT_EQ(op(ScalarFunc::NumericDiv, T("1"), T("0")), "E:Runtime error: division by zero");
  EXPECT_EQ(op(ScalarFunc::NumericDiv, T("6"), T("3")), "t:2");
  EXPECT_EQ(op(ScalarFunc::NumericDiv, T("1"), T("3")), "t:0.33333333333333333333");
  // An endless quotient is rounded rather than cut, hence the final 7; an exact one such as 6 / 3
  // has no padding.
  EXPECT_EQ(op(ScalarFunc::NumericDiv, T("-2"), T("3")), "t:-0.66666666666666666667");
  EXPECT_EQ(op(ScalarFunc::NumericLt, T("0.1"), R(0.2)), "i:1");
  EXPECT_EQ(op(ScalarFunc::NumericEq, T("1.50"), T("1.5")), "i:1");
  EXPECT_EQ(op(ScalarFunc::NumericEq, N(), T("1.5")), "NULL");
  // NULL is checked before either side is parsed. The same x next to a 1 is an error.
  EXPECT_EQ(op(ScalarFunc::NumericAdd, T("x"), N()), "NULL");
  EXPECT_EQ(op(ScalarFunc::NumericAdd, T("x"), I(1)), "E:Runtime error: invalid numeric value: \"x\"");
}

TEST(CustomTypeFunctions, TestUintAndReverse) {
  auto enc = [](Value v) { return show_value(exec_test_uint_encode(v.as_ref())); };
  EXPECT_EQ(enc(R(3.0)), "t:3");
  EXPECT_EQ(enc(I(-1)), "E:Internal error: test_uint_encode: negative value");
  // Text is validated but returned as written, with its plus sign; the comparison further down
  // still finds +7 equal to 7.
  EXPECT_EQ(enc(T("+7")), "t:+7");
  EXPECT_EQ(enc(T("7a")), "E:Internal error: test_uint_encode: invalid uint: 7a");
  EXPECT_EQ(enc(R(1.5)), "E:Internal error: test_uint_encode: not a non-negative integer");
  // A whole real beyond the range is held at the largest 64-bit unsigned value instead of failing.
  EXPECT_EQ(enc(R(1e30)), "t:18446744073709551615");
  EXPECT_EQ(enc(B({1})), "E:Internal error: test_uint_encode: unsupported type");
  auto op = [](ScalarFunc f, Value a, Value b) { return show_value(exec_test_uint_op(f, a.as_ref(), b.as_ref())); };
  // Results below zero, division by zero and sums past 64 bits share one error, so nothing wraps
  // round.
  EXPECT_EQ(op(ScalarFunc::TestUintSub, T("1"), T("2")), "E:Internal error: test_uint arithmetic overflow/underflow");
  EXPECT_EQ(op(ScalarFunc::TestUintDiv, T("1"), T("0")), "E:Internal error: test_uint arithmetic overflow/underflow");
  EXPECT_EQ(op(ScalarFunc::TestUintAdd, T("18446744073709551615"), I(1)),
            "E:Internal error: test_uint arithmetic overflow/underflow");
  EXPECT_EQ(op(ScalarFunc::TestUintMul, T("3"), I(4)), "t:12");
  EXPECT_EQ(op(ScalarFunc::TestUintDiv, T("7"), I(2)), "t:3");
  EXPECT_EQ(op(ScalarFunc::TestUintLt, T("7"), N()), "NULL");
  EXPECT_EQ(op(ScalarFunc::TestUintEq, T("+7"), I(7)), "i:1");
  // The operators refuse reals, even though the encoder accepts 3.0.
  EXPECT_EQ(op(ScalarFunc::TestUintLt, R(1.0), I(7)), "E:Internal error: test_uint: unsupported type");
  // Both operands are bad, and the error is about the left one.
  EXPECT_EQ(op(ScalarFunc::TestUintLt, I(-1), T("x")), "E:Internal error: test_uint: negative value");
  EXPECT_EQ(show_value(exec_string_reverse(T("abc").as_ref())), "t:cba");
  EXPECT_EQ(show_value(exec_string_reverse(I(123).as_ref())), "t:321");
  // Reversal moves whole characters: the bytes C3 A9 keep their order, since swapping them would
  // give invalid UTF-8. The literal is split because a is a hex digit.
  EXPECT_EQ(show_value(exec_string_reverse(T("a\xC3\xA9z").as_ref())), "t:z\xC3\xA9" "a");
  EXPECT_EQ(show_value(exec_string_reverse(N().as_ref())), "NULL");
}
