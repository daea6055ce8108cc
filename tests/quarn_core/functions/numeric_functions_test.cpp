/*
 * Pins the results of round, abs, sign, log and the one- and two-argument math functions for
 * integer, real, text, blob and NULL arguments. show_value turns each result into tagged text,
 * with r: for a real, i: for an integer and E: for an error, so a right number of the wrong type
 * still fails. The optional second argument of round and log travels as a pointer, null when it is
 * left out.
 */
#include "quarn_core/functions/numeric_functions.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/quarn_core/functions/show_value.h"
#include "tests/quarn_core/test_values.h"

using namespace quarn_core;
using namespace quarn_core::functions;
using namespace quarn_test;

namespace {
// dr stays on the stack for the whole call, which keeps the pointer valid. A missing digit count
// becomes nullptr, which is not the same as a NULL value: round(1.5, NULL) is NULL.
std::string round_of(Value x, std::optional<Value> d = std::nullopt) {
  std::optional<ValueRef> dr;
  if (d) dr = d->as_ref();
  return show_value(exec_round(x.as_ref(), dr ? &*dr : nullptr));
}
// The value comes first and the base second, so log_of(I(8), I(2)) is 3.
std::string log_of(Value x, std::optional<Value> b = std::nullopt) {
  std::optional<ValueRef> br;
  if (b) br = b->as_ref();
  return show_value(exec_math_log(x.as_ref(), br ? &*br : nullptr));
}
}  // namespace

TEST(NumericFunctions, Round) {
  EXPECT_EQ(round_of(R(2.5)), "r:3.0");
  EXPECT_EQ(round_of(R(-2.5)), "r:-3.0");
  EXPECT_EQ(round_of(R(1.2345), I(2)), "r:1.23");
  // The double nearest to 2.675 lies slightly below it, so this is no tie and rounds down.
  EXPECT_EQ(round_of(R(2.675), I(2)), "r:2.67");
  EXPECT_EQ(round_of(I(5)), "r:5.0");
  EXPECT_EQ(round_of(R(1.5), I(-1)), "r:2.0");
  // The digit count is cut to 0; rounded up to 1 it would leave 1.5.
  EXPECT_EQ(round_of(R(1.5), R(0.9)), "r:2.0");
  EXPECT_EQ(round_of(R(1.25), R(1.9)), "r:1.2");
  EXPECT_EQ(round_of(R(123.456), I(31)), "r:123.456");
  EXPECT_EQ(round_of(T("2.5")), "r:3.0");
  EXPECT_EQ(round_of(T("abc")), "r:0.0");
  EXPECT_EQ(round_of(N()), "NULL");
  EXPECT_EQ(round_of(R(1.5), N()), "NULL");
  // 2^53 + 1 has no exact double, so the conversion to real already lands on 2^53.
  EXPECT_EQ(round_of(I(9007199254740993)), "r:9007199254740992.0");
  EXPECT_EQ(round_of(R(-0.4)), "r:-0.0");
}

TEST(NumericFunctions, AbsAndSign) {
  EXPECT_EQ(show_value(exec_abs(I(INT64_MIN).as_ref())), "E:Runtime error: integer overflow");
  EXPECT_EQ(show_value(exec_abs(I(-INT64_MAX).as_ref())), "i:9223372036854775807");
  EXPECT_EQ(show_value(exec_abs(T("-5").as_ref())), "r:5.0");
  EXPECT_EQ(show_value(exec_abs(T("abc").as_ref())), "r:0.0");
  // abs accepts a numeric prefix, whereas sign below gives NULL for "3x".
  EXPECT_EQ(show_value(exec_abs(T("-3x").as_ref())), "r:3.0");
  EXPECT_EQ(show_value(exec_abs(R(-1.5).as_ref())), "r:1.5");
  EXPECT_EQ(show_value(exec_abs(N().as_ref())), "NULL");
  EXPECT_EQ(show_value(exec_sign(T("-3").as_ref())), "i:-1");
  EXPECT_EQ(show_value(exec_sign(T("3x").as_ref())), "NULL");
  EXPECT_EQ(show_value(exec_sign(B({1}).as_ref())), "NULL");
  EXPECT_EQ(show_value(exec_sign(R(-0.0).as_ref())), "i:0");
  EXPECT_EQ(show_value(exec_sign(R(2.5).as_ref())), "i:1");
}

