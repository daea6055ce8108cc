#include "quarn_core/translate/main_loop/from_subquery.h"

#include "quarn_core/btree_table.h"
#include "quarn_core/column.h"
#include "quarn_core/index.h"
#include "quarn_core/translate/emitter/compound_select.h"
#include "quarn_core/translate/emitter/emit_select.h"
#include "quarn_core/translate/main_loop/loop_head.h"
#include "quarn_core/translate/plan.h"
#include "quarn_core/translate/expr/subquery.h"
#include "quarn_core/translate/translate_ctx.h"
#include "quarn_core/vdbe/builder.h"

namespace quarn_core::translate {

namespace {

namespace insn = vdbe::insn;

SelectPlan& producing_select(Plan& plan) {
  if (auto* s = std::get_if<SelectPlan>(&plan.v)) return *s;
  return plan.compound()->right_most;
}

// Emits the subquery's rows into the destination its producing SELECT was
// given; the first register its rows come out of.
Result<size_t> emit_body(vdbe::ProgramBuilder& p, const TranslateCtx& outer, Plan plan) {
  if (auto* s = std::get_if<SelectPlan>(&plan.v)) {
    TranslateCtx ctx(p, outer.resolver, s->table_references.joined_tables.size());
    return emit_query(p, *s, ctx);
  }
  auto first = QTRY(emit_program_for_compound_select(p, outer.resolver, std::move(*plan.compound())));
  if (!first) return Err(TolveError::internal("a compound subquery has result registers"));
  return *first;
}

std::shared_ptr<schema::BTreeTable> ephemeral_table(const schema::FromClauseSubquery& sq) {
  return std::make_shared<schema::BTreeTable>(
      schema::BTreeTable::new_(0, "", {}, sq.columns, true, false, false, {}, {}, {}, std::nullopt));
}

// Whether the subquery is written straight into the automatic index it is
// sought through: one SELECT, not a CTE other references share or one
// hinted to be materialized (those fill a table the index is built from).
bool direct_index(const JoinedTable& jt, const schema::FromClauseSubquery& sq) {
  const auto* search = jt.op.search();
  const auto* seek = search ? std::get_if<Search::Seek>(&search->v) : nullptr;
  if (!seek || !seek->index || !seek->index->ephemeral || !sq.plan || !sq.plan->select()) return false;
  return !sq.cte || (!sq.cte->shared_materialization && sq.cte->materialize_hint != MaterializeHint::Yes);
}

Result<void> emit_one(vdbe::ProgramBuilder& p, TranslateCtx& ctx, JoinedTable& jt, bool materialize) {
  std::shared_ptr<schema::FromClauseSubquery> sq = *jt.table.subquery();
  const bool shared = sq->cte && sq->cte->shared_materialization;
  if (!shared) {
    // Plans share their subquery records: this one becomes the table's own.
    sq = std::make_shared<schema::FromClauseSubquery>(*sq);
    jt.table = schema::Table(sq);
  }
  if (!sq->plan) return Err(TolveError::internal("a FROM-clause subquery has a plan"));
  const size_t n = sq->columns.size();
  size_t first = 0;
  if (shared && sq->materialized_cursor_id) {
    // Another reference filled it: read it through a cursor of our own.
    const size_t cursor = p._alloc_cursor_id(std::nullopt, vdbe::CursorType::table(table_desc(ephemeral_table(*sq))));
    p.emit_insn(insn::OpenDup{.new_cursor_id = cursor, .original_cursor_id = *sq->materialized_cursor_id});
    p.override_table_cursor(jt.internal_id.id, cursor);
    first = p.alloc_registers(n);
  } else if (direct_index(jt, *sq)) {
    // Sought through an automatic index: the rows go straight into it.
    Plan plan = *sq->plan;
    const auto& ix = jt.op.index();
    auto desc = index_desc(ix);
    const size_t cursor = p.alloc_cursor_id_keyed_if_not_exists(vdbe::CursorKey::index_of(jt.internal_id.id, desc),
                                                                vdbe::CursorType::index(desc));
    // The entries keep the subquery's values as it yields them: the row is
    // read back out of them, and only the sought key takes the comparison's
    // affinity (the planner seeks here only when that affinity is the
    // column's own, under which the stored values compare the same).
    producing_select(plan).query_destination.v = QueryDestination::EphemeralIndex{cursor, ix, nullptr, false};
    p.emit_insn(insn::OpenEphemeral{.cursor_id = cursor, .is_table = false});
    p.enter_nested();
    auto r = emit_body(p, ctx, std::move(plan));
    p.leave_nested();
    QTRY(std::move(r));
    first = p.alloc_registers(n);
  } else if (materialize || shared) {
    Plan plan = *sq->plan;
    auto table = ephemeral_table(*sq);
    const size_t cursor = p._alloc_cursor_id(std::nullopt, vdbe::CursorType::table(table_desc(table)));
    p.emit_insn(insn::OpenEphemeral{.cursor_id = cursor, .is_table = true});
    producing_select(plan).query_destination.v = QueryDestination::EphemeralTable{cursor, table, EphemeralRowidMode::Auto};
    p.enter_nested();
    auto r = emit_body(p, ctx, std::move(plan));
    p.leave_nested();
    QTRY(std::move(r));
    first = p.alloc_registers(n);
    sq->materialized_cursor_id = cursor;
    p.override_table_cursor(jt.internal_id.id, cursor);
  } else {
    Plan plan = *sq->plan;
    const size_t yield = p.alloc_register();
    const auto start = p.allocate_label();
    const auto end = p.allocate_label();
    producing_select(plan).query_destination.v = QueryDestination::CoroutineYield{yield, start};
    // The loop head restarts the coroutine: the record keeps where it is.
    sq->plan = std::make_shared<Plan>(*sq->plan);
    producing_select(*sq->plan).query_destination = producing_select(plan).query_destination;
    p.emit_insn(insn::InitCoroutine{.yield_reg = yield, .jump_on_definition = end, .start_offset = start});
    QTRY_VOID(p.preassign_label_to_next_insn(start));
    p.enter_nested();
    auto r = emit_body(p, ctx, std::move(plan));
    p.leave_nested();
    first = QTRY(std::move(r));
    p.emit_insn(insn::EndCoroutine{.yield_reg = yield});
    QTRY_VOID(p.preassign_label_to_next_insn(end));
  }
  if (!shared) sq->result_columns_start_reg = first;
  p.set_subquery_result_reg(jt.internal_id.id, first);
  return {};
}

const QueryDestination::CoroutineYield* coroutine_of(const schema::FromClauseSubquery& sq) {
  if (!sq.plan) return nullptr;
  const Plan& plan = *sq.plan;
  const SelectPlan& s = plan.select() ? *plan.select() : plan.compound()->right_most;
  return std::get_if<QueryDestination::CoroutineYield>(&s.query_destination.v);
}

// Reads column `i` of a subquery's stored row. A REAL column's whole numbers
// are stored as integers, as in a table, and read back as REAL.
void read_stored_column(vdbe::ProgramBuilder& p, const schema::Column& col, size_t cursor, size_t column,
                        size_t dest) {
  p.emit_insn(insn::Column{.cursor_id = cursor, .column = column, .dest = dest,
                           .default_ = std::nullopt, .null_only = false, .lent = false});
  if (col.type() == schema::Type::Real) p.emit_insn(insn::RealAffinity{.register_ = dest});
}

}  // namespace

Result<void> emit_from_clause_subquery(vdbe::ProgramBuilder& p, TranslateCtx& ctx, TableReferences& tables,
                                       const std::vector<JoinOrderMember>& join_order, size_t pos) {
  JoinedTable& jt = tables.joined_tables[join_order[pos].original_idx];
  const auto* sq = jt.table.subquery();
  if (!sq) return {};
  // Read by an inner loop, or asked to be, or read more than once: filled
  // once and scanned.
  const bool hinted = (*sq)->cte && (*sq)->cte->materialize_hint == MaterializeHint::Yes;
  return emit_one(p, ctx, jt, pos > 0 || hinted);
}

Result<void> emit_from_clause_subqueries(vdbe::ProgramBuilder& p, TranslateCtx& ctx, TableReferences& tables,
                                         const std::vector<JoinOrderMember>& join_order) {
  for (size_t pos = 0; pos < join_order.size(); ++pos) {
    QTRY_VOID(emit_from_clause_subquery(p, ctx, tables, join_order, pos));
  }
  return {};
}

Result<void> emit_subquery_loop_head(vdbe::ProgramBuilder& p, const JoinedTable& jt, vdbe::BranchOffset loop_start,
                                     vdbe::BranchOffset loop_end) {
  const auto& sq = **jt.table.subquery();
  const auto first_reg = p.get_subquery_result_reg(jt.internal_id.id);
  if (!first_reg) return Err(TolveError::internal("the subquery was emitted before its loop"));
  const size_t first = *first_reg;
  if (auto cursor_id = p.resolve_cursor_id_safe(vdbe::CursorKey::table(jt.internal_id.id))) {
    const size_t cursor = *cursor_id;
    p.emit_insn(insn::Rewind{.cursor_id = cursor, .pc_if_empty = loop_end});
    QTRY_VOID(p.preassign_label_to_next_insn(loop_start));
    for (size_t i = 0; i < sq.columns.size(); ++i) read_stored_column(p, sq.columns[i], cursor, i, first + i);
    return {};
  }
  const auto* co = coroutine_of(sq);
  if (!co) return Err(TolveError::internal("a subquery read as a coroutine yields"));
  // Entered again for every row of an enclosing loop: the body restarts.
  p.emit_insn(insn::InitCoroutine{.yield_reg = co->yield_reg, .jump_on_definition = vdbe::BranchOffset::offset(0),
                                  .start_offset = co->coroutine_implementation_start});
  QTRY_VOID(p.preassign_label_to_next_insn(loop_start));
  p.emit_insn(insn::Yield{.yield_reg = co->yield_reg, .end_offset = loop_end, .subtype_clear_start_reg = 0,
                          .subtype_clear_count = 0});
  return {};
}

Result<void> emit_subquery_row(vdbe::ProgramBuilder& p, const JoinedTable& jt, std::optional<size_t> index_cursor) {
  const auto& sq = **jt.table.subquery();
  const auto first = p.get_subquery_result_reg(jt.internal_id.id);
  if (!first) return Err(TolveError::internal("a sought subquery was emitted before its loop"));
  if (index_cursor) {
    const auto& ix = jt.op.index();
    if (!ix) return Err(TolveError::internal("a subquery sought in its index has one"));
    for (size_t k = 0; k < ix->columns.size(); ++k) {
      const size_t pos = ix->columns[k].pos_in_table;
      read_stored_column(p, sq.columns[pos], *index_cursor, k, *first + pos);
    }
    return {};
  }
  const auto cursor = p.resolve_cursor_id_safe(vdbe::CursorKey::table(jt.internal_id.id));
  if (!cursor) return Err(TolveError::internal("a sought subquery was materialized before its loop"));
  for (size_t i = 0; i < sq.columns.size(); ++i) read_stored_column(p, sq.columns[i], *cursor, i, *first + i);
  return {};
}

Result<void> emit_subquery_loop_advance(vdbe::ProgramBuilder& p, const JoinedTable& jt, vdbe::BranchOffset loop_start) {
  if (auto cursor = p.resolve_cursor_id_safe(vdbe::CursorKey::table(jt.internal_id.id))) {
    p.emit_insn(insn::Next{.cursor_id = *cursor, .pc_if_next = loop_start});
  } else {
    p.emit_insn(insn::Goto{.target_pc = loop_start});
  }
  return {};
}

void emit_subquery_null_row(vdbe::ProgramBuilder& p, const JoinedTable& jt) {
  const auto& sq = **jt.table.subquery();
  const size_t n = sq.columns.size();
  const auto first_reg = p.get_subquery_result_reg(jt.internal_id.id);
  if (!first_reg || n == 0) return;
  const size_t first = *first_reg;
  p.emit_insn(insn::Null{.dest = first, .dest_end = n > 1 ? std::optional(first + n - 1) : std::nullopt});
}

}  // namespace quarn_core::translate
