#pragma once
// The rules aggregation planning applies to translated expressions: where
// aggregate calls are seen, which expressions are constant, and which may
// stand in the result of a grouped query.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "quarn_core/incremental/logical_expr.h"

namespace quarn_core::incremental {

// An aggregate call itself, or one inside a binary or unary operand, an
// alias, a scalar function's argument or a CASE's WHEN, THEN or ELSE (not
// its operand). Calls under any other node are not seen.
bool contains_aggregate(const LogicalExpr& e);

// Literals combined by operators, aliases and scalar functions (a call
// without arguments included); a column is never constant.
bool is_constant_expr(const LogicalExpr& e);

// The expression equals a grouping expression (aliases ignored on both
// sides), or is built from literals, aggregate calls and columns that
// some grouping expression names (qualifier not compared).
bool is_valid_in_group_by(const LogicalExpr& e, const std::vector<LogicalExpr>& groups);

// `e` with every aggregate call it reaches (as contains_aggregate looks)
// replaced by the column of its result. A call met before, by its debug()
// text in `key_map`, reuses that column; a new one is named "__agg_{n}"
// from `counter` and appended to `new_aggregates` with its name.
LogicalExpr replace_aggregates_with_columns_dedup(const LogicalExpr& e,
                                                  std::vector<std::pair<LogicalExpr, std::string>>& new_aggregates,
                                                  std::map<std::string, std::string>& key_map, size_t& counter);

}  // namespace quarn_core::incremental