TEST(NumericFunctions, Logarithms) {
  EXPECT_EQ(log_of(I(100)), "r:2.0");
  // Dividing natural logarithms would give 2.9999999999999996 here.
  EXPECT_EQ(log_of(I(1000)), "r:3.0");
  EXPECT_EQ(log_of(I(8), I(2)), "r:3.0");
  EXPECT_EQ(log_of(I(100), I(10)), "r:2.0");
  // Base 1 has a logarithm of 0 and would divide by zero.
  EXPECT_EQ(log_of(I(8), I(1)), "NULL");
  EXPECT_EQ(log_of(I(8), I(0)), "NULL");
  EXPECT_EQ(log_of(I(8), R(0.5)), "NULL");
  EXPECT_EQ(log_of(I(-2)), "NULL");
  // The expected value is computed with the same division, so both sides carry the same rounding
  // error.
  EXPECT_EQ(log_of(I(27), I(3)), show_value(Value::real(std::log(27.0) / std::log(3.0))));
  // The dedicated base-10 and base-2 routines, as log() uses.
  EXPECT_EQ(show_value(exec_math_unary(MathFunc::Log10, I(1000).as_ref())), "r:3.0");
  EXPECT_EQ(show_value(exec_math_unary(MathFunc::Log2, I(8).as_ref())), "r:3.0");
  EXPECT_EQ(show_value(exec_math_unary(MathFunc::Ln, I(0).as_ref())), "NULL");
}

TEST(NumericFunctions, MathUnaryAndBinary) {
  auto u = [](MathFunc f, Value v) { return show_value(exec_math_unary(f, v.as_ref())); };
  auto b = [](MathFunc f, Value x, Value y) { return show_value(exec_math_binary(f, x.as_ref(), y.as_ref())); };
  EXPECT_EQ(u(MathFunc::Floor, I(7)), "i:7");
  EXPECT_EQ(u(MathFunc::Floor, R(7.5)), "r:7.0");
  EXPECT_EQ(u(MathFunc::Ceiling, R(7.2)), "r:8.0");
  EXPECT_EQ(u(MathFunc::Trunc, R(-7.5)), "r:-7.0");
  EXPECT_EQ(u(MathFunc::Degrees, R(3.141592653589793)), "r:180.0");
  EXPECT_EQ(u(MathFunc::Acos, I(2)), "NULL");
  EXPECT_EQ(u(MathFunc::Sqrt, I(-1)), "NULL");
  EXPECT_EQ(u(MathFunc::Atanh, I(2)), "NULL");
  EXPECT_EQ(u(MathFunc::Sin, T("1")), u(MathFunc::Sin, I(1)));
  EXPECT_EQ(u(MathFunc::Sin, T("abc")), "NULL");
  EXPECT_EQ(u(MathFunc::Sin, T("1x")), "NULL");
  // Overflow yields infinity, unlike the domain errors above, which yield NULL.
  EXPECT_EQ(u(MathFunc::Exp, I(1000)), "r:inf");
  EXPECT_EQ(b(MathFunc::Mod, I(7), I(3)), "r:1.0");
  // The remainder takes the sign of the dividend: -7 = -2 * 3 - 1.
  EXPECT_EQ(b(MathFunc::Mod, I(-7), I(3)), "r:-1.0");
  EXPECT_EQ(b(MathFunc::Mod, I(7), I(0)), "NULL");
  EXPECT_EQ(b(MathFunc::Pow, I(2), I(10)), "r:1024.0");
  EXPECT_EQ(b(MathFunc::Atan2, I(1), I(-1)), show_value(Value::real(std::atan2(1.0, -1.0))));
  EXPECT_EQ(b(MathFunc::Pow, N(), I(1)), "NULL");
}
