/*
 * Decides which joined tables a hash join's build input replaces, and emits the program that fills
 * it. Pruning works on the plan: it finds the probe table, records the tables joined before it in
 * the probe's loop metadata, consumes the terms that read those alone, and shortens the join
 * order. Emission takes that covered set, builds a nested select over copies of those tables, and
 * runs it into an ephemeral table whose cursor it returns. Both steps have to agree on the covered
 * tables and on which terms are left out, since a term consumed in the outer plan is tested only
 * by the nested one.
 */
#include "quarn_core/translate/main_loop/materialized_build_input.h"

#include <fmt/format.h>

#include "quarn_core/btree_table.h"
#include "quarn_core/column.h"
#include "quarn_core/translate/emitter/emit_select.h"
#include "quarn_core/translate/main_loop/loop_head.h"
#include "quarn_core/translate/expr/expr_walk.h"
#include "quarn_core/translate/plan.h"
#include "quarn_core/translate/planner.h"
#include "quarn_core/translate/translate_ctx.h"
#include "quarn_core/vdbe/builder.h"

namespace quarn_core::translate {

namespace {

namespace insn = vdbe::insn;
using X = ast::Expr;

Result<BitSet> bits_of(const std::vector<size_t>& tables) {
  BitSet b;
  for (size_t i : tables) {
    if (!b.set(i)) return Err(TolveError(TolveError::Kind::OutOfMemory));
  }
  return b;
}

// An empty mask is within every set, so callers that must tell apart terms reading no table have
// to test for that themselves.
bool within(const BitSet& mask, const BitSet& set) {
  for (size_t i : mask) {
    if (!set.contains(i)) return false;
  }
  return true;
}

std::string display_name(const JoinedTable& t) {
  const std::string& name = t.table.name();
  return t.identifier == name ? name : fmt::format("{} AS {}", name, t.identifier);
}

schema::Column blob_column(std::string name, bool integer) {
  return schema::Column::new_(std::move(name), integer ? "INTEGER" : "BLOB", std::nullopt, std::nullopt,
                              integer ? schema::Type::Integer : schema::Type::Blob, std::nullopt, {}, std::nullopt);
}

}  // namespace

// The order made here is the column order of the build input after its keys, so reader and writer
// must pass the same covered list. If table 0 uses columns 1 and 2, and column 1 is the rowid
// alias, the result is (0, 2), then (0, no column).
std::vector<MaterializedColumn> materialized_columns(const TableReferences& tables, const std::vector<size_t>& covered) {
  std::vector<MaterializedColumn> out;
  for (size_t i : covered) {
    const JoinedTable& jt = tables.joined_tables[i];
    const auto& columns = jt.table.columns();
    for (size_t pos : jt.col_used_mask) {
      if (pos >= columns.size()) continue;
      const auto& col = columns[pos];
      // A rowid alias is served by the rowid entry added below, and a virtual generated column has
      // no stored value to carry.
      if (col.is_rowid_alias() || (col.is_generated() && col.generated_type.as_virtual())) continue;
      out.push_back(MaterializedColumn{i, pos});
    }
    // Added even when no column of the table is used, so each covered table contributes at least
    // one value.
    out.push_back(MaterializedColumn{i, std::nullopt});
  }
  return out;
}

Result<void> prune_join_order_for_materialized_inputs(SelectPlan& plan, TranslateCtx& ctx) {
  auto& order = plan.join_order;
  const auto& joined = plan.table_references.joined_tables;
  std::optional<size_t> at;
  for (size_t pos = 0; pos < order.size(); ++pos) {
    const auto* h = joined[order[pos].original_idx].op.hash_join();
    // No break here: if several joins are flagged, the last one in join order wins, and everything
    // before it is covered.
    if (h && h->materialize_build_input) at = pos;
  }
  if (!at) return {};
  // Every table not visited from the probe on, and not the build table of a
  // later hash join, was joined before the probe.
  std::vector<bool> later(joined.size(), false);
  for (size_t pos = *at; pos < order.size(); ++pos) {
    const size_t idx = order[pos].original_idx;
    later[idx] = true;
    // A later join's build table need not appear in the join order itself; without this mark it
    // would be taken for a table already joined. The chosen join's own build table is left
    // unmarked, as it belongs to the covered set.
    if (const auto* h = joined[idx].op.hash_join(); h && pos != *at) later[h->build_table_idx] = true;
  }
  std::vector<size_t> covered;
  for (size_t i = 0; i < joined.size(); ++i) {
    if (!later[i]) covered.push_back(i);
  }
  if (covered.empty()) return Err(TolveError::internal("a materialized build input covers the build table"));
  const BitSet set = QTRY(bits_of(covered));
  for (auto& term : plan.where_clause) {
    // Terms on a subquery's result stay with the main loop, because the nested program skips them
    // too.
    if (term.consumed || term.from_outer_join || expr_holds_subquery_result(term.expr)) continue;
    const BitSet mask = QTRY(table_mask_from_expr(term.expr, plan.table_references, plan.non_from_clause_subqueries));
    // A term that reads no table has an empty mask and stays unconsumed, so open_loop still emits
    // it.
    if (!mask.empty() && within(mask, set)) term.consumed = true;
  }
  const size_t probe = order[*at].original_idx;
  HashProbeMetadata meta;
  meta.materialized_tables = std::move(covered);
  ctx.loops[probe].hash_probe = std::move(meta);
  // With order [a, b, c, d] and probe d at position 3, the first three go and d becomes the
  // outermost loop. The probe's index is read before this, as the erase shifts positions.
  order.erase(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(*at));
  return {};
}

Result<size_t> emit_materialized_build_input(vdbe::ProgramBuilder& p, const TranslateCtx& ctx,
                                             const TableReferences& tables, const std::vector<WhereTerm>& where,
                                             const HashJoinOp& op, const std::vector<size_t>& covered,
                                             bool emit_program) {
  const BitSet set = QTRY(bits_of(covered));
  SelectPlan nested;
  for (size_t i : covered) {
    JoinedTable jt = tables.joined_tables[i];
    // The table's own access is dropped for a plain scan: a hash join or multi-index access refers
    // to WHERE terms by position, and the nested list is numbered differently. The internal id is
    // kept, so copied expressions still name the same table.
    jt.op = Operation::default_btree_scan();
    // The index is the table's place in the nested list, taken before the push: for covered {0,
    // 2}, table 2 gets index 1.
    nested.join_order.push_back(JoinOrderMember{jt.internal_id, nested.table_references.joined_tables.size(), false});
    nested.table_references.joined_tables.push_back(std::move(jt));
  }
  nested.table_references.outer_query_refs = tables.outer_query_refs;
  // The terms of the covered tables alone filter the rows here, whether or
  // not an access of theirs in the enclosing plan consumed them.
  for (const auto& term : where) {
    // A subquery's value is not computed by the nested program.
    if (term.from_outer_join || expr_holds_subquery_result(term.expr)) continue;
    const BitSet mask = QTRY(table_mask_from_expr(term.expr, tables, {}));
    // The copy starts unconsumed, so the nested program tests it even if the outer plan has marked
    // the term consumed.
    if (within(mask, set)) nested.where_clause.push_back(WhereTerm{term.expr, std::nullopt, false});
  }
  std::vector<schema::Column> columns;
  for (size_t k = 0; k < op.join_keys.size(); ++k) {
    // Keys come first, then the payload. The operand is looked up in the enclosing plan's full
    // term list, which the key's index counts in, not in the filtered nested one.
    nested.result_columns.push_back(ResultSetColumn{get_build_expr(op.join_keys[k], where), std::nullopt, std::nullopt, false, nullptr});
    columns.push_back(blob_column(fmt::format("key_{}", k), false));
  }
  const auto payload = materialized_columns(tables, covered);
  for (size_t k = 0; k < payload.size(); ++k) {
    const auto id = tables.joined_tables[payload[k].table_idx].internal_id;
    // Two keys and a payload of one column plus its rowid give key_0, key_1, payload_0 and
    // payload_1, the last typed INTEGER.
    X e = payload[k].column ? X(X::Column{std::nullopt, id, *payload[k].column, false}) : X(X::RowId{std::nullopt, id});
    nested.result_columns.push_back(ResultSetColumn{std::move(e), std::nullopt, std::nullopt, false, nullptr});
    columns.push_back(blob_column(fmt::format("payload_{}", k), !payload[k].column));
  }
  auto table = std::make_shared<schema::BTreeTable>(
      schema::BTreeTable::new_(0, fmt::format("hash_build_input_{}", p.next_table_reference_id()), {},
                               std::move(columns), true, false, false, {}, {}, {}, std::nullopt));
  const size_t cursor = p._alloc_cursor_id(std::nullopt, vdbe::CursorType::table(table_desc(table)));
  if (!emit_program) return cursor;
  const bool eqp = p.query_mode() == vdbe::QueryMode::ExplainQueryPlan;
  if (eqp) {
    p.emit_explain(fmt::format("MATERIALIZE hash build input for {}", display_name(tables.joined_tables[op.build_table_idx])),
                   true);
  }
  p.emit_insn(insn::OpenEphemeral{.cursor_id = cursor, .is_table = true});
  nested.query_destination.v = QueryDestination::EphemeralTable{cursor, table, EphemeralRowidMode::Auto};
  p.enter_nested();
  // The nested loops get a context of their own, sized to the covered tables, so their loop state
  // does not mix with the enclosing query's.
  TranslateCtx inner(p, ctx.resolver, nested.table_references.joined_tables.size());
  auto emitted = emit_query(p, nested, inner);
  p.leave_nested();
  // The result is checked only after leave_nested, so that a failed emission still leaves the
  // builder's nesting balanced.
  QTRY(std::move(emitted));
  if (eqp) QTRY_VOID(p.pop_current_parent_explain());
  return cursor;
}

}  // namespace quarn_core::translate
