/*
 * Emits the nested scan loops of a query as bytecode, one loop per joined table. init_loop opens a
 * read cursor for each table, open_loop emits the loop heads from outermost to innermost with the
 * WHERE terms due at each level, and close_loop emits the matching tails from innermost to
 * outermost. The three must run in that order, with the code for a result row emitted between the
 * last two. They share the cursors, keyed by the table's internal id, and the labels held in
 * TranslateCtx.
 */
#include "quarn_core/translate/main_loop.h"

#include <fmt/format.h>

#include "quarn_core/btree_table.h"
#include "quarn_core/column.h"
#include "quarn_core/translate/expr_translator.h"
#include "quarn_core/translate/plan.h"
#include "quarn_core/translate/planner.h"
#include "quarn_core/translate/translate_ctx.h"
#include "quarn_core/vdbe/builder.h"

namespace quarn_core::translate {

namespace {

namespace insn = vdbe::insn;

std::shared_ptr<const vdbe::TableDesc> table_desc(const std::shared_ptr<schema::BTreeTable>& t) {
  auto d = std::make_shared<vdbe::TableDesc>();
  d->name = t->name;
  d->has_rowid = t->has_rowid;
  const auto layout = schema::ColumnLayout::from_btree(*t);
  for (size_t i = 0; i < t->columns.size(); ++i) {
    const auto& c = t->columns[i];
    vdbe::TableColumnDesc cd;
    cd.name = c.name;
    cd.collation = c.declared_collation();
    cd.is_rowid_alias = c.is_rowid_alias();
    // A generated column leaves storage_pos unset. The others get their position from the layout,
    // because their index in the table need not equal their place in the stored record.
    if (!c.is_generated()) cd.storage_pos = layout.physical(i);
    d->columns.push_back(std::move(cd));
  }
  return d;
}

// The scan of a stored rowid table is the one access emitted so far.
Result<const std::shared_ptr<schema::BTreeTable>*> scanned_btree(const JoinedTable& jt) {
  const auto* scan = jt.op.scan();
  const auto* bt = jt.table.btree();
  // The null tests on scan and bt come first and short-circuit, so the later checks can
  // dereference both.
  if (!scan || !std::holds_alternative<Scan::BTreeTable>(scan->v) || !bt) {
    return Err(TolveError::parse(fmt::format("reading {} this way is not supported yet", jt.identifier)));
  }
  if (!(*bt)->has_rowid) {
    return Err(TolveError::parse(fmt::format("reading WITHOUT ROWID table {} is not supported yet", jt.identifier)));
  }
  if (std::get<Scan::BTreeTable>(scan->v).index) {
    return Err(TolveError::parse(fmt::format("reading {} through an index is not supported yet", jt.identifier)));
  }
  return bt;
}

// The join-order position after which every table of the mask is open;
// none for a mask without tables.
std::optional<size_t> due_depth(const BitSet& mask, const TableReferences& tables,
                                const std::vector<JoinOrderMember>& order) {
  std::optional<size_t> depth;
  for (size_t pos = 0; pos < order.size(); ++pos) {
    // Positions rise, so the last hit wins. With join order tables 2, 0, 1 and a mask of tables 0
    // and 2, positions 0 and 1 match and the result is 1.
    if (mask.contains(order[pos].original_idx)) depth = pos;
  }
  (void)tables;
  return depth;
}

// Emits the unconsumed terms whose due depth equals `depth`; an empty `depth` selects those that
// name no table. A term has a single due depth, so it is tested at one level only, the earliest
// where its tables all have a current row.
Result<void> emit_terms(vdbe::ProgramBuilder& p, TranslateCtx& ctx, const TableReferences& tables,
                        std::vector<WhereTerm>& where, const std::vector<NonFromClauseSubquery>& subqueries,
                        const std::vector<JoinOrderMember>& order, std::optional<size_t> depth,
                        vdbe::BranchOffset on_false) {
  for (auto& term : where) {
    if (term.consumed) continue;
    const BitSet mask = QTRY(table_mask_from_expr(term.expr, tables, subqueries));
    if (due_depth(mask, tables, order) != depth) continue;
    const auto on_true = p.allocate_label();
    // NULL takes the same jump as false, since WHERE keeps a row only when the condition is true.
    // A true term falls through to the next one, which makes the terms a conjunction.
    ConditionMetadata meta{.jump_if_condition_is_true = false,
                           .jump_target_when_true = on_true,
                           .jump_target_when_false = on_false,
                           .jump_target_when_null = on_false};
    QTRY_VOID(translate_condition_expr(p, &tables, term.expr, meta, ctx.resolver));
    QTRY_VOID(p.preassign_label_to_next_insn(on_true));
  }
  return {};
}

}  // namespace

TranslateCtx::TranslateCtx(vdbe::ProgramBuilder& program, Resolver r, size_t num_tables) : resolver(std::move(r)) {
  // Labels are stored by the table's original index, not by its join position, so the loops look
  // them up through original_idx.
  labels_main_loop.reserve(num_tables);
  for (size_t i = 0; i < num_tables; ++i) {
    labels_main_loop.push_back({program.allocate_label(), program.allocate_label(), program.allocate_label()});
  }
}

Result<void> init_loop(vdbe::ProgramBuilder& p, TranslateCtx&, const TableReferences& tables) {
  for (const auto& jt : tables.joined_tables) {
    const auto& bt = *QTRY(scanned_btree(jt));
    const size_t cursor = QTRY(p.alloc_cursor_id_keyed(vdbe::CursorKey::table(jt.internal_id.id),
                                                       vdbe::CursorType::table(table_desc(bt))));
    // Tables are opened in FROM order; the join order matters only for the nesting of the loops.
    p.emit_insn(insn::OpenRead{.cursor_id = cursor, .root_page = bt->root_page, .db = jt.database_id});
  }
  return {};
}

Result<void> open_loop(vdbe::ProgramBuilder& p, TranslateCtx& ctx, const TableReferences& tables,
                       const std::vector<JoinOrderMember>& order, std::vector<WhereTerm>& where,
                       const std::vector<NonFromClauseSubquery>& subqueries) {
  // Terms of no table run once, before any loop.
  QTRY_VOID(emit_terms(p, ctx, tables, where, subqueries, order, std::nullopt, ctx.label_main_loop_end));
  for (size_t pos = 0; pos < order.size(); ++pos) {
    const size_t idx = order[pos].original_idx;
    const auto& labels = ctx.labels_main_loop[idx];
    const size_t cursor = QTRY(p.resolve_cursor_id(vdbe::CursorKey::table(tables.joined_tables[idx].internal_id.id)));
    p.emit_insn(insn::Rewind{.cursor_id = cursor, .pc_if_empty = labels.loop_end});
    // The label goes after Rewind: Next jumps back here for each further row, and landing on
    // Rewind would restart the scan forever.
    QTRY_VOID(p.preassign_label_to_next_insn(labels.loop_start));
    // A failing term goes to this table's own `next`, which moves on to its following row without
    // entering the inner loops.
    QTRY_VOID(emit_terms(p, ctx, tables, where, subqueries, order, pos, labels.next));
  }
  return {};
}

Result<void> close_loop(vdbe::ProgramBuilder& p, TranslateCtx& ctx, const TableReferences& tables,
                        const std::vector<JoinOrderMember>& order) {
  // Counts down without unsigned wraparound: a size of 2 visits 1 then 0, and an empty order
  // visits nothing.
  for (size_t pos = order.size(); pos-- > 0;) {
    const size_t idx = order[pos].original_idx;
    const auto& labels = ctx.labels_main_loop[idx];
    const size_t cursor = QTRY(p.resolve_cursor_id(vdbe::CursorKey::table(tables.joined_tables[idx].internal_id.id)));
    QTRY_VOID(p.preassign_label_to_next_insn(labels.next));
    p.emit_insn(insn::Next{.cursor_id = cursor, .pc_if_next = labels.loop_start});
    // An exhausted or empty table ends up here. For an inner table the following instruction is
    // the enclosing table's Next, so the outer scan advances; for the outermost one the whole loop
    // is over.
    QTRY_VOID(p.preassign_label_to_next_insn(labels.loop_end));
  }
  return {};
}

}  // namespace quarn_core::translate
