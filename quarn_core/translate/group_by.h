#pragma once
// GROUP BY around the main loop. Before the loops the set-up lays out the
// registers and labels and opens the group sorter; in the loop each row's
// keys, bare values and aggregate leaf columns go into the sorter; after
// the loops the aggregation phase reads the rows back in key order, calls
// the output subroutine when the key changes and the clearing subroutine
// when a group starts, and steps the aggregates. The output subroutine
// applies HAVING and hands the group's row to the ORDER BY sorter or the
// destination. A group's bare columns come from its first row.
#include <optional>
#include <utility>
#include <vector>

#include "quarn_core/result.h"
#include "quarn_core/translate/plan.h"

namespace quarn_core::vdbe {
class ProgramBuilder;
}

namespace quarn_core::translate {

class TranslateCtx;
class Resolver;

struct EmitGroupBy {
  static Result<void> init(vdbe::ProgramBuilder& program, TranslateCtx& ctx, const SelectPlan& plan);
};

// The loop body of a grouped query: one row into the group sorter.
Result<void> group_by_sorter_insert(vdbe::ProgramBuilder& program, TranslateCtx& ctx, const SelectPlan& plan);
Result<void> group_by_agg_phase(vdbe::ProgramBuilder& program, TranslateCtx& ctx, const SelectPlan& plan);
Result<void> group_by_emit_row_phase(vdbe::ProgramBuilder& program, TranslateCtx& ctx, SelectPlan& plan);

// The direction and NULLS order of each GROUP BY key, taken from the
// ORDER BY terms that name it, so that one sort may serve both.
std::vector<std::pair<SortOrder, std::optional<NullsOrder>>> compute_group_by_sort_order(
    const std::vector<ast::Expr>& group_by, const std::vector<OrderTerm>& order_by,
    const std::vector<Aggregate>& aggregates, const Resolver& resolver);

}  // namespace quarn_core::translate
