#pragma once
// The condition a view's filter operator tests on each input row. As in
// SQL, every comparison with a NULL operand is false (NULL = NULL too);
// only IsNull and IsNotNull look for NULL. A column position past the end
// of the row reads as NULL.
#include <cstddef>
#include <variant>

#include "quarn_core/value.h"
#include "quarn_parser/src/ast/box.h"

namespace quarn_core::incremental {

struct FilterPredicate {
  enum class Op : uint8_t { Equals, NotEquals, GreaterThan, GreaterThanOrEqual, LessThan, LessThanOrEqual };
  // row[column_idx] op value.
  struct CompareValue {
    Op op = Op::Equals;
    size_t column_idx = 0;
    Value value;
  };
  // row[left_idx] op row[right_idx].
  struct CompareColumns {
    Op op = Op::Equals;
    size_t left_idx = 0;
    size_t right_idx = 0;
  };
  struct IsNull {
    size_t column_idx = 0;
  };
  struct IsNotNull {
    size_t column_idx = 0;
  };
  // The second operand is evaluated only when the first does not decide.
  struct And {
    quarn_parser::ast::Box<FilterPredicate> left;
    quarn_parser::ast::Box<FilterPredicate> right;
  };
  struct Or {
    quarn_parser::ast::Box<FilterPredicate> left;
    quarn_parser::ast::Box<FilterPredicate> right;
  };
  struct None {};

  std::variant<CompareValue, CompareColumns, IsNull, IsNotNull, And, Or, None> v = None{};
};

bool evaluate_predicate(const FilterPredicate& predicate, std::span<const Value> row);

}  // namespace quarn_core::incremental
