/*
 * Tests a filter condition against one row by recursing over the predicate tree. Missing columns
 * and NULLs are settled before any two values are compared, so the outcome is plain true or false
 * and never unknown.
 */
#include "quarn_core/incremental/filter_predicate.h"

namespace quarn_core::incremental {

namespace {

// A null pointer stands for a position past the row, which lets the callers treat it like a stored
// NULL.
const Value* at(std::span<const Value> row, size_t i) { return i < row.size() ? &row[i] : nullptr; }

bool compare(FilterPredicate::Op op, const Value* a, const Value* b) {
  // This must come before the comparison, since ordering the values directly could find two NULLs
  // equal. It also makes NotEquals false when one side is NULL.
  if (!a || !b || a->is_null() || b->is_null()) return false;
  using O = FilterPredicate::Op;
  const auto c = *a <=> *b;
  switch (op) {
    case O::Equals: return *a == *b;
    case O::NotEquals: return !(*a == *b);
    case O::GreaterThan: return c > 0;
    case O::GreaterThanOrEqual: return c >= 0;
    case O::LessThan: return c < 0;
    case O::LessThanOrEqual: return c <= 0;
  }
  return false;
}

}  // namespace

// Values are compared as stored, with no affinity or collation applied, so the predicate must hold
// only comparisons for which that is right. Folding unknown into false is sound here because the
// tree has no negation that could turn it into true.
bool evaluate_predicate(const FilterPredicate& predicate, std::span<const Value> row) {
  using P = FilterPredicate;
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, P::CompareValue>) {
          return compare(x.op, at(row, x.column_idx), &x.value);
        } else if constexpr (std::is_same_v<T, P::CompareColumns>) {
          return compare(x.op, at(row, x.left_idx), at(row, x.right_idx));
        } else if constexpr (std::is_same_v<T, P::IsNull>) {
          const Value* v = at(row, x.column_idx);
          return !v || v->is_null();
        } else if constexpr (std::is_same_v<T, P::IsNotNull>) {
          const Value* v = at(row, x.column_idx);
          return v && !v->is_null();
        } else if constexpr (std::is_same_v<T, P::And>) {
          return evaluate_predicate(*x.left, row) && evaluate_predicate(*x.right, row);
        } else if constexpr (std::is_same_v<T, P::Or>) {
          return evaluate_predicate(*x.left, row) || evaluate_predicate(*x.right, row);
        } else {
          // None, the default predicate, accepts every row.
          return true;
        }
      },
      predicate.v);
}

}  // namespace quarn_core::incremental
