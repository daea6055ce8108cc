#pragma once
// Correlated EXISTS and NOT EXISTS subqueries of one table become semi and
// anti joins of the enclosing query block: the subquery's table joins the
// block's FROM list, its WHERE terms join the block's WHERE terms, and the
// EXISTS term becomes true. Join ordering then picks the table's access
// like any other's and the loops stop at its first match (semi) or keep
// only the outer rows without one (anti), instead of running the subquery
// once per outer row.
#include <cstddef>
#include <vector>

#include "quarn_core/result.h"
#include "quarn_parser/src/ast/expr.h"

namespace quarn_core::translate {

namespace ast = quarn_parser::ast;

struct SelectPlan;
struct WhereTerm;
class Resolver;

// The table ids the column references of `e` name, each once, in order of
// first appearance; rowid references and subqueries are not looked into.
std::vector<ast::TableInternalId> collect_table_refs(const ast::Expr& e);

// Replaces the expression of term `pos` by the literal 1.
void replace_exists_with_true(std::vector<WhereTerm>& where, size_t pos);

// Unnests subquery `pos` of the block's non-FROM subqueries when it
// qualifies (all or nothing): true when it did, and the subquery is gone.
// Functions the subquery calls are judged deterministic through `resolver`.
Result<bool> try_unnest_exists(SelectPlan& plan, size_t pos, const Resolver& resolver);

// Offers every correlated EXISTS subquery of the block's WHERE clause.
Result<void> unnest_exists_subqueries(SelectPlan& plan, const Resolver& resolver);

}  // namespace quarn_core::translate
