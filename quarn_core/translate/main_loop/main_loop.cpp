#include "quarn_core/translate/main_loop/main_loop.h"

#include <fmt/format.h>

#include "quarn_core/btree_table.h"
#include "quarn_core/column.h"
#include "quarn_core/translate/expr/expr_translator.h"
#include "quarn_core/translate/expr/expr_walk.h"
#include "quarn_core/translate/main_loop/from_subquery.h"
#include "quarn_core/translate/main_loop/hash_join_loop.h"
#include "quarn_core/translate/main_loop/loop_head.h"
#include "quarn_core/translate/plan.h"
#include "quarn_core/translate/planner.h"
#include "quarn_core/translate/expr/subquery.h"
#include "quarn_core/translate/translate_ctx.h"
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
Result<bool> on_terms_read_subqueries(const JoinedTable& jt, const std::vector<WhereTerm>& where) {
  bool found = false;
  for (const auto& term : where) {
    if (term.from_outer_join != jt.internal_id) continue;
    QTRY(walk_expr(term.expr, [&](const ast::Expr& e) -> Result<WalkDecision> {
      if (e.is<ast::Expr::SubqueryResult>()) found = true;
      return found ? WalkDecision::Prune : WalkDecision::Descend;
    }));
  }
  return found;
}

}  // namespace

TranslateCtx::TranslateCtx(vdbe::ProgramBuilder& program, Resolver r, size_t num_tables) : resolver(std::move(r)) {
  grow_tables(program, num_tables);
}

void TranslateCtx::grow_tables(vdbe::ProgramBuilder& program, size_t num_tables) {
  if (num_tables < loops.size()) loops.resize(num_tables);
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
    // The planner joins a FULL OUTER table only through a hash join.
    if (jt.join_info && jt.join_info->join_type == JoinType::FullOuter && !is_hash_probe(jt)) {
      return Err(TolveError::internal("a FULL OUTER JOIN is a hash join"));
    }
    if (is_outer(jt)) {
      ctx.loops[i].left_join = LeftJoinMetadata{p.alloc_register(), p.allocate_label(), p.allocate_label()};
    }
    QTRY_VOID(open_read_cursors(p, jt));
  }
  return {};
}

Result<void> open_loop(vdbe::ProgramBuilder& p, TranslateCtx& ctx, const TableReferences& tables,
                       const std::vector<JoinOrderMember>& order, std::vector<WhereTerm>& where,
                       std::vector<NonFromClauseSubquery>& subqueries) {
  // Terms of no table run once, before any loop: a false one skips the nest.
  QTRY_VOID(emit_terms(p, ctx, tables, where, subqueries, order, std::nullopt, false, ctx.label_main_loop_end));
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
    if (left) p.emit_insn(insn::Integer{.value = 0, .dest = left->reg_match_flag});
    if (hash) {
      QTRY_VOID(emit_hash_join_head(p, ctx, tables, where, idx));
    } else {
      QTRY_VOID(emit_loop_head(p, ctx, tables, idx));
    }
    const auto on_false = hash ? hash_join_next_match(ctx, idx) : labels.next;
    // Subqueries that read this table's row run for its NULL row too, after
    // the ON terms, unless an ON term needs their values.
    const bool late_subqueries = left && !QTRY(on_terms_read_subqueries(tables.joined_tables[idx], where));
    if (!late_subqueries) {
      QTRY_VOID(emit_subqueries_due(p, ctx.resolver, subqueries, order, pos, SubqueryEvalPhase::BeforeLoop));
    }
    QTRY_VOID(emit_terms(p, ctx, tables, where, subqueries, order, pos, true, on_false));
    if (hash) emit_hash_join_matched(p, ctx, idx);
    if (left) {
      // The NULL row re-enters here, so the WHERE terms judge it too.
      QTRY_VOID(p.preassign_label_to_next_insn(left->label_match_flag_set_true));
      p.emit_insn(insn::Integer{.value = 1, .dest = left->reg_match_flag});
    }
    if (late_subqueries) {
      QTRY_VOID(emit_subqueries_due(p, ctx.resolver, subqueries, order, pos, SubqueryEvalPhase::BeforeLoop));
    }
    QTRY_VOID(emit_terms(p, ctx, tables, where, subqueries, order, pos, false, on_false));
    if (hash) emit_hash_join_body_start(p, ctx, idx);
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
    QTRY_VOID(emit_loop_advance(p, ctx, tables, idx));
    QTRY_VOID(p.preassign_label_to_next_insn(labels.loop_end));
    if (semi_anti == JoinType::Semi) p.emit_insn(insn::Goto{.target_pc = meta->label_outer_next});
    if (semi_anti == JoinType::Anti) p.emit_insn(insn::Goto{.target_pc = meta->label_no_match});
    if (const auto& left = ctx.loops[idx].left_join) {
      // No row of the table matched: one more pass with its columns NULL.
      QTRY_VOID(p.preassign_label_to_next_insn(left->label_match_flag_check_value));
      const auto matched = p.allocate_label();
      p.emit_insn(insn::IfPos{.reg = left->reg_match_flag, .target_pc = matched, .decrement_by = 0});
      const auto [table_cursor, index_cursor] = resolve_cursors(p, tables.joined_tables[idx]);
      if (table_cursor) p.emit_insn(insn::NullRow{.cursor_id = *table_cursor});
      if (index_cursor) p.emit_insn(insn::NullRow{.cursor_id = *index_cursor});
      if (tables.joined_tables[idx].table.subquery()) emit_subquery_null_row(p, tables.joined_tables[idx]);
      p.emit_insn(insn::Goto{.target_pc = left->label_match_flag_set_true});
      QTRY_VOID(p.preassign_label_to_next_insn(matched));
    }
  }
  return {};
}

}  // namespace quarn_core::translate
