#pragma once
// round, abs, sign, log and the mathematical functions. They differ in how
// they read arguments that are not numbers: round converts any value, abs
// reads the numeric prefix of a text, sign and the mathematical functions
// take only texts that are wholly a number and give NULL otherwise.
#include "quarn_core/functions/func.h"
#include "quarn_core/result.h"
#include "quarn_core/value.h"

namespace quarn_core::functions {

// `digits` is the optional second argument.
Value exec_round(const ValueRef& x, const ValueRef* digits);
// Fails with IntegerOverflow for the smallest integer.
Result<Value> exec_abs(const ValueRef& x);
Value exec_sign(const ValueRef& x);
// log(X) without a base (base 10), log(B, X) with one.
Value exec_math_log(const ValueRef& x, const ValueRef* base);
// The one-argument members (not pi, log or the binary ones).
Value exec_math_unary(MathFunc f, const ValueRef& x);
// atan2, mod, pow and power, arguments in SQL order.
Value exec_math_binary(MathFunc f, const ValueRef& a, const ValueRef& b);

}  // namespace quarn_core::functions
