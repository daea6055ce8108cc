/*
 * Turns a SELECT plan into program instructions. A whole statement enters through
 * emit_select_plan, which registers the output columns and hands on a compound or a single SELECT;
 * a single body gets its own TranslateCtx and goes through emit_query. That function fixes the
 * order of the work: choose the accesses, run the subqueries that need no row, set up registers,
 * sorter, groups and counters, emit the loops, then emit what can only be output after them. The
 * steps share the context's registers and its main loop end label, and they also write their
 * choices back into the plan, so moving one means checking what the later ones read.
 */
#include "quarn_core/translate/emitter/emit_select.h"

#include <fmt/format.h>

#include "quarn_common/stack_room.h"
#include "quarn_core/translate/optimizer/access_path.h"
#include "quarn_core/translate/emitter/compound_select.h"
#include "quarn_core/translate/emitter/eqp_text.h"
#include "quarn_core/translate/expr/expr_collation.h"
#include "quarn_core/translate/main_loop/from_subquery.h"
#include "quarn_core/translate/emitter/aggregation.h"
#include "quarn_core/translate/expr/expr_translator.h"
#include "quarn_core/translate/emitter/group_by.h"
#include "quarn_core/translate/emitter/limit.h"
#include "quarn_core/translate/emitter/loop_body.h"
#include "quarn_core/translate/main_loop/main_loop.h"
#include "quarn_core/translate/main_loop/materialized_build_input.h"
#include "quarn_core/translate/optimizer/optimize.h"
#include "quarn_core/translate/emitter/order_by.h"
#include "quarn_core/translate/plan.h"
#include "quarn_core/translate/dml/row_write.h"
#include "quarn_core/translate/emitter/result_row.h"
#include "quarn_core/translate/expr/subquery.h"
#include "quarn_core/translate/translate_ctx.h"
#include "quarn_core/translate/emitter/values.h"
#include "quarn_core/translate/emitter/window.h"
#include "quarn_core/translate/plan_rooms.h"
#include "quarn_core/vdbe/builder.h"

