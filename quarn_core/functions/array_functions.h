#pragma once
// The SQL array functions. Arrays arrive stored or in text form and leave
// stored; an unreadable array gives NULL (array_contains on a stored array
// that does not decode gives 0). Elements are equal when the value order puts
// them level (1 equals 1.0, a text never equals a blob).
#include <optional>

#include "quarn_core/result.h"
#include "quarn_core/value.h"

namespace quarn_core::functions {

Result<Value> exec_array_append(const ValueRef& array, const ValueRef& v);
// The array first, the value second (the SQL call has them swapped).
Result<Value> exec_array_prepend(const ValueRef& array, const ValueRef& v);
Result<Value> exec_array_cat(const ValueRef& a, const ValueRef& b);
Result<Value> exec_array_remove(const ValueRef& array, const ValueRef& v);
Value exec_array_contains(const ValueRef& array, const ValueRef& v);
Value exec_array_position(const ValueRef& array, const ValueRef& v);
Result<Value> exec_array_slice(const ValueRef& array, const ValueRef& start, const ValueRef& end);
Result<Value> exec_string_to_array(const ValueRef& text, const ValueRef& delimiter, const ValueRef* null_marker);
Value exec_array_to_string(const ValueRef& array, const ValueRef& delimiter, const ValueRef* null_marker);
Value exec_array_overlap(const ValueRef& a, const ValueRef& b);
Value exec_array_contains_all(const ValueRef& a, const ValueRef& b);
// array_length(array [, dimension]).
Value exec_array_length(const ValueRef& array, const ValueRef* dimension);

}  // namespace quarn_core::functions
