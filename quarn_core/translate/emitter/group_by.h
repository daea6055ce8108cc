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

// The loop body of a grouped query: one row into the group sorter, or,
// when the loop delivers the rows in group order, the row's keys compared
// with the previous group's and the aggregates stepped at once.
Result<void> group_by_loop_body(vdbe::ProgramBuilder& program, TranslateCtx& ctx, const SelectPlan& plan);
// The grouping of the sorted rows after the loops (sorter only), or of the
// current row inside the loop.
Result<void> group_by_agg_phase(vdbe::ProgramBuilder& program, TranslateCtx& ctx, const SelectPlan& plan);
Result<void> group_by_emit_row_phase(vdbe::ProgramBuilder& program, TranslateCtx& ctx, SelectPlan& plan);

// When every ORDER BY term names a distinct GROUP BY expression, the groups
// can come out in the ORDER BY order: those keys move to the front of the
// GROUP BY, in ORDER BY order and with its directions and NULLS orders,
// and the ORDER BY is emptied. Returns whether it did.
bool fold_order_by_into_group_by(SelectPlan& plan);

// The order the loops must deliver for the grouping to need no sorter:
// the keys, with their directions and NULLS orders when the groups' order
// is the output's (a folded ORDER BY), else ascending.
std::vector<OrderTerm> group_by_order_terms(const GroupBy& group_by, bool output_order);

// The direction and NULLS order of each GROUP BY key, taken from the
// ORDER BY terms that name it, so that one sort may serve both.
std::vector<std::pair<SortOrder, std::optional<NullsOrder>>> compute_group_by_sort_order(
    const std::vector<ast::Expr>& group_by, const std::vector<OrderTerm>& order_by,
    const std::vector<Aggregate>& aggregates, const Resolver& resolver);

}  // namespace quarn_core::translate
