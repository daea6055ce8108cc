#include "quarn_core/translate/emitter/group_by.h"

#include <algorithm>

#include "quarn_core/column.h"

#include "quarn_core/expr_equivalence.h"
#include "quarn_core/key_info.h"
#include "quarn_core/translate/emitter/aggregation.h"
#include "quarn_core/translate/expr/custom_types.h"
#include "quarn_core/translate/expr/expr_collation.h"
#include "quarn_core/translate/expr/expr_translator.h"
#include "quarn_core/translate/expr/expr_walk.h"
#include "quarn_core/translate/emitter/order_by.h"
#include "quarn_core/translate/emitter/result_row.h"
#include "quarn_core/translate/expr/subquery.h"
#include "quarn_core/translate/translate_ctx.h"
#include "quarn_core/vdbe/builder.h"

namespace quarn_core::translate {

namespace {

namespace insn = vdbe::insn;
using X = ast::Expr;

bool is_own_table_ref(const X& e, const TableReferences& refs) {
  ast::TableInternalId id;
  if (const auto* c = e.as<X::Column>()) {
    id = c->table;
  } else if (const auto* r = e.as<X::RowId>()) {
    id = r->table;
  } else {
    return false;
  }
  return refs.find_joined_table_by_internal_id(id) != nullptr;
}

void push_unique(std::vector<X>& out, const X& e) {
  for (const auto& o : out) {
    if (util::exprs_are_equivalent(o, e)) return;
  }
  out.push_back(e);
}

bool equals_any(const X& e, const std::vector<Aggregate>& aggs) {
  for (const auto& a : aggs) {
    if (util::exprs_are_equivalent(a.original_expr, e)) return true;
  }
  return false;
}

bool equals_any(const X& e, const std::vector<X>& exprs) {
  for (const auto& g : exprs) {
    if (util::exprs_are_equivalent(g, e)) return true;
  }
  return false;
}

// The column references outside aggregates and GROUP BY expressions.
Result<void> collect_bare_references(const X& root, const SelectPlan& plan, std::vector<X>& out) {
  QTRY(walk_expr(root, [&](const X& e) -> Result<WalkDecision> {
    if (is_own_table_ref(e, plan.table_references)) {
      out.push_back(e);
      return WalkDecision::Prune;
    }
    if (equals_any(e, plan.aggregates) || equals_any(e, plan.group_by->exprs)) return WalkDecision::Prune;
    return WalkDecision::Descend;
  }));
  return {};
}

// The columns of this query's tables that the subqueries run per group
// read: each group carries them, and the subqueries read them from there.
// The columns of `plan`'s tables that `arm`, or a subquery nested in it at
// any depth, reads from outside.
void collect_outer_uses(const SelectPlan& arm, const SelectPlan& plan, std::vector<X>& out) {
  for (const auto& o : arm.table_references.outer_query_refs) {
    const JoinedTable* jt = nullptr;
    for (const auto& t : plan.table_references.joined_tables) {
      if (t.internal_id == o.internal_id) jt = &t;
    }
    if (!jt) continue;
    const auto& cols = jt->table.columns();
    for (size_t c : o.col_used_mask) {
      if (c >= cols.size()) continue;
      push_unique(out, X(X::Column{std::nullopt, o.internal_id, c, cols[c].is_rowid_alias()}));
    }
    if (o.rowid_referenced) push_unique(out, X(X::RowId{std::nullopt, o.internal_id}));
  }
  for (const auto& s : arm.non_from_clause_subqueries) {
    const auto* u = std::get_if<SubqueryState::Unevaluated>(&s.state.v);
    if (!u || !u->plan) continue;
    for (const SelectPlan* inner : (*u->plan)->selects()) collect_outer_uses(*inner, plan, out);
  }
  for (const auto& t : arm.table_references.joined_tables) {
    const auto* sq = t.table.subquery();
    if (!sq || !(*sq)->plan) continue;
    for (const SelectPlan* inner : (*sq)->plan->selects()) collect_outer_uses(*inner, plan, out);
  }
}

// What the subqueries run once per group read of the group's rows: a
// reference two levels down (an EXISTS inside a scalar subquery) counts as
// much as one in the subquery itself.
void collect_grouped_subquery_references(const SelectPlan& plan, std::vector<X>& out) {
  for (const auto& s : plan.non_from_clause_subqueries) {
    const auto* u = std::get_if<SubqueryState::Unevaluated>(&s.state.v);
    if (s.eval_phase != SubqueryEvalPhase::GroupedOutput || !u || !u->plan) continue;
    for (const SelectPlan* arm : (*u->plan)->selects()) collect_outer_uses(*arm, plan, out);
  }
}

// Whether a group's output depends on which of its rows comes first: a
// bare value, a key compared under a collation other than BINARY, or an
// aggregate whose result follows the order of its inputs.
Result<bool> order_sensitive(const SelectPlan& plan, size_t non_aggregate_count, const Resolver& r) {
  if (non_aggregate_count > plan.group_by->exprs.size()) return true;
  for (const auto& e : plan.group_by->exprs) {
    auto coll = QTRY(key_collation(e, plan.table_references, r.symbol_table()));
    if (coll && !(*coll == CollationSeq::binary())) return true;
  }
  using K = functions::AggFunc::Kind;
  for (const auto& a : plan.aggregates) {
    switch (a.func.kind()) {
      case K::GroupConcat: case K::StringAgg: case K::JsonGroupArray: case K::JsonbGroupArray:
      case K::JsonGroupObject: case K::JsonbGroupObject: case K::ArrayAgg: case K::External: return true;
      default: break;
    }
  }
  return false;
}

// Clears the abort flag and the previous keys, and runs the clearing
// subroutine once so that the first group starts without data.
void emit_group_by_prologue(vdbe::ProgramBuilder& p, GroupByMetadata& m, size_t M) {
  p.emit_insn(insn::Integer{.value = 0, .dest = m.reg_abort_flag});
  p.emit_insn(insn::Null{.dest = m.reg_prev_keys, .dest_end = M > 1 ? std::optional(m.reg_prev_keys + M - 1) : std::nullopt});
  m.reg_clear_return = p.alloc_register();
  p.emit_insn(insn::Gosub{.target_pc = m.label_clear_subroutine, .return_reg = m.reg_clear_return});
}

Result<std::vector<KeyInfo>> group_key_info(const SelectPlan& plan, const Resolver& r) {
  std::vector<KeyInfo> out;
  for (const auto& e : plan.group_by->exprs) {
    auto coll = QTRY(key_collation(e, plan.table_references, r.symbol_table()));
    out.push_back(KeyInfo{SortOrder::Asc, coll.value_or(CollationSeq::binary()), std::nullopt});
  }
  return out;
}

}  // namespace

std::vector<std::pair<SortOrder, std::optional<NullsOrder>>> compute_group_by_sort_order(
    const std::vector<X>& group_by, const std::vector<OrderTerm>& order_by, const std::vector<Aggregate>& aggregates,
    const Resolver& resolver) {
  std::vector<std::pair<SortOrder, std::optional<NullsOrder>>> out(group_by.size(), {SortOrder::Asc, std::nullopt});
  if (group_by.empty() || order_by.empty()) return out;
  for (const auto& term : order_by) {
    if (equals_any(term.expr, aggregates) || is_constant(term.expr, resolver)) continue;
    for (size_t g = 0; g < group_by.size(); ++g) {
      for (const auto& t : order_by) {
        if (util::exprs_are_equivalent(t.expr, group_by[g])) {
          out[g] = {t.order, t.nulls};
          break;
        }
      }
    }
    return out;
  }
  for (auto& o : out) o = {order_by.front().order, order_by.front().nulls};
  return out;
}

bool fold_order_by_into_group_by(SelectPlan& plan) {
  auto& gb = *plan.group_by;
  const auto& ob = plan.order_by;
  if (ob.empty() || ob.size() > gb.exprs.size()) return false;
  // The GROUP BY position each ORDER BY term names; two terms naming one
  // key (ORDER BY a, a DESC) cannot both decide its direction.
  std::vector<size_t> named;
  for (const auto& term : ob) {
    size_t g = 0;
    while (g < gb.exprs.size() && !util::exprs_are_equivalent(term.expr, gb.exprs[g])) ++g;
    if (g == gb.exprs.size() || std::find(named.begin(), named.end(), g) != named.end()) return false;
    named.push_back(g);
  }
  std::vector<X> exprs;
  std::vector<SortOrder> orders;
  std::vector<std::optional<NullsOrder>> nulls;
  for (size_t i = 0; i < ob.size(); ++i) {
    exprs.push_back(std::move(gb.exprs[named[i]]));
    orders.push_back(ob[i].order);
    nulls.push_back(ob[i].nulls);
  }
  for (size_t g = 0; g < gb.exprs.size(); ++g) {
    if (std::find(named.begin(), named.end(), g) != named.end()) continue;
    exprs.push_back(std::move(gb.exprs[g]));
    orders.push_back(SortOrder::Asc);
    nulls.push_back(std::nullopt);
  }
  gb.exprs = std::move(exprs);
  gb.sort_order = std::move(orders);
  gb.nulls_order = std::move(nulls);
  plan.order_by.clear();
  return true;
}

std::vector<OrderTerm> group_by_order_terms(const GroupBy& gb, bool output_order) {
  std::vector<OrderTerm> out;
  for (size_t i = 0; i < gb.exprs.size(); ++i) {
    OrderTerm t{gb.exprs[i], SortOrder::Asc, std::nullopt};
    if (output_order && i < gb.sort_order.size()) t.order = gb.sort_order[i];
    if (output_order && i < gb.nulls_order.size()) t.nulls = gb.nulls_order[i];
    out.push_back(std::move(t));
  }
  return out;
}

Result<void> EmitGroupBy::init(vdbe::ProgramBuilder& p, TranslateCtx& ctx, const SelectPlan& plan) {
  const auto& gb = *plan.group_by;
  std::vector<X> bare;
  for (const auto& rc : plan.result_columns) QTRY_VOID(collect_bare_references(rc.expr, plan, bare));
  for (const auto& t : plan.order_by) QTRY_VOID(collect_bare_references(t.expr, plan, bare));
  if (gb.having) {
    for (const auto& h : *gb.having) QTRY_VOID(collect_bare_references(h, plan, bare));
  }
  collect_grouped_subquery_references(plan, bare);
  // Every key is carried to the output: an expression over a key (GROUP BY
  // a + 1 with SELECT (a + 1) * 2) reads the key's value, never the table.
  ctx.non_aggregate_exprs.clear();
  for (const auto& e : gb.exprs) ctx.non_aggregate_exprs.push_back(NonAggregateExpr{e, true});
  std::vector<X> extra;
  for (const auto& b : bare) {
    if (!equals_any(b, gb.exprs)) push_unique(extra, b);
  }
  for (auto& e : extra) ctx.non_aggregate_exprs.push_back(NonAggregateExpr{std::move(e), true});

  GroupByMetadata m;
  m.label_output_subroutine = p.allocate_label();
  m.label_skip_output = p.allocate_label();
  m.label_group_columns_done = p.allocate_label();
  m.label_output_has_data = p.allocate_label();
  m.label_group_by_end = p.allocate_label();
  m.label_clear_subroutine = p.allocate_label();
  m.label_sort_loop_start = p.allocate_label();
  m.label_sort_loop_end = p.allocate_label();
  m.label_same_group = p.allocate_label();
  const size_t M = gb.exprs.size();
  const size_t K = ctx.non_aggregate_exprs.size();
  const size_t A = plan.aggregates.size();
  m.reg_output_return = p.alloc_register();
  m.reg_data_flag = p.alloc_register();
  m.reg_abort_flag = p.alloc_register();
  m.reg_prev_keys = p.alloc_registers(M);
  const size_t output_start = p.alloc_registers(K);
  m.clear_start_reg = output_start;
  if (A > 0) {
    const size_t first = p.alloc_registers(A);
    p.emit_insn(insn::Null{.dest = first, .dest_end = A > 1 ? std::optional(first + A - 1) : std::nullopt});
    ctx.agg_start_reg = first;
  }
  ctx.agg_leaf_columns.clear();
  if (gb.sort_elided) {
    // The loop delivers the rows in group order: each row's keys are
    // compared as they come, the aggregates step straight from the row.
    m.row_values_start_reg = p.alloc_registers(M);
    m.row_source = GroupByMetadata::MainLoop{.input_start_reg = m.row_values_start_reg, .output_start_reg = output_start};
    emit_group_by_prologue(p, m, M);
    ctx.group_by_meta = std::move(m);
    return {};
  }
  const size_t record_reg = p.alloc_register();

  for (const auto& a : plan.aggregates) {
    auto leaf = [&](const X& e) -> Result<WalkDecision> {
      // A subquery in an argument ran for the row: its value is carried.
      if (is_own_table_ref(e, plan.table_references) || e.is<X::SubqueryResult>()) {
        push_unique(ctx.agg_leaf_columns, e);
        return WalkDecision::Prune;
      }
      return WalkDecision::Descend;
    };
    for (const auto& arg : a.args) QTRY(walk_expr(arg, leaf));
    if (a.filter_expr) QTRY(walk_expr(*a.filter_expr, leaf));
  }
  const size_t L = ctx.agg_leaf_columns.size();
  // The record: the keys, a sequence number when the output depends on the
  // order of a group's rows, the other values, the leaf columns. The sorter
  // keeps equal keys in arrival order only in memory (its merge puts later
  // chunks first once it spills); the sequence keeps a group's first row
  // first, for its bare values, its key's spelling under a collation and
  // group_concat's order.
  m.has_sequence = QTRY(order_sensitive(plan, ctx.non_aggregate_exprs.size(), ctx.resolver));
  const size_t width = K + L + (m.has_sequence ? 1 : 0);
  m.row_values_start_reg = p.alloc_registers(width);
  const size_t sorter = p._alloc_cursor_id(std::nullopt, vdbe::CursorType::sorter());
  std::vector<vdbe::SortKeySpec> specs;
  std::vector<std::optional<vdbe::SortComparatorType>> comparators;
  std::vector<std::optional<functions::FuncCtx>> funcs;
  for (size_t i = 0; i < M && i < gb.sort_order.size() && i < gb.nulls_order.size(); ++i) {
    auto coll = QTRY(key_collation(gb.exprs[i], plan.table_references, ctx.resolver.symbol_table()));
    specs.emplace_back(gb.sort_order[i], coll, gb.nulls_order[i]);
    comparators.push_back(custom_type_comparator(gb.exprs[i], &plan.table_references, ctx.resolver));
    funcs.push_back(QTRY(custom_type_less_function(gb.exprs[i], &plan.table_references, ctx.resolver)));
  }
  if (m.has_sequence) {
    specs.emplace_back(SortOrder::Asc, CollationSeq::binary(), std::nullopt);
    comparators.push_back(std::nullopt);
    funcs.push_back(std::nullopt);
  }
  p.emit_insn(insn::SorterOpen{.cursor_id = sorter, .columns = width, .order_collations_nulls = std::move(specs),
                               .comparators = std::move(comparators), .comparator_funcs = std::move(funcs), .top_n = 0,
                               .distinct = false});
  if (p.query_mode() == vdbe::QueryMode::ExplainQueryPlan) p.emit_explain("USE SORTER FOR GROUP BY", false);
  const size_t pseudo = p._alloc_cursor_id(std::nullopt, vdbe::CursorType::pseudo(width));
  m.row_source = GroupByMetadata::Sorter{.pseudo_cursor = pseudo,
                                         .sorter_cursor = sorter,
                                         .sorter_record_reg = record_reg,
                                         .sorter_column_count = width,
                                         .output_start_reg = output_start};
  emit_group_by_prologue(p, m, M);
  ctx.group_by_meta = std::move(m);
  return {};
}

Result<void> group_by_loop_body(vdbe::ProgramBuilder& p, TranslateCtx& ctx, const SelectPlan& plan) {
  if (!ctx.group_by_meta) return Err(TolveError::internal("group by metadata must exist"));
  const auto& m = *ctx.group_by_meta;
  size_t reg = m.row_values_start_reg;
  const size_t keys = plan.group_by->exprs.size();
  const auto* s = std::get_if<GroupByMetadata::Sorter>(&m.row_source);
  if (!s) {
    for (size_t i = 0; i < keys; ++i) {
      QTRY(translate_expr(p, &plan.table_references, plan.group_by->exprs[i], reg + i, ctx.resolver));
    }
    return group_by_agg_phase(p, ctx, plan);
  }
  for (size_t i = 0; i < ctx.non_aggregate_exprs.size(); ++i) {
    if (i == keys && m.has_sequence) p.emit_insn(insn::Sequence{.cursor_id = s->sorter_cursor, .target_reg = reg++});
    QTRY(translate_expr(p, &plan.table_references, ctx.non_aggregate_exprs[i].expr, reg++, ctx.resolver));
  }
  if (ctx.non_aggregate_exprs.size() == keys && m.has_sequence) {
    p.emit_insn(insn::Sequence{.cursor_id = s->sorter_cursor, .target_reg = reg++});
  }
  for (const auto& e : ctx.agg_leaf_columns) QTRY(translate_expr(p, &plan.table_references, e, reg++, ctx.resolver));
  return sorter_insert(p, m.row_values_start_reg, s->sorter_column_count, s->sorter_cursor, s->sorter_record_reg);
}

Result<void> group_by_agg_phase(vdbe::ProgramBuilder& p, TranslateCtx& ctx, const SelectPlan& plan) {
  if (!ctx.group_by_meta) return Err(TolveError::internal("group by metadata must exist"));
  const auto m = *ctx.group_by_meta;
  const size_t M = plan.group_by->exprs.size();
  const auto* s = std::get_if<GroupByMetadata::Sorter>(&m.row_source);
  size_t keys = m.row_values_start_reg;
  if (s) {
    p.emit_insn(insn::OpenPseudo{.cursor_id = s->pseudo_cursor, .content_reg = s->sorter_record_reg,
                                 .num_fields = s->sorter_column_count});
    p.emit_insn(insn::SorterSort{.cursor_id = s->sorter_cursor, .pc_if_empty = m.label_sort_loop_end});
    QTRY_VOID(p.preassign_label_to_next_insn(m.label_sort_loop_start));
    p.emit_insn(insn::SorterData{.cursor_id = s->sorter_cursor, .dest_reg = s->sorter_record_reg,
                                 .pseudo_cursor = s->pseudo_cursor, .lend = false});
    keys = p.alloc_registers(M);
    for (size_t i = 0; i < M; ++i) QTRY_VOID(p.emit_column_or_rowid(s->pseudo_cursor, i, keys + i));
  }
  auto key_info = QTRY(group_key_info(plan, ctx.resolver));
  if (M == 1) {
    // One key: one equality test, NULL equal to NULL as in Compare.
    p.emit_insn(insn::Eq{.lhs = m.reg_prev_keys, .rhs = keys, .target_pc = m.label_same_group,
                         .flags = vdbe::CmpInsFlags{}.null_eq(), .collation = key_info.front().collation});
  } else {
    p.emit_insn(insn::Compare{.start_reg_a = m.reg_prev_keys, .start_reg_b = keys, .count = M,
                              .key_info = std::move(key_info)});
    const auto fresh = p.allocate_label();
    p.emit_insn(insn::Jump{.target_pc_lt = fresh, .target_pc_eq = m.label_same_group, .target_pc_gt = fresh});
    QTRY_VOID(p.preassign_label_to_next_insn(fresh));
  }
  p.emit_insn(insn::Gosub{.target_pc = m.label_output_subroutine, .return_reg = m.reg_output_return});
  p.emit_insn(insn::Move{.source_reg = keys, .dest_reg = m.reg_prev_keys, .count = M});
  p.emit_insn(insn::IfPos{.reg = m.reg_abort_flag, .target_pc = m.label_group_by_end, .decrement_by = 0});
  p.emit_insn(insn::Gosub{.target_pc = m.label_clear_subroutine, .return_reg = m.reg_clear_return});
  QTRY_VOID(p.preassign_label_to_next_insn(m.label_same_group));

  const size_t K = ctx.non_aggregate_exprs.size();
  // Steps every aggregate, its arguments read from the registers that
  // `cache_args` filled and named in the expression cache (it says whether
  // it named any); the cache is as before afterwards.
  auto& cache = ctx.resolver.expr_to_reg_cache;
  auto step_aggregates = [&](auto&& cache_args) -> Result<void> {
    const size_t cache_len = cache.size();
    const bool cache_was = ctx.resolver.expr_cache_enabled;
    if (QTRY(cache_args())) ctx.resolver.expr_cache_enabled = true;
    auto stepped = emit_aggregate_steps(p, ctx, plan, std::nullopt);
    cache.resize(cache_len);
    ctx.resolver.expr_cache_enabled = cache_was;
    return stepped;
  };
  // On the row that supplies a group's values (its first, or the one that
  // moved its min() or max()): the values from `value` (expression index,
  // destination register), into consecutive registers from `dest`.
  auto first_row_values = [&](size_t dest, auto&& value) -> Result<void> {
    QTRY_VOID(emit_skip_unless_bare_row(p, ctx, plan, m.reg_data_flag, m.label_group_columns_done));
    size_t out = 0;
    for (size_t i = 0; i < K; ++i) {
      if (ctx.non_aggregate_exprs[i].needed) QTRY_VOID(value(i, dest + out++));
    }
    QTRY_VOID(p.preassign_label_to_next_insn(m.label_group_columns_done));
    p.emit_insn(insn::Integer{.value = 1, .dest = m.reg_data_flag});
    return {};
  };
  if (!s) {
    // The cursors stand on the row: the arguments are compiled from it, a
    // column several of them read once, and a group's values are taken from
    // its first row.
    std::vector<X> seen;
    std::vector<X> shared;
    auto leaf = [&](const X& e) -> Result<WalkDecision> {
      if (!is_own_table_ref(e, plan.table_references)) return WalkDecision::Descend;
      if (equals_any(e, seen)) {
        push_unique(shared, e);
      } else {
        seen.push_back(e);
      }
      return WalkDecision::Prune;
    };
    for (const auto& a : plan.aggregates) {
      for (const auto& arg : a.args) QTRY(walk_expr(arg, leaf));
      if (a.filter_expr) QTRY(walk_expr(*a.filter_expr, leaf));
    }
    QTRY_VOID(step_aggregates([&]() -> Result<bool> {
      for (const auto& e : shared) {
        const size_t reg = p.alloc_register();
        QTRY(translate_expr(p, &plan.table_references, e, reg, ctx.resolver));
        QTRY_VOID(ctx.resolver.cache_scalar_expr_reg(e, reg, false, plan.table_references));
      }
      return !shared.empty();
    }));
    return first_row_values(m.clear_start_reg, [&](size_t i, size_t reg) -> Result<void> {
      QTRY(translate_expr(p, &plan.table_references, ctx.non_aggregate_exprs[i].expr, reg, ctx.resolver));
      return {};
    });
  }
  // The aggregate arguments read the row's leaf columns from the record.
  const size_t seq = m.has_sequence ? 1 : 0;
  QTRY_VOID(step_aggregates([&]() -> Result<bool> {
    for (size_t i = 0; i < ctx.agg_leaf_columns.size(); ++i) {
      const size_t reg = p.alloc_register();
      QTRY_VOID(p.emit_column_or_rowid(s->pseudo_cursor, K + seq + i, reg));
      QTRY_VOID(ctx.resolver.cache_scalar_expr_reg(ctx.agg_leaf_columns[i], reg, false, plan.table_references));
    }
    ctx.agg_leaf_columns.clear();
    return true;
  }));
  QTRY_VOID(first_row_values(s->output_start_reg, [&](size_t i, size_t reg) {
    return p.emit_column_or_rowid(s->pseudo_cursor, i < M ? i : i + seq, reg);
  }));
  p.emit_insn(insn::SorterNext{.cursor_id = s->sorter_cursor, .pc_if_next = m.label_sort_loop_start});
  QTRY_VOID(p.preassign_label_to_next_insn(m.label_sort_loop_end));
  return {};
}

namespace {

// The subqueries run per group (HAVING's first, then the others), each
// reading the group's values through the cache and none of its aggregates:
// an aggregate of the subquery's own must not find the group's.
Result<void> emit_grouped_subqueries(vdbe::ProgramBuilder& p, TranslateCtx& ctx, SelectPlan& plan, bool having) {
  // Forked (a copy of the expression cache) only once a subquery needs it:
  // most grouped statements have none.
  std::optional<Resolver> forked;
  for (auto& sub : plan.non_from_clause_subqueries) {
    auto* u = std::get_if<SubqueryState::Unevaluated>(&sub.state.v);
    if (!u || !u->plan || sub.eval_phase != SubqueryEvalPhase::GroupedOutput) continue;
    if ((sub.origin == SubqueryOrigin::SelectHaving) != having) continue;
    if (!forked) {
      forked.emplace(ctx.resolver.fork_with_expr_cache());
      std::erase_if(forked->expr_to_reg_cache,
                    [](const CachedExprReg& c) { return !c.expr.is<X::Column>() && !c.expr.is<X::RowId>(); });
      forked->expr_cache_enabled = true;
    }
    Resolver& values = *forked;
    Plan taken = std::move(**u->plan);
    SubqueryState::Evaluated ev;
    ev.evaluated_at.v = EvalAt::BeforeLoop{};
    ev.outer_ref_ids = taken.used_outer_query_ref_ids();
    sub.state.v = std::move(ev);
    QTRY_VOID(emit_non_from_clause_subquery(p, values, std::move(taken), sub.query_type, sub.correlated, true));
  }
  return {};
}

}  // namespace

Result<void> group_by_emit_row_phase(vdbe::ProgramBuilder& p, TranslateCtx& ctx, SelectPlan& plan) {
  if (!ctx.group_by_meta) return Err(TolveError::internal("group by metadata must exist"));
  const auto m = *ctx.group_by_meta;
  p.emit_insn(insn::Gosub{.target_pc = m.label_output_subroutine, .return_reg = m.reg_output_return});
  p.emit_insn(insn::Goto{.target_pc = m.label_group_by_end});

  QTRY_VOID(p.preassign_label_to_next_insn(m.label_output_subroutine));
  p.emit_insn(insn::IfPos{.reg = m.reg_data_flag, .target_pc = m.label_output_has_data, .decrement_by = 0});
  QTRY_VOID(p.preassign_label_to_next_insn(m.label_skip_output));
  if (plan.distinctness.is_distinct()) {
    const auto& d = std::get<Distinctness::Distinct>(plan.distinctness.v);
    if (!d.ctx) return Err(TolveError::internal("distinct context must exist"));
    QTRY_VOID(p.preassign_label_to_next_insn(d.ctx->label_on_conflict));
  }
  p.emit_insn(insn::Return{.return_reg = m.reg_output_return, .can_fallthrough = false});
  QTRY_VOID(p.preassign_label_to_next_insn(m.label_output_has_data));
  const size_t spans = p.constant_span_count();
  // The output reads a group's values from where the aggregation phase
  // kept them.
  size_t out = 0;
  for (const auto& v : ctx.non_aggregate_exprs) {
    if (!v.needed) continue;
    QTRY_VOID(ctx.resolver.cache_scalar_expr_reg(v.expr, m.clear_start_reg + out++, false, plan.table_references));
  }
  if (!ctx.agg_start_reg && !plan.aggregates.empty()) {
    return Err(TolveError::internal("aggregate registers must be initialized"));
  }
  for (size_t i = 0; i < plan.aggregates.size(); ++i) {
    p.emit_insn(insn::AggFinal{.register_ = *ctx.agg_start_reg + i, .func = {plan.aggregates[i].func}});
    ctx.resolver.expr_to_reg_cache.push_back(CachedExprReg{plan.aggregates[i].original_expr, *ctx.agg_start_reg + i, std::nullopt, false, false});
  }
  ctx.resolver.expr_cache_enabled = true;
  QTRY_VOID(emit_grouped_subqueries(p, ctx, plan, true));
  if (plan.group_by->having) {
    for (const auto& term : *plan.group_by->having) {
      const auto on_true = p.allocate_label();
      ConditionMetadata meta{.jump_if_condition_is_true = false,
                             .jump_target_when_true = on_true,
                             .jump_target_when_false = m.label_skip_output,
                             .jump_target_when_null = m.label_skip_output};
      QTRY_VOID(translate_condition_expr(p, &plan.table_references, term, meta, ctx.resolver));
      QTRY_VOID(p.preassign_label_to_next_insn(on_true));
    }
  }
  QTRY_VOID(emit_grouped_subqueries(p, ctx, plan, false));
  if (!plan.order_by.empty()) {
    QTRY_VOID(EmitOrderBy::sorter_insert(p, ctx, plan));
  } else {
    if (!ctx.result_cols_start_reg) return Err(TolveError::internal("result registers must be initialized"));
    QTRY_VOID(emit_select_result(p, ctx.resolver, plan, m.label_group_by_end, m.label_skip_output,
                                 ctx.bare_columns_flag_reg.has_value(), ctx.offset_reg, *ctx.result_cols_start_reg,
                                 ctx.limit_ctx));
  }
  p.truncate_constant_spans(spans);
  p.emit_insn(insn::Return{.return_reg = m.reg_output_return, .can_fallthrough = false});

  QTRY_VOID(p.preassign_label_to_next_insn(m.label_clear_subroutine));
  const size_t clear_len = ctx.non_aggregate_exprs.size() + plan.aggregates.size();
  if (clear_len > 0) {
    p.emit_insn(insn::Null{.dest = m.clear_start_reg,
                           .dest_end = clear_len > 1 ? std::optional(m.clear_start_reg + clear_len - 1) : std::nullopt});
  }
  for (const auto& a : plan.aggregates) {
    if (a.distinct_ctx) p.emit_insn(insn::HashClear{.hash_table_id = a.distinct_ctx->hash_table_id});
  }
  p.emit_insn(insn::Integer{.value = 0, .dest = m.reg_data_flag});
  p.emit_insn(insn::Return{.return_reg = m.reg_clear_return, .can_fallthrough = false});
  QTRY_VOID(p.preassign_label_to_next_insn(m.label_group_by_end));
  return {};
}

}  // namespace quarn_core::translate
