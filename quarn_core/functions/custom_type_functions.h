#pragma once
// The functions that built-in custom column types name as their ENCODE,
// DECODE and operator expressions: boolean, inet, NUMERIC (exact decimals
// over the NUMERIC blob), and the unsigned-integer and reversed-text test
// types.
#include "quarn_core/functions/func.h"
#include "quarn_core/result.h"
#include "quarn_core/value.h"

namespace quarn_core::functions {

Result<Value> exec_boolean_to_int(const ValueRef& v);
Value exec_int_to_boolean(const ValueRef& v);
Result<Value> exec_validate_ipaddr(const ValueRef& v);
Result<Value> exec_numeric_encode(const ValueRef& v, const ValueRef& precision, const ValueRef& scale);
Result<Value> exec_numeric_decode(const ValueRef& v);
// numeric_add, numeric_sub, numeric_mul, numeric_div, numeric_lt, numeric_eq.
Result<Value> exec_numeric_op(ScalarFunc f, const ValueRef& a, const ValueRef& b);
Result<Value> exec_test_uint_encode(const ValueRef& v);
// test_uint_add, _sub, _mul, _div, _lt, _eq.
Result<Value> exec_test_uint_op(ScalarFunc f, const ValueRef& a, const ValueRef& b);
Value exec_string_reverse(const ValueRef& v);

}  // namespace quarn_core::functions
