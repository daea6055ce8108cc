#pragma once
// What the view plan builder reads off the syntax tree before translating
// an expression: which calls are aggregates, whether a result column
// aggregates, and the name of a result column written without an alias.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "quarn_core/functions/func.h"

namespace quarn_parser::ast {
struct Expr;
struct ResultColumn;
}

namespace quarn_core::incremental {

// The aggregate that a call of `name` with `arg_count` arguments is (ASCII
// case ignored): avg, count, group_concat, string_agg, sum, total and
// array_agg with any count, max and min with exactly one (the scalar
// forms take more). Nothing for every other call.
std::optional<functions::AggFunc> parse_aggregate_function(std::string_view name, size_t arg_count);

// The expression calls an aggregate: directly, or inside a binary or unary
// operand, a parenthesised list, a function's argument, or a CASE's WHEN,
// THEN or ELSE (not its operand). Calls anywhere else are not looked for.
bool expr_has_aggregate(const quarn_parser::ast::Expr& e);

// The output name of a result column without an alias: the identifier, the
// column of t.c, the function's name as written (count(*) for a star
// call), else "expr".
std::string expr_to_column_name(const quarn_parser::ast::Expr& e);

// The alias written for a result column; nothing when none was written
// (the parser's record of the column's source text is no alias).
std::optional<std::string> written_alias(const quarn_parser::ast::ResultColumn& column);

}  // namespace quarn_core::incremental
