/*
 * Tests the plan in a fixed order to choose which emitter compiles the code for a joined row. The
 * first three choices return at once, so the DISTINCT label placed at the end serves the sorter
 * and direct-output paths alone.
 */
#include "quarn_core/translate/emitter/loop_body.h"

#include "quarn_core/translate/emitter/aggregation.h"
#include "quarn_core/translate/emitter/group_by.h"
#include "quarn_core/translate/emitter/order_by.h"
#include "quarn_core/translate/plan.h"
#include "quarn_core/translate/emitter/result_row.h"
#include "quarn_core/translate/translate_ctx.h"
#include "quarn_core/translate/emitter/window.h"
#include "quarn_core/vdbe/builder.h"

namespace quarn_core::translate {

Result<void> emit_loop_body(vdbe::ProgramBuilder& p, TranslateCtx& ctx, const SelectPlan& plan) {
  if (plan.window) return emit_window_loop_body(p, ctx, plan);
  // A GROUP BY without expressions falls through, so such a plan is handled as an ungrouped
  // aggregation if it has aggregates.
  if (plan.group_by && !plan.group_by->exprs.empty()) return group_by_loop_body(p, ctx, plan);
  if (!plan.aggregates.empty()) return emit_ungrouped_aggregation_step(p, ctx, plan);
  if (!plan.order_by.empty()) {
    QTRY_VOID(EmitOrderBy::sorter_insert(p, ctx, plan));
  } else {
    if (!ctx.result_cols_start_reg) return Err(TolveError::internal("result registers must be initialized"));
    // A row skipped by OFFSET goes on with the innermost table's next row.
    const auto skip = plan.join_order.empty() ? ctx.label_main_loop_end
                                              : ctx.loops[plan.join_order.back().original_idx].labels.next;
    // A spent LIMIT leaves the whole loop nest, while OFFSET moves on by one row; without a table
    // both exits are the same label.
    QTRY_VOID(emit_select_result(p, ctx.resolver, plan, ctx.label_main_loop_end, skip, false, ctx.offset_reg,
                                 *ctx.result_cols_start_reg, ctx.limit_ctx));
  }
  if (plan.distinctness.is_distinct()) {
    const auto& d = std::get<Distinctness::Distinct>(plan.distinctness.v);
    if (!d.ctx) return Err(TolveError::internal("distinct context must exist"));
    // A duplicate row goes on to the next row, as a skipped one does.
    QTRY_VOID(p.preassign_label_to_next_insn(d.ctx->label_on_conflict));
  }
  return {};
}

}  // namespace quarn_core::translate
