/*
 * Emits the bytecode for a VALUES list, either row by row into the coroutine of an enclosing
 * subquery or as a complete statement body. At the top level the rows form a coroutine that is
 * defined and consumed in the same program: a loop resumes it, skips rows while the OFFSET counter
 * is positive, copies the row and delivers it. Delivery picks its instructions by the plan's
 * destination and hands the kinds it does not treat itself to the general column emitter. The
 * first row sets the width, so the list must hold at least one row.
 */
#include "quarn_core/translate/emitter/values.h"

#include <fmt/format.h>

#include <utility>

#include "quarn_core/btree_table.h"
#include "quarn_core/index.h"
#include "quarn_core/translate/expr/expr_translator.h"
#include "quarn_core/translate/plan.h"
#include "quarn_core/translate/emitter/result_row.h"
#include "quarn_core/translate/translate_ctx.h"
#include "quarn_core/vdbe/builder.h"

namespace quarn_core::translate {

namespace {

namespace insn = vdbe::insn;
using vdbe::to_u16;

}  // namespace

// Returns the first of the n registers that the rows share: a row is complete in them at its Yield
// and is overwritten once the coroutine is resumed.
Result<size_t> emit_values_in_subquery(vdbe::ProgramBuilder& p, const SelectPlan& plan, TranslateCtx& ctx,
                                       size_t yield_reg) {
  const size_t n = plan.values.front().size();
  if (!ctx.result_cols_start_reg) ctx.result_cols_start_reg = p.alloc_registers(n);
  const size_t r = *ctx.result_cols_start_reg;
  // The rows an INSERT writes: union_value packs into the UNION type of the
  // column a value goes to.
  const auto targets = std::exchange(ctx.resolver.values_union_targets, {});
  // The column targets have just been taken out of the resolver, so a VALUES nested in one of
  // these expressions does not pick them up.
  const auto outer = ctx.resolver.union_target;
  for (const auto& row : plan.values) {
    for (size_t i = 0; i < row.size() && i < n; ++i) {
      ctx.resolver.union_target = i < targets.size() ? targets[i] : nullptr;
      // Constants must be computed in place. Moved out to run once, the values of VALUES (1), (2)
      // would both go to register r before the first Yield, and both rows would read the same
      // value.
      auto done = translate_expr_no_constant_opt(p, nullptr, row[i], r + i, ctx.resolver,
                                                 NoConstantOptReason::RegisterReuse);
      // Put back before the result is checked, so a failed expression does not leave its column's
      // target behind.
      ctx.resolver.union_target = outer;
      QTRY(std::move(done));
    }
    p.emit_insn(insn::Yield{.yield_reg = yield_reg, .end_offset = vdbe::BranchOffset::offset(0),
                            .subtype_clear_start_reg = r, .subtype_clear_count = n});
  }
  return r;
}

Result<size_t> emit_toplevel_values(vdbe::ProgramBuilder& p, const SelectPlan& plan, TranslateCtx& ctx) {
  const size_t y = p.alloc_register();
  const auto defined = p.allocate_label();
  const auto body = p.allocate_label();
  // Jumps over the body to defined; the body runs when the loop below yields to it.
  p.emit_insn(insn::InitCoroutine{.yield_reg = y, .jump_on_definition = defined, .start_offset = body});
  QTRY_VOID(p.preassign_label_to_next_insn(body));
  const size_t r = QTRY(emit_values_in_subquery(p, plan, ctx, y));
  p.emit_insn(insn::EndCoroutine{.yield_reg = y});
  QTRY_VOID(p.preassign_label_to_next_insn(defined));
  // Points the coroutine at body again and, with offset 0, goes straight on into the loop.
  p.emit_insn(insn::InitCoroutine{.yield_reg = y, .jump_on_definition = vdbe::BranchOffset::offset(0),
                                  .start_offset = body});
  const auto end = p.allocate_label();
  const auto top = p.allocate_label();
  QTRY_VOID(p.preassign_label_to_next_insn(top));
  p.emit_insn(insn::Yield{.yield_reg = y, .end_offset = end, .subtype_clear_start_reg = 0, .subtype_clear_count = 0});
  const auto skip = p.allocate_label();
  // With OFFSET 2 the register goes 2, 1, 0: two rows jump to skip and the third is delivered.
  if (ctx.offset_reg) p.emit_insn(insn::IfPos{.reg = *ctx.offset_reg, .target_pc = skip, .decrement_by = 1});
  const size_t n = plan.values.front().size();
  const size_t m = p.alloc_registers(n);
  // Delivery may decode arrays in place, so it works on m and leaves the coroutine's own registers
  // alone.
  for (size_t i = 0; i < n; ++i) p.emit_insn(insn::Copy{.src_reg = r + i, .dst_reg = m + i, .extra_amount = 0});
  QTRY_VOID(emit_values_to_destination(p, plan, ctx, m, n, end));
  QTRY_VOID(p.preassign_label_to_next_insn(skip));
  p.emit_insn(insn::Goto{.target_pc = top});
  QTRY_VOID(p.preassign_label_to_next_insn(end));
  return m;
}

Result<void> emit_values_to_destination(vdbe::ProgramBuilder& p, const SelectPlan& plan, TranslateCtx& ctx,
                                        size_t start, size_t n, vdbe::BranchOffset end) {
  const auto& dest = plan.query_destination;
  if (std::holds_alternative<QueryDestination::ResultRows>(dest.v)) {
    // A column every row gives as an array leaves as its text form, as a
    // SELECT's would.
    for (size_t i = 0; i < n; ++i) {
      // Decided once per column, since the same instructions serve all rows. NULL literals do not
      // count: an array and a NULL are decoded, an array and a 1 are not, and a column of NULLs
      // leaves any false.
      bool any = false, all = true;
      for (const auto& row : plan.values) {
        if (i >= row.size()) {
          all = false;
          break;
        }
        const auto* lit = row[i].as<ast::Literal>();
        if (lit && std::holds_alternative<ast::Literal::Null>(lit->v)) continue;
        const bool a = expr_is_array(row[i], &plan.table_references);
        any = any || a;
        all = all && a;
      }
      if (!any || !all) continue;
      const auto null = p.allocate_label();
      p.emit_insn(insn::IsNull{.reg = start + i, .target_pc = null});
      p.emit_insn(insn::ArrayDecode{.reg = start + i});
      QTRY_VOID(p.preassign_label_to_next_insn(null));
    }
    p.emit_insn(insn::ResultRow{.start_reg = start, .count = n});
    // Counted after the row has left: with LIMIT 1 the register drops to 0 on the first row and
    // control goes to end.
    if (ctx.limit_ctx) p.emit_insn(insn::DecrJumpZero{.reg = ctx.limit_ctx->limit_reg, .target_pc = end});
    return {};
  }
  if (const auto* t = std::get_if<QueryDestination::EphemeralTable>(&dest.v)) {
    const size_t rec = p.alloc_register();
    const size_t key = p.alloc_register();
    p.emit_insn(insn::MakeRecord{.start_reg = QTRY(to_u16(start)), .count = QTRY(to_u16(n)),
                                 .dest_reg = QTRY(to_u16(rec)),
                                 .index_name = t->table->name, .affinity_str = std::nullopt});
    // A new rowid per row keeps equal rows apart in the table.
    p.emit_insn(insn::NewRowid{.cursor = t->cursor_id, .rowid_reg = key, .prev_largest_reg = 0});
    p.emit_insn(insn::Insert{.cursor = t->cursor_id, .key_reg = key, .record_reg = rec,
                             .flag = vdbe::InsertFlags(4), .table_name = t->table->name});
    return {};
  }
  if (const auto* ix = std::get_if<QueryDestination::EphemeralIndex>(&dest.v); ix && !ix->is_delete) {
    if (n != ix->index->columns.size()) {
      return Err(TolveError::corrupt(fmt::format("VALUES column count {} does not match index column count {}", n,
                                                 ix->index->columns.size())));
    }
  }
  return emit_columns_to_destination(p, dest, start, n);
}

}  // namespace quarn_core::translate