namespace quarn_core::translate {

namespace {

namespace insn = vdbe::insn;

TolveError not_yet(const char* what) { return TolveError::parse(fmt::format("{} is not supported yet", what)); }

// Prepares the hash table that drops duplicate rows, with one collation per result column so that
// values are compared by each column's own rule; a column without one compares as binary. The
// caller must have checked that the plan is distinct, since std::get throws on another
// alternative.
Result<void> setup_distinct(vdbe::ProgramBuilder& p, SelectPlan& plan, const ext::SymbolTable* symbols) {
  std::vector<CollationSeq> collations;
  for (const auto& rc : plan.result_columns) {
    auto c = QTRY(key_collation(rc.expr, plan.table_references, symbols));
    collations.push_back(c.value_or(CollationSeq::binary()));
  }
  const size_t id = p.alloc_hash_table_id();
  DistinctCtx ctx{.hash_table_id = id, .collations = std::move(collations), .label_on_conflict = p.allocate_label()};
  std::get<Distinctness::Distinct>(plan.distinctness.v).ctx = std::move(ctx);
  // The clear stands ahead of the loops, so a body that is run again does not see the rows of its
  // previous run as duplicates.
  p.emit_insn(insn::HashClear{.hash_table_id = id});
  p.emit_explain("USE HASH TABLE FOR DISTINCT", false);
  return {};
}

// Before the loops: the result registers, the ORDER BY sorter, and the
// GROUP BY machinery or the accumulators of an ungrouped aggregation.
Result<void> init_grouping(vdbe::ProgramBuilder& p, SelectPlan& plan, TranslateCtx& ctx) {
  // A GROUP BY with no expressions counts as ungrouped here, and the same test is repeated in
  // emit_output_phases and emit_query; the three must agree, or the set-up and the output would
  // follow different paths.
  const bool grouped = plan.group_by && !plan.group_by->exprs.empty();
  if (!grouped && !plan.aggregates.empty()) {
    // One flag serves all the columns without an aggregate, so the search stops at the first:
    // "SELECT a, b, count(*)" allocates one register, "SELECT count(*)" none.
    for (const auto& rc : plan.result_columns) {
      if (rc.contains_aggregates) continue;
      ctx.bare_columns_flag_reg = p.alloc_register();
      p.emit_insn(insn::Integer{.value = 0, .dest = *ctx.bare_columns_flag_reg});
      break;
    }
  }
  // A start register already present in the context is kept, so that the row lands where it was
  // asked for. After this line the optional is filled, which emit_query relies on when it
  // dereferences it to return.
  if (!ctx.result_cols_start_reg) ctx.result_cols_start_reg = p.alloc_registers(plan.result_columns.size());
  if (!plan.order_by.empty()) QTRY_VOID(EmitOrderBy::init(p, ctx, plan, grouped));
  if (grouped) {
    QTRY_VOID(EmitGroupBy::init(p, ctx, plan));
  } else if (!plan.aggregates.empty()) {
    const size_t n = plan.aggregates.size();
    const size_t first = p.alloc_registers(n);
    // The accumulators are consecutive and dest_end is inclusive: three aggregates from register
    // 10 clear 10 to 12, while a single one needs no end.
    p.emit_insn(insn::Null{.dest = first, .dest_end = n > 1 ? std::optional(first + n - 1) : std::nullopt});
    ctx.agg_start_reg = first;
  }
  return init_window(p, ctx, plan);
}

// After the loops: groups, the one aggregate row, then the sorted rows.
Result<void> emit_output_phases(vdbe::ProgramBuilder& p, SelectPlan& plan, TranslateCtx& ctx) {
  // Groups or the aggregate row come first because they can feed the ORDER BY sorter, which is
  // read back last.
  if (plan.group_by && !plan.group_by->exprs.empty()) {
    // Rows in group order were grouped inside the loop.
    if (!plan.group_by->sort_elided) QTRY_VOID(group_by_agg_phase(p, ctx, plan));
    QTRY_VOID(group_by_emit_row_phase(p, ctx, plan));
  } else if (!plan.aggregates.empty()) {
    QTRY_VOID(emit_ungrouped_aggregation(p, ctx, plan));
  }
  if (plan.window) QTRY_VOID(emit_window_results(p, ctx, plan));
  if (!plan.order_by.empty() && !plan.contains_constant_false_condition) QTRY_VOID(EmitOrderBy::emit(p, ctx, plan));
  return {};
}

void add_result_column(vdbe::ProgramBuilder& p, const Resolver& resolver, const ResultSetColumn& rc,
                       const TableReferences& refs) {
  std::optional<ColumnTypeInfo> info;
  // Type details are gathered only with custom types enabled; otherwise the column is registered
  // with an empty info.
  if (resolver.custom_types_enabled()) info = rc.type_info(refs, resolver.schema());
  p.add_result_column(rc.name_or_expr(refs), rc.declared_type(refs), std::move(info));
}

// A VALUES body: its rows, with no loop.
[[gnu::noinline]] Result<size_t> emit_values_query(vdbe::ProgramBuilder& p, SelectPlan& plan, TranslateCtx& ctx) {
  // These run first because the row expressions below may read their results.
  QTRY_VOID(emit_subqueries_due(p, ctx.resolver, plan.non_from_clause_subqueries, plan.join_order, std::nullopt,
                                SubqueryEvalPhase::BeforeLoop));
  size_t first = 0;
  if (plan.values.size() > 1) {
    if (std::holds_alternative<QueryDestination::CoroutineYield>(plan.query_destination.v)) {
      first = QTRY(emit_values_in_subquery(
          p, plan, ctx, std::get<QueryDestination::CoroutineYield>(plan.query_destination.v).yield_reg));
    } else if (const auto* e = std::get_if<QueryDestination::ExistsSubqueryResult>(&plan.query_destination.v)) {
      // The plan already shows more than one row, so the result register takes 1 without any row
      // expression being evaluated.
      p.emit_insn(insn::Integer{.value = 1, .dest = e->result_reg});
      first = e->result_reg;
    } else {
      first = QTRY(emit_toplevel_values(p, plan, ctx));
    }
  } else {
    const auto end = p.allocate_label();
    // With OFFSET 1 the register is positive, so it is decremented and the only row is skipped;
    // with OFFSET 0 control falls through and the row is delivered.
    if (ctx.offset_reg) p.emit_insn(insn::IfPos{.reg = *ctx.offset_reg, .target_pc = end, .decrement_by = 1});
    const auto& row = plan.values.front();
    if (!ctx.result_cols_start_reg) ctx.result_cols_start_reg = p.alloc_registers(row.size());
    first = *ctx.result_cols_start_reg;
    for (size_t i = 0; i < row.size(); ++i) {
      // The values go to consecutive registers, as the destination takes a start and a count:
      // three values from register 5 fill 5, 6 and 7. They are computed in place, not as constants
      // set once elsewhere, because the registers may be reused.
      QTRY(translate_expr_no_constant_opt(p, &plan.table_references, row[i], first + i, ctx.resolver,
                                          NoConstantOptReason::RegisterReuse));
    }
    QTRY_VOID(emit_values_to_destination(p, plan, ctx, first, row.size(), end));
    QTRY_VOID(p.preassign_label_to_next_insn(end));
  }
  // There is no loop here, but emit_query has allocated this label, and a jump to it needs a place
  // to land.
  QTRY_VOID(p.preassign_label_to_next_insn(ctx.label_main_loop_end));
  return first;
}

// Out of line: only UPDATE and DELETE loops write rows.
[[gnu::noinline]] Result<void> choose_row_write(vdbe::ProgramBuilder& p, SelectPlan& plan,
                                                QueryDestination::RowWriter& w) {
  // The rows are written in the loop only where the chosen access allows
  // it; otherwise their rowids are collected for the statement to write.
  if (!w.write || plan.table_references.joined_tables.size() != 1) {
    return Err(TolveError::internal("a row-writing loop reads its target alone"));
  }
  // The choice has to wait for the optimizer, since it depends on the access picked for the table,
  // and must come before the loops are set up from the plan.
  w.write->chosen = w.write->choose(p, plan.table_references.joined_tables.front());
  // Collecting rowids, the walk may answer from an index that holds
  // what the statement reads, instead of seeking each row in the table.
  if ((!w.write->chosen || w.write->collects_rowids) && w.write->own_columns) {
    // The mask is moved out, so own_columns is spent after this and the step cannot be repeated
    // for the same plan.
    plan.table_references.joined_tables.front().col_used_mask = std::move(*w.write->own_columns);
  }
  if (!w.write->chosen) {
    // The register is copied out first because w refers into the variant that is replaced two
    // statements below; w must not be used after that assignment.
    const size_t reg = w.write->fallback_rowset_reg;
    p.emit_insn(insn::Null{.dest = reg, .dest_end = std::nullopt});
    plan.query_destination.v = QueryDestination::RowSet{reg};
  }
  return {};
}

// EXPLAIN QUERY PLAN's rows for the loops, in their order: a materialized
// build input's program first (it runs before the loops), then each loop
// with a FROM-clause subquery's own plan under its table's row, then the
// build tables of the hash joins, which have no loop of their own.
[[gnu::cold, gnu::noinline]] Result<void> explain_query_plan_loops(vdbe::ProgramBuilder& p, SelectPlan& plan,
                                                                   TranslateCtx& ctx) {
  // Tables without a hash join, without probe data or with nothing materialized add no rows in
  // this first pass.
  for (const auto& m : plan.join_order) {
    const auto* h = plan.table_references.joined_tables[m.original_idx].op.hash_join();
    const auto& meta = ctx.loops[m.original_idx].hash_probe;
    if (!h || !meta || meta->materialized_tables.empty()) continue;
    QTRY(emit_materialized_build_input(p, ctx, plan.table_references, plan.where_clause, *h,
                                       meta->materialized_tables, true));
  }
  for (size_t pos = 0; pos < plan.join_order.size(); ++pos) {
    const auto& jt = plan.table_references.joined_tables[plan.join_order[pos].original_idx];
    const bool outer = jt.join_info && (jt.join_info->join_type == JoinType::LeftOuter ||
                                        jt.join_info->join_type == JoinType::FullOuter);
    const bool subquery = jt.table.subquery() != nullptr;
    // A subquery's row is opened as a parent so that the rows of its own plan nest beneath it. The
    // pop below closes it; without that, the next table would appear inside the subquery.
    p.emit_explain(format_eqp_detail(jt) + (outer ? " LEFT-JOIN" : ""), subquery);
    if (!subquery) continue;
    QTRY_VOID(emit_from_clause_subquery(p, ctx, plan.table_references, plan.join_order, pos));
    QTRY_VOID(p.pop_current_parent_explain());
  }
  if (plan.table_references.joined_tables.empty()) p.emit_explain("SCAN CONSTANT ROW", false);
  for (const auto& m : plan.join_order) {
    const auto* h = plan.table_references.joined_tables[m.original_idx].op.hash_join();
    // Build sides flagged as materialized are left out of this pass.
    if (h && !h->materialize_build_input) {
      p.emit_explain(format_eqp_detail(plan.table_references.joined_tables[h->build_table_idx]), false);
    }
  }
  return {};
}

}  // namespace

// Takes over the plan and returns the number of result columns.
Result<size_t> emit_select_plan(Plan&& plan, Resolver& resolver, vdbe::ProgramBuilder& p, const std::shared_ptr<Connection>&) {
  auto* select = std::get_if<SelectPlan>(&plan.v);
  if (auto* compound = plan.compound()) {
    // The left-most arm names the output columns of a compound. They are registered, and their
    // count read, before the plan is moved into the emitter, which takes it by value.
    const SelectPlan& first = compound->left.empty() ? compound->right_most : compound->left.front().first;
    for (const auto& rc : first.result_columns) add_result_column(p, resolver, rc, first.table_references);
    const size_t count = first.result_columns.size();
    QTRY_VOID(emit_compound_select_body(p, resolver, std::move(*compound)));
    return count;
  }
  if (!select) return Err(TolveError::parse("emit_select_plan called with non-SELECT plan"));
  const size_t count = select->result_columns.size();
  const size_t tables = select->table_references.joined_tables.size();
  // Size estimates for the builder: two tables and three WHERE terms give 2 cursors, 20 + 20 + 9 =
  // 49 instructions and 3 + 6 + 6 = 15 labels.
  p.extend(vdbe::ProgramBuilderOpts{.num_cursors = tables,
                                    .approx_num_insns = 20 + 10 * tables + 3 * select->where_clause.size(),
                                    .approx_num_labels = 3 + 3 * tables + 2 * select->where_clause.size()});
  QTRY_VOID(emit_program_for_select(p, resolver, std::move(*select)));
  // The plan is spent: its callers drop it.
  if (auto* rooms = plan_rooms()) {
    // The vectors still own their storage here, because the calls above pass the plan on by
    // reference and never move it into another object. A change to pass it by value would leave
    // nothing to keep.
    keep_plan_room(select->table_references.joined_tables, rooms->tables);
    keep_plan_room(select->result_columns, rooms->columns);
    keep_plan_room(select->where_clause, rooms->terms);
  }
  return count;
}

Result<void> emit_program_for_select(vdbe::ProgramBuilder& p, const Resolver& resolver, SelectPlan&& plan) {
  // Only this wrapper registers output columns; emit_select_body does not, so a nested body can be
  // emitted without adding columns to the statement's result.
  for (const auto& rc : plan.result_columns) add_result_column(p, resolver, rc, plan.table_references);
  return emit_select_body(p, resolver, std::move(plan));
}

Result<void> emit_select_body(vdbe::ProgramBuilder& p, const Resolver& resolver, SelectPlan&& plan, bool keep_expr_cache) {
  // Each body has a context of its own, so the labels, loop data and registers of a nested SELECT
  // do not overwrite those of the one around it.
  TranslateCtx ctx(p, resolver, plan.table_references.joined_tables.size(), keep_expr_cache);
  // Set after the body's own subqueries: the outermost body's registers.
  p.result_cols_start_reg = QTRY(emit_query(p, plan, ctx));
  if (auto* rooms = plan_rooms()) keep_plan_room(ctx.loops, rooms->loops);
  return {};
}

Result<void> emit_compound_select_body(vdbe::ProgramBuilder& p, const Resolver& resolver, CompoundSelectPlan&& plan,
                                       bool keep_expr_cache) {
  // An empty result means the rows do not come from shared registers; the builder's start register
  // is then left as it stands.
  const auto first = QTRY(emit_program_for_compound_select(p, resolver, std::move(plan), keep_expr_cache));
  // Set after the arms and their subqueries, as for one SELECT body.
  if (first) p.result_cols_start_reg = *first;
  return {};
}

Result<size_t> emit_query(vdbe::ProgramBuilder& p, SelectPlan& plan, TranslateCtx& ctx) {
  // Nested queries come back through this function, so deep nesting ends in an error here instead
  // of overrunning the native stack.
  if (quarn_common::stack_nearly_exhausted()) return Err(TolveError::parse(quarn_common::kNestedTooDeeply));
  ctx.label_main_loop_end = p.allocate_label();
  // Parameters listed apart in the plan are registered by index, with an empty name if they have
  // none, before any other code of the body is emitted.
  for (const auto& v : plan.phantom_params) p.register_variable(v.name.value_or(""), v.index);

  // VALUES leaves here, ahead of the optimizer and of the limit, grouping and distinct set-up
  // below.
  if (!plan.values.empty()) return emit_values_query(p, plan, ctx);

  // Everything below reads the accesses chosen here, so nothing that looks at the tables may move
  // above it.
  const OptimizedSelect optimized = QTRY(optimize_select(p, plan, ctx));
  // This may replace the destination with a rowid set, so it precedes the steps that deliver rows.
  if (auto* w = std::get_if<QueryDestination::RowWriter>(&plan.query_destination.v)) {
    QTRY_VOID(choose_row_write(p, plan, *w));
  }
  // In EXPLAIN QUERY PLAN mode the FROM subqueries are emitted by the explain pass, each under its
  // table's row; emitting them here too would list them twice.
  if (p.query_mode() != vdbe::QueryMode::ExplainQueryPlan) {
    QTRY_VOID(emit_from_clause_subqueries(p, ctx, plan.table_references, plan.join_order));
    if (plan.table_references.joined_tables.empty()) p.emit_explain("SCAN CONSTANT ROW", false);
  } else {
    QTRY_VOID(explain_query_plan_loops(p, plan, ctx));
  }
  // Subqueries that read no row of this query's tables run before the
  // loops (the grouped-output ones too while they read none either).
  for (auto phase : {SubqueryEvalPhase::BeforeLoop, SubqueryEvalPhase::GroupedOutput}) {
    QTRY_VOID(emit_subqueries_due(p, ctx.resolver, plan.non_from_clause_subqueries, plan.join_order, std::nullopt, phase));
  }
  // A grouped query runs the rest once per group, reading the group's values.
  const bool grouped = plan.group_by && !plan.group_by->exprs.empty();
  for (const auto& s : plan.non_from_clause_subqueries) {
    // Without GROUP BY there is no per-group point left at which to run such a subquery. One that
    // read no row was already run above and passes; one still unevaluated is refused instead of
    // being read without a value.
    if (!grouped && s.eval_phase == SubqueryEvalPhase::GroupedOutput &&
        std::holds_alternative<SubqueryState::Unevaluated>(s.state.v)) {
      return Err(not_yet("a correlated subquery in HAVING or ORDER BY of a grouped query"));
    }
  }
  QTRY_VOID(init_grouping(p, plan, ctx));
  if (plan.distinctness.is_distinct()) QTRY_VOID(setup_distinct(p, plan, ctx.resolver.symbol_table()));
  // The counters are set ahead of the loops so that they count across all rows instead of
  // restarting with each one.
  QTRY_VOID(init_limit(p, ctx, plan.limit, plan.offset, plan.limit_capped_at_one));
  QTRY_VOID(init_aggregates(p, plan, ctx.resolver));
  // The jump goes past the loops but not past the output phases: an ungrouped "SELECT count(*)"
  // with a constant false WHERE still reaches the step that emits its one aggregate row.
  if (plan.contains_constant_false_condition) p.emit_insn(insn::Goto{.target_pc = ctx.label_main_loop_end});
  QTRY_VOID(init_loop(p, ctx, plan.table_references));
  // When this reports true the count is complete without a scan, so loops and output phases are
  // left out. The end label is still placed, as the jump above may target it.
  if (QTRY(emit_simple_count(p, ctx, plan))) {
    QTRY_VOID(p.preassign_label_to_next_insn(ctx.label_main_loop_end));
    return *ctx.result_cols_start_reg;
  }
  QTRY_VOID(open_loop(p, ctx, plan.table_references, plan.join_order, plan.where_clause,
                      plan.non_from_clause_subqueries));
  QTRY_VOID(emit_loop_body(p, ctx, plan));
  // The first row the loop reads holds the minimum or maximum.
  if (optimized.min_max) p.emit_insn(insn::Goto{.target_pc = ctx.label_main_loop_end});
  QTRY_VOID(close_loop(p, ctx, plan.table_references, plan.join_order, plan.where_clause,
                       plan.non_from_clause_subqueries));
  // Normal completion and the early jumps meet here, ahead of the output phases, so groups,
  // aggregates and sorted rows are emitted however the loops were left.
  QTRY_VOID(p.preassign_label_to_next_insn(ctx.label_main_loop_end));
  QTRY_VOID(emit_output_phases(p, plan, ctx));
  // Rows a hash join left in registers belong to this query's program
  // only.
  for (const auto& jt : plan.table_references.joined_tables) p.clear_table_row_registers(jt.internal_id.id);
  return *ctx.result_cols_start_reg;
}

}  // namespace quarn_core::translate
