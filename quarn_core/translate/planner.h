#pragma once
// WHERE and LIMIT planning shared by SELECT, DELETE and UPDATE: the WHERE
// expression becomes an ordered list of bound conjuncts, BETWEEN becomes two
// comparisons, LIMIT and OFFSET are bound (never evaluated: the emitter
// loads them at run time), and an expression's table mask names the joined
// tables it reads.
#include <optional>
#include <utility>
#include <vector>

#include "quarn_core/bit_set.h"
#include "quarn_core/result.h"
#include "quarn_parser/src/ast/expr.h"
#include "quarn_parser/src/ast/select.h"

namespace quarn_core::translate {

namespace ast = quarn_parser::ast;
struct TableReferences;
struct ResultSetColumn;
struct WhereTerm;
struct NonFromClauseSubquery;
class Resolver;

// Appends copies of the AND-separated pieces of `predicate`, left to right,
// looking through parentheses around a single expression. OR is not split.
void break_predicate_at_and_boundaries(const ast::Expr& predicate, std::vector<WhereTerm>& out);
void break_predicate_at_and_boundaries(const ast::Expr& predicate, std::vector<ast::Expr>& out);

// Appends the bound conjuncts of `where` to `out` (names: the tables first,
// then result-column aliases); BETWEEN is rewritten and a term that became a
// conjunction is split again. The conjuncts are moved out of `where`, which
// is left for the caller to drop.
Result<void> parse_where(ast::Expr* where, TableReferences& refs,
                         const std::vector<ResultSetColumn>* result_columns, std::vector<WhereTerm>& out,
                         const Resolver& resolver);

// x BETWEEN a AND b -> x >= a AND x <= b; NOT BETWEEN -> x < a OR x > b;
// nested ones too.
Result<void> rewrite_between_exprs(ast::Expr& e);

// Bit i: the expression reads joined table i. Outer references add nothing.
Result<BitSet> table_mask_from_expr(const ast::Expr& e, const TableReferences& refs,
                                    const std::vector<NonFromClauseSubquery>& subqueries);

// The bound LIMIT and OFFSET expressions; no table is in scope.
Result<std::pair<ast::Expr, std::optional<ast::Expr>>> parse_limit(ast::Limit limit, const Resolver& resolver);

}  // namespace quarn_core::translate
