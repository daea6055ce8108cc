#pragma once
// HAVING as a circuit computes it. The logical plan keeps HAVING as a
// Filter over the grouped result with its aggregate calls written out, and
// may name grouping columns the result does not show: no operator can
// evaluate that on a result row. The rewrite makes each call the condition
// needs a column of the aggregate (one it computes already, or one more),
// filters the aggregate's rows on those columns and the grouping columns,
// and computes the result columns above the filter, dropping the added
// ones. A group's row then enters and leaves the view as the group crosses
// the condition.
//
// Names in HAVING are looked up as SQL does: a column of the grouped rows
// first, which must be a grouping column (any other column outside an
// aggregate call is refused), then a result column's name.
#include <optional>

#include "quarn_core/incremental/logical_plan.h"
#include "quarn_core/result.h"

namespace quarn_core::incremental {

// The plan that computes `f` when `f` filters a grouped result (an
// Aggregate, or a Projection over one) on aggregate calls or on columns its
// input does not show; nothing when `f` is an ordinary filter. The plan's
// top is a Projection, or a Filter whose input is no longer in need of it.
Result<std::optional<PlanRef>> having_as_plan(const LogicalPlan::Filter& f);

}  // namespace quarn_core::incremental
