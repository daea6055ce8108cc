#include "quarn_core/translate/optimizer/optimize.h"

#include <vector>

#include "quarn_core/translate/emitter/display.h"
#include "quarn_core/translate/emitter/group_by.h"
#include "quarn_core/translate/main_loop/materialized_build_input.h"
#include "quarn_core/translate/optimizer/access_path.h"
#include "quarn_core/translate/optimizer/index_method_plan.h"
#include "quarn_core/translate/optimizer/lift_common_subexpressions.h"
#include "quarn_core/translate/optimizer/min_max_access.h"
#include "quarn_core/translate/optimizer/unnest.h"
#include "quarn_core/translate/plan.h"
#include "quarn_core/translate/translate_ctx.h"

namespace quarn_core::translate {

Result<OptimizedSelect> optimize_select(vdbe::ProgramBuilder& p, SelectPlan& plan, TranslateCtx& ctx) {
  OptimizedSelect out;
  if (!plan.non_from_clause_subqueries.empty()) {
    QTRY_VOID(unnest_exists_subqueries(plan, ctx.resolver));
    ctx.grow_tables(p, plan.table_references.joined_tables.size());
  }
  QTRY_VOID(transform_match_to_fts_match(plan.where_clause, ctx.resolver, plan.table_references.joined_tables));
  QTRY_VOID(lift_common_subexpressions_from_binary_or_terms(plan.where_clause));
  // A query an index method answers keeps the table's FROM place.
  out.by_index_method = QTRY(plan_index_method_access(plan, ctx.resolver));
  out.min_max = !out.by_index_method && QTRY(plan_min_max_access(plan, ctx.resolver));
  // Rows reach the ORDER BY sorter straight from the loops only without
  // grouping, aggregates or windows: only then can the loops' order do.
  const bool loops_order_rows = !plan.group_by && plan.aggregates.empty() && !plan.window;
  // A grouped query asks the loops for its keys' order: then it groups as
  // the rows come, without the sorter.
  std::vector<OrderTerm> group_order;
  if (plan.group_by && !plan.group_by->exprs.empty() && !plan.window) {
    const bool folded = fold_order_by_into_group_by(plan);
    group_order = group_by_order_terms(*plan.group_by, folded);
  }
  std::vector<OrderTerm>* wanted = loops_order_rows ? &plan.order_by : group_order.empty() ? nullptr : &group_order;
  if (!out.by_index_method) {
    plan.estimated_output_rows =
        QTRY(optimize_join_order(plan.table_references, plan.where_clause, plan.join_order,
                                 plan.non_from_clause_subqueries, ctx.resolver, wanted, !plan.group_by));
  }
  if (wanted == &group_order && group_order.empty()) plan.group_by->sort_elided = true;
  QTRY_VOID(prune_join_order_for_materialized_inputs(plan, ctx));
  log_optimized_plan(plan);
  return out;
}

}  // namespace quarn_core::translate
