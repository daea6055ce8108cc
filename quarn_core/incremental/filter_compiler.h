#pragma once
// How a view's WHERE becomes the predicate of a filter operator.
//
// The filter operator compares values directly (FilterPredicate), which is
// what SQL computes only for comparisons of a column with a literal or
// another column when no affinity converts either side. Every other
// predicate part is complex: the circuit first projects each complex part
// into a temporary column of its own (__temp_filter_expr, then
// __temp_filter_expr_1, ...), filters on those, and projects the temporary
// columns away again.
#include <string>
#include <vector>

#include "quarn_core/incremental/filter_predicate.h"
#include "quarn_core/incremental/logical_expr.h"
#include "quarn_core/incremental/logical_schema.h"
#include "quarn_core/result.h"

namespace quarn_core::incremental {

inline constexpr const char* kTempFilterColumn = "__temp_filter_expr";

// The predicate of a filter on rows of `schema`: comparisons of a column
// (by name, qualifier ignored, first match) with a literal or a column,
// IS [NOT] NULL of a column, AND and OR of those. Anything else is refused
// with a parse error ("Filter predicate must be column op value or column
// op column", "Unsupported filter expression: {}", ...).
Result<FilterPredicate> compile_filter_predicate(const LogicalExpr& e, const LogicalSchema& schema);

// Whether some part of the predicate cannot be a FilterPredicate computing
// what SQL computes, and must be projected first.
bool predicate_needs_projection(const LogicalExpr& e, const LogicalSchema& schema);

// The predicate with every complex part replaced by a comparison on a new
// temporary column; `parts` receives the expressions those columns hold,
// in order, and `names` their names (chosen apart from the input's names).
LogicalExpr replace_complex_with_temp(const LogicalExpr& e, const LogicalSchema& schema,
                                      std::vector<LogicalExpr>& parts, std::vector<std::string>& names);

}  // namespace quarn_core::incremental
