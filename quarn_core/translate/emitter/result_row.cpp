/*
 * Turns one row into the instructions that deliver it to the query's destination.
 * emit_select_result computes the result columns into consecutive registers, applies OFFSET,
 * DISTINCT and LIMIT around them, and passes the registers to emit_columns_to_destination. The
 * ORDER BY read-back calls that second function directly, with registers it has filled from the
 * sorter. A row writer is handled in emit_select_result instead, because its write needs the plan
 * and not just the registers.
 */
#include "quarn_core/translate/emitter/result_row.h"

#include "quarn_core/btree_table.h"
#include "quarn_core/index.h"
#include "quarn_core/translate/expr/custom_types.h"
#include "quarn_core/translate/expr/expr_translator.h"
#include "quarn_core/translate/expr/expr_walk.h"
#include "quarn_core/translate/plan.h"
#include "quarn_core/translate/dml/row_write.h"
#include "quarn_core/translate/translate_ctx.h"
#include "quarn_core/vdbe/builder.h"

namespace quarn_core::translate {

namespace {

namespace insn = vdbe::insn;
using vdbe::to_u16;
using X = ast::Expr;

// The rarer destinations, out of line: a top-level SELECT's rows go to
// ResultRow.
[[gnu::noinline]] Result<void> to_ephemeral_index(vdbe::ProgramBuilder& p, const QueryDestination::EphemeralIndex& d,
                                                  size_t start, size_t n) {
  // Here the row is the key to take out of the index, and a key that is not there raises no error.
  if (d.is_delete) {
    p.emit_insn(insn::IdxDelete{.start_reg = start, .num_regs = n, .cursor_id = d.cursor_id,
                                .raise_error_if_no_matching_entry = false});
    return {};
  }
  const size_t record = p.alloc_register();
  // A sorter gets the row in result order; the column reordering and sequence number below apply
  // to a real index only.
  if (d.sorter) {
    p.emit_insn(insn::MakeRecord{.start_reg = QTRY(to_u16(start)), .count = QTRY(to_u16(n)),
                                 .dest_reg = QTRY(to_u16(record)), .index_name = d.index->name,
                                 .affinity_str = d.affinity_str ? std::optional(*d.affinity_str) : std::nullopt});
    p.emit_insn(insn::SorterInsert{.cursor_id = d.cursor_id, .record_reg = record});
    return {};
  }
  size_t first = start;
  size_t count = n;
  const auto& ix = *d.index;
  // An ephemeral index as wide as the row gets its key in index column order, with pos_in_table
  // naming the result column to take. For a row in registers 5 and 6 and positions 1, 0, register
  // 6 is copied to the first key register and 5 to the second. Any other index gets the row
  // unchanged.
  if (ix.ephemeral && ix.columns.size() == n) {
    bool in_order = true;
    for (size_t k = 0; k < n; ++k) in_order = in_order && ix.columns[k].pos_in_table == k;
    if (in_order && !ix.has_rowid) {
      // The row's own registers are the key.
    } else {
      first = p.alloc_registers(n + (ix.has_rowid ? 1 : 0));
      if (in_order) {
        p.emit_insn(insn::Copy{.src_reg = start, .dst_reg = first, .extra_amount = n - 1});
      } else {
        for (size_t k = 0; k < n; ++k) {
          p.emit_insn(insn::Copy{.src_reg = start + ix.columns[k].pos_in_table, .dst_reg = first + k, .extra_amount = 0});
        }
      }
      // The trailing sequence number makes each key distinct, so rows with equal columns are all
      // kept.
      if (ix.has_rowid) p.emit_insn(insn::Sequence{.cursor_id = d.cursor_id, .target_reg = first + n});
      count = n + (ix.has_rowid ? 1 : 0);
    }
  }
  p.emit_insn(insn::MakeRecord{.start_reg = QTRY(to_u16(first)), .count = QTRY(to_u16(count)),
                               .dest_reg = QTRY(to_u16(record)),
                               .index_name = ix.name,
                               .affinity_str = d.affinity_str ? std::optional(*d.affinity_str) : std::nullopt});
  p.emit_insn(insn::IdxInsert{.cursor_id = d.cursor_id, .record_reg = record, .unpacked_start = std::nullopt,
                              .unpacked_count = std::nullopt, .flags = vdbe::IdxInsertFlags(8)});
  return {};
}

[[gnu::noinline]] Result<void> to_ephemeral_table(vdbe::ProgramBuilder& p, const QueryDestination::EphemeralTable& d,
                                                  size_t start, size_t n) {
  p.constant_span_end_all();
  const size_t record = p.alloc_register();
  const std::string& name = d.table->name;
  if (d.rowid_mode == EphemeralRowidMode::FromResultColumns) {
    // The last result column is the rowid and the ones before it form the record. Three columns
    // from register 10 give a record of registers 10 and 11 and the key in 12; a single column
    // serves as both.
    const size_t fields = n == 1 ? 1 : n - 1;
    p.emit_insn(insn::MakeRecord{.start_reg = QTRY(to_u16(start)), .count = QTRY(to_u16(fields)),
                                 .dest_reg = QTRY(to_u16(record)), .index_name = name, .affinity_str = std::nullopt});
    p.emit_insn(insn::Insert{.cursor = d.cursor_id, .key_reg = start + n - 1, .record_reg = record,
                             .flag = vdbe::InsertFlags(6), .table_name = name});
    return {};
  }
  if (n >= 1) {
    p.emit_insn(insn::MakeRecord{.start_reg = QTRY(to_u16(start)), .count = QTRY(to_u16(n)),
                                 .dest_reg = QTRY(to_u16(record)),
                                 .index_name = name, .affinity_str = std::nullopt});
  }
  const size_t key = p.alloc_register();
  // The generated rowid keeps equal rows apart, where the mode above takes the key from the row
  // itself.
  p.emit_insn(insn::NewRowid{.cursor = d.cursor_id, .rowid_reg = key, .prev_largest_reg = 0});
  p.emit_insn(insn::Insert{.cursor = d.cursor_id, .key_reg = key, .record_reg = record, .flag = vdbe::InsertFlags(4),
                           .table_name = name});
  return {};
}

// An EXISTS body computes no column: its parameters are still the
// statement's.
[[gnu::noinline]] Result<void> register_result_variables(vdbe::ProgramBuilder& p,
                                                         const std::vector<ResultSetColumn>& columns) {
  for (const auto& rc : columns) {
    // Every node is descended into, so parameters nested inside larger expressions are registered
    // too.
    QTRY(walk_expr(rc.expr, [&](const X& e) -> Result<WalkDecision> {
      if (const auto* v = e.as<ast::Variable>()) p.register_variable(v->name.value_or(""), v->index);
      return WalkDecision::Descend;
    }));
  }
  return {};
}

[[gnu::noinline]] Result<void> emit_row_write(vdbe::ProgramBuilder& p, const SelectPlan& plan,
                                              const QueryDestination::RowWriter& w, size_t start) {
  if (plan.result_columns.size() != 1 || !w.write || !w.write->chosen || plan.table_references.joined_tables.empty()) {
    return Err(TolveError::internal("a row written in the loop is named by its rowid alone"));
  }
  // The loop stands on the row unless it walks an index (the table cursor
  // is then at most due for a deferred seek).
  const auto& op = plan.table_references.joined_tables.front().op;
  const bool on_row = !op.index() && (op.scan() || op.search());
  // The label lands ahead of the LIMIT count in emit_select_result, so a row that leaves emit_row
  // through it still counts against the LIMIT.
  const auto row_done = p.allocate_label();
  QTRY_VOID(w.write->emit_row(p, start, on_row, row_done));
  return p.preassign_label_to_next_insn(row_done);
}

}  // namespace

Result<void> emit_columns_to_destination(vdbe::ProgramBuilder& p, const QueryDestination& d, size_t start, size_t n) {
  // The branch is picked by the destination's type. A row writer has no branch here and would end
  // in the final error, so callers must deal with it beforehand.
  return std::visit(
      [&]<class D>(const D& dest) -> Result<void> {
        if constexpr (std::is_same_v<D, QueryDestination::ResultRows>) {
          p.emit_insn(insn::ResultRow{.start_reg = start, .count = n});
        } else if constexpr (std::is_same_v<D, QueryDestination::CoroutineYield>) {
          p.emit_insn(insn::Yield{.yield_reg = dest.yield_reg, .end_offset = vdbe::BranchOffset::offset(0),
                                  .subtype_clear_start_reg = start, .subtype_clear_count = n});
        } else if constexpr (std::is_same_v<D, QueryDestination::EphemeralIndex>) {
          QTRY_VOID(to_ephemeral_index(p, dest, start, n));
        } else if constexpr (std::is_same_v<D, QueryDestination::EphemeralTable>) {
          QTRY_VOID(to_ephemeral_table(p, dest, start, n));
        } else if constexpr (std::is_same_v<D, QueryDestination::ExistsSubqueryResult>) {
          // One row settles EXISTS, so the registers from `start` are not read; emit_select_result
          // may not even have filled them.
          p.emit_insn(insn::Integer{.value = 1, .dest = dest.result_reg});
        } else if constexpr (std::is_same_v<D, QueryDestination::RowValueSubqueryResult>) {
          // Width zero is refused before the copy, as n - 1 would wrap around. extra_amount counts
          // the registers after the first, so n - 1 copies n of them.
          if (n != dest.num_regs || n == 0) return Err(TolveError::internal("row value width differs from the row's"));
          p.emit_insn(insn::Copy{.src_reg = start, .dst_reg = dest.result_reg_start, .extra_amount = n - 1});
        } else if constexpr (std::is_same_v<D, QueryDestination::RowSet>) {
          if (n != 1) return Err(TolveError::internal("a row set takes one register"));
          p.emit_insn(insn::RowSetAdd{.rowset_reg = dest.rowset_reg, .value_reg = start});
        } else {
          return Err(TolveError::internal("query destination is unset"));
        }
        return {};
      },
      d.v);
}

Result<void> emit_select_result(vdbe::ProgramBuilder& p, const Resolver& resolver, const SelectPlan& plan,
                                std::optional<vdbe::BranchOffset> limit_exit, std::optional<vdbe::BranchOffset> offset_skip,
                                bool aggregates_only, std::optional<size_t> offset_reg, size_t start,
                                const std::optional<LimitCtx>& limit_ctx) {
  const bool distinct = plan.distinctness.is_distinct();
  const bool skip_offset = offset_reg && limit_exit && offset_skip;
  // Without DISTINCT a skipped row is dropped before any column is computed. With DISTINCT the
  // test has to wait until duplicates are gone: for the values 1, 1, 2 and OFFSET 1, the first 1
  // uses up the offset, the second is dropped as a duplicate and 2 is sent.
  if (!distinct && skip_offset) {
    p.emit_insn(insn::IfPos{.reg = *offset_reg, .target_pc = *offset_skip, .decrement_by = 1});
  }
  const size_t n = plan.result_columns.size();
  const auto& dest = plan.query_destination.v;
  // With DISTINCT the columns are computed even for EXISTS, since deduplication reads their
  // registers.
  if (std::holds_alternative<QueryDestination::ExistsSubqueryResult>(dest) && !distinct) {
    QTRY_VOID(register_result_variables(p, plan.result_columns));
  } else {
    // For these destinations the registers count as reused between rows, so a constant column is
    // loaded again with each row instead of once ahead of the loop.
    const bool reused = std::holds_alternative<QueryDestination::CoroutineYield>(dest) ||
                        std::holds_alternative<QueryDestination::EphemeralIndex>(dest) ||
                        std::holds_alternative<QueryDestination::EphemeralTable>(dest);
    for (size_t i = 0; i < n; ++i) {
      const auto& rc = plan.result_columns[i];
      // All n registers are sent on below, so those passed over here must already hold their
      // values.
      if (aggregates_only && !rc.contains_aggregates) continue;
      // The union target is state shared through the resolver. It is put back before the result is
      // checked, so an error returned by QTRY does not leave this column's target behind.
      const auto outer = resolver.union_target;
      if (rc.union_target) resolver.union_target = rc.union_target;
      auto done = reused ? translate_expr_no_constant_opt(p, &plan.table_references, rc.expr, start + i, resolver,
                                                          NoConstantOptReason::RegisterReuse)
                         : translate_expr(p, &plan.table_references, rc.expr, start + i, resolver);
      resolver.union_target = outer;
      QTRY(std::move(done));
    }
  }
  if (distinct) {
    const auto& d = std::get<Distinctness::Distinct>(plan.distinctness.v);
    if (!d.ctx) return Err(TolveError::internal("a DISTINCT plan has its context"));
    // Deduplication comes ahead of the array decoding, so it compares the values as computed and
    // not their text form.
    d.ctx->emit_deduplication_insns(p, n, start);
    if (skip_offset) p.emit_insn(insn::IfPos{.reg = *offset_reg, .target_pc = *offset_skip, .decrement_by = 1});
  }
  // Arrays leave as their text form.
  if (std::holds_alternative<QueryDestination::ResultRows>(dest)) {
    QTRY_VOID(emit_array_decode_for_results(p, plan.result_columns, start, &plan.table_references));
  }
  if (const auto* w = std::get_if<QueryDestination::RowWriter>(&dest)) {
    QTRY_VOID(emit_row_write(p, plan, *w, start));
  } else {
    QTRY_VOID(emit_columns_to_destination(p, plan.query_destination, start, n));
  }
  // The row is counted after it has been sent: with LIMIT 1 the counter drops to zero behind the
  // first row and the jump leaves. A counter that starts at zero would be stepped past it, which
  // is why init_limit jumps over the loop in that case.
  if (limit_exit && plan.limit) {
    if (!limit_ctx) return Err(TolveError::internal("limit_ctx must be Some if plan.limit is Some"));
    p.emit_insn(insn::DecrJumpZero{.reg = limit_ctx->limit_reg, .target_pc = *limit_exit});
  }
  return {};
}

}  // namespace quarn_core::translate
