#pragma once
// The custom orders a sort key column (and a min/max aggregate) can be given
// instead of the value order: the orders of the built-in custom column types
// and the wrapper around a connection's registered collation.
#include <compare>
#include <functional>
#include <memory>

#include "quarn_core/functions/func.h"
#include "quarn_core/result.h"
#include "quarn_core/value_ref.h"
#include "quarn_core/vdbe/insn_operands.h"

namespace quarn_core::vdbe {

// Orders two values; an error means the values could not be ordered at all.
using SortComparatorFn = std::function<Result<std::weak_ordering>(const ValueRef&, const ValueRef&)>;
// Stateless and shared; a null pointer means "no custom order".
using SortComparator = std::shared_ptr<const SortComparatorFn>;

// All four treat NULL alike: equal to NULL, below every other value.
//  NumericLt      exact decimal value; values that are no decimal by the value order
//  StringReverse  texts read backwards, other values as the empty string
//  TestUintLt     unsigned 64-bit reading ("+7" and 7 alike); others by the value order
//  ArrayLt        array contents, for texts in the array form and stored arrays
SortComparator make_sort_comparator(SortComparatorType t);

// A registered collation as an order: two texts by the sign of `collate`,
// anything else by the value order.
// A custom type's OPERATOR '<' function of two arguments as an order: a
// before b when f(a, b) is true, after when f(b, a) is; NULL as above. The
// function's errors stop the sort.
SortComparator less_than_function_comparator(functions::FuncCtx less);

SortComparator external_collation_comparator(std::shared_ptr<const std::function<int(std::string_view, std::string_view)>> collate);

}  // namespace quarn_core::vdbe
