#include "quarn_core/translate/main_loop/main_loop.h"

#include <fmt/format.h>

#include "quarn_core/btree_table.h"
#include "quarn_core/column.h"
#include "quarn_core/index.h"
#include "quarn_core/translate/expr/expr_translator.h"
#include "quarn_core/translate/expr/expr_walk.h"
#include "quarn_core/translate/main_loop/from_subquery.h"
#include "quarn_core/translate/main_loop/hash_join_loop.h"
#include "quarn_core/translate/main_loop/loop_head.h"
#include "quarn_core/translate/plan.h"
#include "quarn_core/translate/planner.h"
#include "quarn_core/translate/expr/subquery.h"
#include "quarn_core/translate/translate_ctx.h"
#include "quarn_core/translate/plan_rooms.h"
#include "quarn_core/vdbe/builder.h"

namespace quarn_core::translate {

namespace {

namespace insn = vdbe::insn;

bool is_outer(const JoinedTable& jt) {
  return jt.join_info && (jt.join_info->join_type == JoinType::LeftOuter || jt.join_info->join_type == JoinType::FullOuter);
}

std::optional<JoinType> semi_or_anti(const JoinedTable& jt) {
  if (jt.join_info && (jt.join_info->join_type == JoinType::Semi || jt.join_info->join_type == JoinType::Anti)) {
    return jt.join_info->join_type;
  }
  return std::nullopt;
}

bool is_hash_probe(const JoinedTable& jt) { return jt.op.hash_join() != nullptr; }

// A FULL OUTER joined table the planner reads through a seek, not a hash
// join.
bool is_full_seek(const JoinedTable& jt) {
  return jt.join_info && jt.join_info->join_type == JoinType::FullOuter && !jt.op.hash_join();
}

bool is_outer_hash_probe(const JoinedTable& jt) {
  const auto* h = jt.op.hash_join();
  return h && h->join_type != HashJoinType::Inner;
}

// The join-order position at which a term can be decided: after every
// table it reads is open, and an ON term of an outer join not before that
// join's table. None for a term that reads no table. A hash join's build
// table has its row at its probe table's depth.
Result<std::optional<size_t>> due_depth(const WhereTerm& term, const TableReferences& tables,
                                        const std::vector<NonFromClauseSubquery>& subqueries,
                                        const std::vector<JoinOrderMember>& order) {
  const BitSet mask = QTRY(table_mask_from_expr(term.expr, tables, subqueries));
  std::optional<size_t> depth;
  for (size_t pos = 0; pos < order.size(); ++pos) {
    const auto* hash = tables.joined_tables[order[pos].original_idx].op.hash_join();
    if (mask.contains(order[pos].original_idx) || (hash && mask.contains(hash->build_table_idx))) depth = pos;
    if (term.from_outer_join && order[pos].table_id == *term.from_outer_join && (!depth || *depth < pos)) depth = pos;
  }
  return depth;
}

// The terms due at `depth` (none: before any loop): the ON terms of outer
// joins or the others.
Result<void> emit_terms(vdbe::ProgramBuilder& p, TranslateCtx& ctx, const TableReferences& tables,
                        std::vector<WhereTerm>& where, const std::vector<NonFromClauseSubquery>& subqueries,
                        const std::vector<JoinOrderMember>& order, std::optional<size_t> depth, bool outer_terms,
                        vdbe::BranchOffset on_false) {
  for (auto& term : where) {
    if (term.consumed || term.from_outer_join.has_value() != outer_terms) continue;
    if (QTRY(due_depth(term, tables, subqueries, order)) != depth) continue;
    const auto on_true = p.allocate_label();
    ConditionMetadata meta{.jump_if_condition_is_true = false,
                           .jump_target_when_true = on_true,
                           .jump_target_when_false = on_false,
                           .jump_target_when_null = on_false};
    QTRY_VOID(translate_condition_expr(p, &tables, term.expr, meta, ctx.resolver));
    QTRY_VOID(p.preassign_label_to_next_insn(on_true));
  }
  return {};
}

// Whether an ON term of outer-joined `jt` reads a subquery's result.
// The subqueries the ON terms of outer-joined `jt` read.
[[gnu::noinline]] Result<std::vector<TableInternalId>> on_term_subqueries(const JoinedTable& jt,
                                                                        const std::vector<WhereTerm>& where) {
  std::vector<TableInternalId> ids;
  for (const auto& term : where) {
    if (term.from_outer_join != jt.internal_id) continue;
    QTRY(walk_expr(term.expr, [&](const ast::Expr& e) -> Result<WalkDecision> {
      if (const auto* s = e.as<ast::Expr::SubqueryResult>()) ids.push_back(s->subquery_id);
      return WalkDecision::Descend;
    }));
  }
  return ids;
}

// The row of a FULL OUTER seek's table, read from `cursor` into the
// registers the body reads it from.
[[gnu::cold, gnu::noinline]] Result<void> load_full_seek_row(vdbe::ProgramBuilder& p, const FullJoinSeekMetadata& f,
                                                             size_t cursor) {
  for (const auto& [column, reg] : f.columns) QTRY_VOID(p.emit_column_or_rowid(cursor, column, reg));
  return {};
}

// A row that passed the ON terms of a FULL OUTER seek: its rowid joins the
// matched set, and from here on the table's row is read from registers.
// What the index entry holds is read from it: a covering index leaves the
// table cursor where it was.
[[gnu::cold, gnu::noinline]] Result<void> emit_full_seek_matched(vdbe::ProgramBuilder& p, const JoinedTable& jt,
                                                                 const FullJoinSeekMetadata& f) {
  const auto [table_cursor, index_cursor] = resolve_cursors(p, jt);
  const auto& ix = jt.op.index();
  const bool from_index = ix && index_cursor && !ix->index_method && !ix->ephemeral;
  if (!from_index && !table_cursor) return Err(TolveError::internal("a FULL OUTER seek has its table cursor open"));
  if (from_index) {
    p.emit_insn(insn::IdxRowId{.cursor_id = *index_cursor, .dest = f.rowid_reg});
  } else {
    p.emit_insn(insn::RowId{.cursor_id = *table_cursor, .dest = f.rowid_reg});
  }
  p.emit_insn(insn::RowSetAdd{.rowset_reg = f.rowset_reg, .value_reg = f.rowid_reg});
  for (const auto& [column, reg] : f.columns) {
    std::optional<size_t> in_index;
    for (size_t k = 0; from_index && k < ix->columns.size() && !in_index; ++k) {
      if (ix->columns[k].pos_in_table == column) in_index = k;
    }
    if (in_index) {
      p.emit_insn(insn::Column{.cursor_id = *index_cursor, .column = *in_index, .dest = reg,
                               .default_ = std::nullopt, .null_only = false, .lent = false});
    } else if (table_cursor) {
      QTRY_VOID(p.emit_column_or_rowid(*table_cursor, column, reg));
    } else {
      return Err(TolveError::internal("a FULL OUTER seek's covering index lacks a column"));
    }
  }
  vdbe::ProgramBuilder::TableRowRegisters row;
  row.rowid = f.rowid_reg;
  row.columns.resize(jt.table.columns().size());
  for (const auto& [column, reg] : f.columns) row.columns[column] = reg;
  p.set_table_row_registers(jt.internal_id.id, std::move(row));
  return {};
}

// After the outer loop: the rows of the FULL OUTER seek's table that no
// outer row matched run the body with the outer table's row NULL. The
// table is scanned in rowid order beside the matched set, which is read
// in the same order, so no lookup is made.
[[gnu::cold, gnu::noinline]] Result<void> emit_full_seek_tail(vdbe::ProgramBuilder& p, TranslateCtx& ctx,
                                                              const TableReferences& tables,
                                                              std::vector<WhereTerm>& where,
                                                              const std::vector<NonFromClauseSubquery>& subqueries,
                                                              const std::vector<JoinOrderMember>& order, size_t idx) {
  const FullJoinSeekMetadata& f = *ctx.loops[idx].full_seek;
  const JoinedTable& jt = tables.joined_tables[idx];
  const auto* bt = jt.table.btree();
  if (!bt) return Err(TolveError::internal("a FULL OUTER seek reads a B-tree table"));
  const size_t cursor = p.alloc_cursor_id_keyed_if_not_exists(vdbe::CursorKey{jt.internal_id.id, nullptr, true},
                                                              vdbe::CursorType::table(table_desc(*bt)));
  const size_t next_matched = p.alloc_register();
  const auto top = p.allocate_label();
  const auto check = p.allocate_label();
  const auto read_next = p.allocate_label();
  const auto unmatched = p.allocate_label();
  const auto next = p.allocate_label();
  const auto done = p.allocate_label();
  const auto rewind = p.allocate_label();
  p.emit_insn(insn::OpenRead{.cursor_id = cursor, .root_page = (*bt)->root_page, .db = jt.database_id});
  p.emit_insn(insn::Null{.dest = next_matched, .dest_end = std::nullopt});
  p.emit_insn(insn::RowSetRead{.rowset_reg = f.rowset_reg, .pc_if_empty = rewind, .dest_reg = next_matched});
  QTRY_VOID(p.preassign_label_to_next_insn(rewind));
  p.emit_insn(insn::Rewind{.cursor_id = cursor, .pc_if_empty = done});
  QTRY_VOID(p.preassign_label_to_next_insn(top));
  p.emit_insn(insn::RowId{.cursor_id = cursor, .dest = f.rowid_reg});
  QTRY_VOID(p.preassign_label_to_next_insn(check));
  p.emit_insn(insn::IsNull{.reg = next_matched, .target_pc = unmatched});
  p.emit_insn(insn::Lt{.lhs = next_matched, .rhs = f.rowid_reg, .target_pc = read_next, .flags = {}, .collation = std::nullopt});
  p.emit_insn(insn::Eq{.lhs = next_matched, .rhs = f.rowid_reg, .target_pc = next, .flags = {}, .collation = std::nullopt});
  p.emit_insn(insn::Goto{.target_pc = unmatched});
  QTRY_VOID(p.preassign_label_to_next_insn(read_next));
  p.emit_insn(insn::Null{.dest = next_matched, .dest_end = std::nullopt});
  p.emit_insn(insn::RowSetRead{.rowset_reg = f.rowset_reg, .pc_if_empty = check, .dest_reg = next_matched});
  p.emit_insn(insn::Goto{.target_pc = check});
  QTRY_VOID(p.preassign_label_to_next_insn(unmatched));
  for (const auto& m : order) {
    if (m.original_idx == idx) continue;
    const auto [table_cursor, index_cursor] = resolve_cursors(p, tables.joined_tables[m.original_idx]);
    if (table_cursor) p.emit_insn(insn::NullRow{.cursor_id = *table_cursor});
    if (index_cursor) p.emit_insn(insn::NullRow{.cursor_id = *index_cursor});
  }
  QTRY_VOID(load_full_seek_row(p, f, cursor));
  // Every WHERE term judges the row, those an access consumed too: the
  // outer table's access did not read this row.
  for (const auto& term : where) {
    if (term.from_outer_join) continue;
    if (!QTRY(due_depth(term, tables, subqueries, order))) continue;
    const auto on_true = p.allocate_label();
    QTRY_VOID(translate_condition_expr(p, &tables, term.expr,
                                       ConditionMetadata{.jump_if_condition_is_true = false,
                                                         .jump_target_when_true = on_true,
                                                         .jump_target_when_false = next,
                                                         .jump_target_when_null = next},
                                       ctx.resolver));
    QTRY_VOID(p.preassign_label_to_next_insn(on_true));
  }
  p.emit_insn(insn::Gosub{.target_pc = f.label_body, .return_reg = f.body_return_reg});
  QTRY_VOID(p.preassign_label_to_next_insn(next));
  p.emit_insn(insn::Next{.cursor_id = cursor, .pc_if_next = top});
  QTRY_VOID(p.preassign_label_to_next_insn(done));
  return {};
}

// The registers and labels of a FULL OUTER JOIN read through a seek.
[[gnu::cold, gnu::noinline]] Result<void> init_full_seek(vdbe::ProgramBuilder& p, const JoinedTable& jt,
                                                         TableLoop& loop) {
  const auto* bt = jt.table.btree();
  if (!bt) return Err(TolveError::internal("a FULL OUTER JOIN through a seek reads a B-tree table"));
  FullJoinSeekMetadata f;
  f.rowset_reg = p.alloc_register();
  f.rowid_reg = p.alloc_register();
  for (size_t pos : jt.col_used_mask) {
    if (pos < (*bt)->columns.size() && !(*bt)->columns[pos].is_rowid_alias()) {
      f.columns.emplace_back(pos, p.alloc_register());
    }
  }
  f.body_return_reg = p.alloc_register();
  f.label_advance = p.allocate_label();
  f.label_after_body = p.allocate_label();
  f.label_body = p.allocate_label();
  loop.full_seek = std::move(f);
  return {};
}

// No row of an outer-joined table matched: one more pass with its columns
// NULL.
[[gnu::noinline]] Result<void> emit_null_row_pass(vdbe::ProgramBuilder& p, const JoinedTable& jt,
                                                  const LeftJoinMetadata& left,
                                                  const FullJoinSeekMetadata* full) {
  QTRY_VOID(p.preassign_label_to_next_insn(left.label_match_flag_check_value));
  const auto matched = p.allocate_label();
  p.emit_insn(insn::IfPos{.reg = left.reg_match_flag, .target_pc = matched, .decrement_by = 0});
  const auto [table_cursor, index_cursor] = resolve_cursors(p, jt);
  if (table_cursor) p.emit_insn(insn::NullRow{.cursor_id = *table_cursor});
  if (index_cursor) p.emit_insn(insn::NullRow{.cursor_id = *index_cursor});
  if (jt.table.subquery()) emit_subquery_null_row(p, jt);
  if (full) {
    p.emit_insn(insn::Null{.dest = full->rowid_reg, .dest_end = std::nullopt});
    for (const auto& [column, reg] : full->columns) p.emit_insn(insn::Null{.dest = reg, .dest_end = std::nullopt});
  }
  p.emit_insn(insn::Goto{.target_pc = left.label_match_flag_set_true});
  return p.preassign_label_to_next_insn(matched);
}

}  // namespace

TranslateCtx::TranslateCtx(vdbe::ProgramBuilder& program, const Resolver& parent, size_t num_tables,
                           bool keep_expr_cache)
    : resolver(keep_expr_cache ? parent.fork_with_expr_cache() : parent.fork()) {
  grow_tables(program, num_tables);
}

void TranslateCtx::grow_tables(vdbe::ProgramBuilder& program, size_t num_tables) {
  if (num_tables < loops.size()) loops.resize(num_tables);
  if (auto* rooms = plan_rooms()) take_plan_room(loops, rooms->loops);
  loops.reserve(num_tables);
  while (loops.size() < num_tables) {
    loops.emplace_back().labels = {program.allocate_label(), program.allocate_label(), program.allocate_label()};
  }
}

Result<void> init_loop(vdbe::ProgramBuilder& p, TranslateCtx& ctx, const TableReferences& tables) {
  if (ctx.loops.size() != tables.joined_tables.size()) {
    return Err(TolveError::internal("the table loops must match the tables"));
  }
  // The tables a materialized build input covers are read by that input's
  // own program: the loops here hold no cursor of theirs. Listed only
  // when there is such an input.
  std::vector<bool> covered;
  for (const auto& loop : ctx.loops) {
    if (!loop.hash_probe || loop.hash_probe->materialized_tables.empty()) continue;
    if (covered.empty()) covered.assign(tables.joined_tables.size(), false);
    for (size_t t : loop.hash_probe->materialized_tables) covered[t] = true;
  }
  for (size_t i = 0; i < tables.joined_tables.size(); ++i) {
    const auto& jt = tables.joined_tables[i];
    if (!covered.empty() && covered[i]) continue;
    if (is_outer(jt)) {
      ctx.loops[i].left_join = LeftJoinMetadata{p.alloc_register(), p.allocate_label(), p.allocate_label()};
    }
    if (is_full_seek(jt)) QTRY_VOID(init_full_seek(p, jt, ctx.loops[i]));
    QTRY_VOID(open_read_cursors(p, jt));
  }
  return {};
}

Result<void> open_loop(vdbe::ProgramBuilder& p, TranslateCtx& ctx, const TableReferences& tables,
                       const std::vector<JoinOrderMember>& order, std::vector<WhereTerm>& where,
                       std::vector<NonFromClauseSubquery>& subqueries) {
  // Terms of no table run once, before any loop: a false one skips the nest.
  QTRY_VOID(emit_terms(p, ctx, tables, where, subqueries, order, std::nullopt, false, ctx.label_main_loop_end));
  for (const auto& loop : ctx.loops) {
    if (loop.full_seek) p.emit_insn(insn::Null{.dest = loop.full_seek->rowset_reg, .dest_end = std::nullopt});
  }
  // An outer row without an anti-join partner goes on with what follows
  // that table: the next table's loop, or the body.
  const auto resume_after_anti = [&](size_t pos) -> Result<void> {
    if (pos == 0) return {};
    const size_t prev = order[pos - 1].original_idx;
    if (semi_or_anti(tables.joined_tables[prev]) == JoinType::Anti) {
      QTRY_VOID(p.preassign_label_to_next_insn(ctx.loops[prev].semi_anti->label_no_match));
    }
    return {};
  };
  for (size_t pos = 0; pos < order.size(); ++pos) {
    const size_t idx = order[pos].original_idx;
    const auto& labels = ctx.loops[idx].labels;
    const bool hash = is_hash_probe(tables.joined_tables[idx]);
    // An outer hash join finds the rows without a partner in its hash
    // table: no match flag.
    const auto& left = is_outer_hash_probe(tables.joined_tables[idx]) ? std::optional<LeftJoinMetadata>{}
                                                                        : ctx.loops[idx].left_join;
    if (is_outer(tables.joined_tables[idx]) && !ctx.loops[idx].left_join) {
      return Err(TolveError::internal("missing left-join metadata"));
    }
    const auto semi_anti = semi_or_anti(tables.joined_tables[idx]);
    if (semi_anti) {
      if (pos == 0) return Err(TolveError::internal("semi/anti-join cannot be the first table"));
      size_t outer = pos - 1;
      while (outer > 0 && semi_or_anti(tables.joined_tables[order[outer].original_idx])) --outer;
      ctx.loops[idx].semi_anti =
          SemiAntiJoinMetadata{p.allocate_label(), ctx.loops[order[outer].original_idx].labels.next};
    }
    QTRY_VOID(resume_after_anti(pos));
    auto& full = ctx.loops[idx].full_seek;
    // The seek's own skips step the seek; the body's end its subroutine.
    if (full) std::swap(ctx.loops[idx].labels.next, full->label_advance);
    if (left) p.emit_insn(insn::Integer{.value = 0, .dest = left->reg_match_flag});
    if (hash) {
      QTRY_VOID(emit_hash_join_head(p, ctx, tables, where, idx));
    } else {
      QTRY_VOID(emit_loop_head(p, ctx, tables, idx));
    }
    const auto on_false = hash ? hash_join_next_match(ctx, idx) : labels.next;
    // Subqueries that read this table's row run for its NULL row too, after
    // the ON terms; only those an ON term needs run before them.
    const std::vector<TableInternalId> on_reads =
        left ? QTRY(on_term_subqueries(tables.joined_tables[idx], where)) : std::vector<TableInternalId>{};
    if (!left || !on_reads.empty()) {
      QTRY_VOID(emit_subqueries_due(p, ctx.resolver, subqueries, order, pos, SubqueryEvalPhase::BeforeLoop,
                                    left ? &on_reads : nullptr));
    }
    QTRY_VOID(emit_terms(p, ctx, tables, where, subqueries, order, pos, true, on_false));
    if (hash) emit_hash_join_matched(p, ctx, idx);
    if (full) QTRY_VOID(emit_full_seek_matched(p, tables.joined_tables[idx], *full));
    if (left) {
      // The NULL row re-enters here, so the WHERE terms judge it too.
      QTRY_VOID(p.preassign_label_to_next_insn(left->label_match_flag_set_true));
      p.emit_insn(insn::Integer{.value = 1, .dest = left->reg_match_flag});
    }
    if (left) QTRY_VOID(emit_subqueries_due(p, ctx.resolver, subqueries, order, pos, SubqueryEvalPhase::BeforeLoop));
    QTRY_VOID(emit_terms(p, ctx, tables, where, subqueries, order, pos, false, on_false));
    if (hash) emit_hash_join_body_start(p, ctx, idx);
    if (full) {
      p.emit_insn(insn::Gosub{.target_pc = full->label_body, .return_reg = full->body_return_reg});
      p.emit_insn(insn::Goto{.target_pc = full->label_after_body});
      QTRY_VOID(p.preassign_label_to_next_insn(full->label_body));
      std::swap(ctx.loops[idx].labels.next, full->label_advance);
    }
    // A partner of an anti join rules the outer row out.
    if (semi_anti == JoinType::Anti) p.emit_insn(insn::Goto{.target_pc = ctx.loops[idx].semi_anti->label_outer_next});
  }
  return resume_after_anti(order.size());
}

Result<void> close_loop(vdbe::ProgramBuilder& p, TranslateCtx& ctx, const TableReferences& tables,
                        const std::vector<JoinOrderMember>& order, std::vector<WhereTerm>& where,
                        const std::vector<NonFromClauseSubquery>& subqueries) {
  for (size_t pos = order.size(); pos-- > 0;) {
    const size_t idx = order[pos].original_idx;
    if (is_hash_probe(tables.joined_tables[idx])) {
      // A row without a partner meets the WHERE terms of its depth (the ON
      // terms decided that it has none).
      const UnmatchedRowTerms terms = [&](vdbe::BranchOffset on_false) {
        return emit_terms(p, ctx, tables, where, subqueries, order, pos, false, on_false);
      };
      QTRY_VOID(emit_hash_join_tail(p, ctx, tables, idx, terms));
      continue;
    }
    const auto& labels = ctx.loops[idx].labels;
    const auto semi_anti = semi_or_anti(tables.joined_tables[idx]);
    const auto& meta = ctx.loops[idx].semi_anti;
    if (semi_anti && !meta) return Err(TolveError::internal("semi/anti-join must have SemiAntiJoinMetadata"));
    // After the body ran for a row: a semi join has found its one partner,
    // an anti join's outer row is done; either way on to the next outer row.
    if (semi_anti) p.emit_insn(insn::Goto{.target_pc = meta->label_outer_next});
    auto& full = ctx.loops[idx].full_seek;
    if (full) {
      // The body subroutine ends here; the seek steps on after it.
      QTRY_VOID(p.preassign_label_to_next_insn(labels.next));
      p.emit_insn(insn::Return{.return_reg = full->body_return_reg, .can_fallthrough = false});
      QTRY_VOID(p.preassign_label_to_next_insn(full->label_after_body));
      std::swap(ctx.loops[idx].labels.next, full->label_advance);
    }
    QTRY_VOID(emit_loop_advance(p, ctx, tables, idx));
    if (full) std::swap(ctx.loops[idx].labels.next, full->label_advance);
    QTRY_VOID(p.preassign_label_to_next_insn(labels.loop_end));
    if (semi_anti == JoinType::Semi) p.emit_insn(insn::Goto{.target_pc = meta->label_outer_next});
    if (semi_anti == JoinType::Anti) p.emit_insn(insn::Goto{.target_pc = meta->label_no_match});
    if (const auto& left = ctx.loops[idx].left_join) {
      QTRY_VOID(emit_null_row_pass(p, tables.joined_tables[idx], *left, full.get()));
    }
  }
  for (const auto& m : order) {
    if (ctx.loops[m.original_idx].full_seek) {
      QTRY_VOID(emit_full_seek_tail(p, ctx, tables, where, subqueries, order, m.original_idx));
    }
  }
  return {};
}

}  // namespace quarn_core::translate
