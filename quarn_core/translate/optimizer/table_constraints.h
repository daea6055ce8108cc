#pragma once
// The WHERE and ON terms as constraints on one table's columns. A
// comparison of a column, the rowid or an indexed expression with a side
// that does not read the table may key a seek; an IN list of single values
// seeks once per value; an OR term every branch of which bounds the table
// may become a union of seeks; LIKE, NOT IN and the like only narrow the
// row estimate. Each constraint carries its selectivity and the affinity
// and collation it compares under. The terms a virtual table or a table
// function is offered are told apart here too.
#include <cstddef>
#include <optional>
#include <utility>

#include "quarn_core/result.h"
#include "quarn_core/virtual_index_info.h"

namespace quarn_parser::ast {
struct Expr;
}  // namespace quarn_parser::ast
namespace quarn_core::translate {
class JoinedTable;
}  // namespace quarn_core::translate

namespace quarn_core::translate::access {

struct AccessPlanState;

// Gathers the constraints of table t from the terms not yet consumed; its
// indexes are known by then (they decide an equality's selectivity). An
// outer-joined table takes only its own ON terms, the other tables no ON
// term of an outer join.
Result<void> collect_constraints(AccessPlanState& ap, size_t t);

// The share of table t's rows that pass its terms reading no other table.
double self_selectivity(const AccessPlanState& ap, size_t t);

// A term "hidden column of jt = value" or "hidden column IS NULL" (value
// null): the column and the value.
std::optional<std::pair<size_t, const quarn_parser::ast::Expr*>> hidden_column_term(
    const quarn_parser::ast::Expr& term, const JoinedTable& jt);

// A term a virtual table is offered: a comparison of one of its columns
// with a value that does not read the table, with the operator as the
// column sees it; or a table-function argument given as NULL (an equality
// with no value).
struct VirtualTerm {
  size_t column = 0;
  VirtualConstraintOp op = VirtualConstraintOp::Eq;
  const quarn_parser::ast::Expr* value = nullptr;
};
std::optional<VirtualTerm> virtual_table_term(const quarn_parser::ast::Expr& term, const JoinedTable& jt);

}  // namespace quarn_core::translate::access
