#pragma once
// gcd, lcm, repeat, lpad and rpad.
#include <cstdint>
#include <optional>

#include "quarn_core/result.h"
#include "quarn_core/value.h"

namespace quarn_core::functions {

// The strict integer of a value: an integer, a finite real toward zero, or
// a text that is exactly an optionally signed run of digits.
std::optional<int64_t> value_as_i64(const ValueRef& v);

Result<Value> exec_gcd(const ValueRef& a, const ValueRef& b);
Result<Value> exec_lcm(const ValueRef& a, const ValueRef& b);
Result<Value> exec_repeat(const ValueRef& text, const ValueRef& count);
// lpad when left, else rpad; pad is the optional third argument.
Result<Value> pad(const ValueRef& text, const ValueRef& length, const ValueRef* pad, bool left);

}  // namespace quarn_core::functions
