#pragma once
// Checks and rewrites of SELECT planning around grouping: the HAVING clause
// split, its alias rule and its aggregates; column numbers in GROUP BY and
// ORDER BY; and the final check that every expression needing one value
// yields one.
#include <string_view>
#include <vector>

#include "quarn_core/result.h"
#include "quarn_parser/src/ast/expr.h"

namespace quarn_core::translate {

namespace ast = quarn_parser::ast;
class Resolver;
struct Aggregate;
struct ResultSetColumn;
struct SelectPlan;
struct TableReferences;

// The HAVING conjuncts, bound, with their aggregates entered. An aggregate
// over the alias of an aggregate result column is refused.
Result<std::vector<ast::Expr>> process_having_clause(ast::Expr having, TableReferences& refs,
                                                     std::vector<ResultSetColumn>& columns, const Resolver& resolver,
                                                     std::vector<Aggregate>& aggregates);

// GROUP BY 2 or ORDER BY 2 becomes a copy of result column 2; a number out
// of range is refused (the message always says "1st").
Result<void> replace_column_number_with_copy_of_column_expr(ast::Expr& e, const std::vector<ResultSetColumn>& columns,
                                                            std::string_view clause);

Result<void> validate_expr_correct_column_counts(const SelectPlan& plan);

// GROUP BY may read only the query's own tables, directly or through a
// subquery ("no such column: t.a" for a column of an enclosing query).
Result<void> validate_group_by_outer_scope_refs(const SelectPlan& plan);

}  // namespace quarn_core::translate
