#include "quarn_core/translate/optimizer/min_max_access.h"

#include "quarn_core/btree_table.h"
#include "quarn_core/column.h"
#include "quarn_core/expr_equivalence.h"
#include "quarn_core/index.h"
#include "quarn_core/schema.h"
#include "quarn_core/util.h"
#include "quarn_core/translate/expr/expr_walk.h"
#include "quarn_core/translate/optimizer/seek_def.h"
#include "quarn_core/translate/optimizer/term_shape.h"
#include "quarn_core/translate/plan.h"
#include "quarn_core/translate/resolver.h"

namespace quarn_core::translate {

namespace {

// True when every result column reads the table only through `agg`:
// wrapped (COALESCE(max(x), 0)), repeated, or beside constants. A column
// read outside it would need the row the aggregate chose, which the
// program only captures in the loop body.
Result<bool> reads_only_the_aggregate(const SelectPlan& plan, const Aggregate& agg) {
  for (const auto& rc : plan.result_columns) {
    bool other_read = false;
    QTRY(walk_expr(rc.expr, [&](const ast::Expr& e) -> Result<WalkDecision> {
      if (util::exprs_are_equivalent(agg.original_expr, e)) return WalkDecision::Prune;
      if (e.is<ast::Expr::Column>() || e.is<ast::Expr::RowId>()) other_read = true;
      return other_read ? WalkDecision::Prune : WalkDecision::Descend;
    }));
    if (other_read) return false;
  }
  return true;
}

}  // namespace

Result<bool> plan_min_max_access(SelectPlan& plan, const Resolver& resolver) {
  if (plan.aggregates.size() != 1 || plan.result_columns.empty() ||
      plan.table_references.joined_tables.size() != 1 || plan.group_by || !plan.where_clause.empty() || plan.limit ||
      plan.offset || plan.window || plan.distinctness.is_distinct() || plan.contains_constant_false_condition ||
      !plan.table_references.outer_query_refs.empty() || !plan.non_from_clause_subqueries.empty()) {
    return false;
  }
  const Aggregate& agg = plan.aggregates.front();
  const auto kind = agg.func.kind();
  if ((kind != functions::AggFunc::Kind::Min && kind != functions::AggFunc::Kind::Max) || agg.distinct ||
      agg.filter_expr || agg.args.size() != 1 || !QTRY(reads_only_the_aggregate(plan, agg))) {
    return false;
  }
  JoinedTable& jt = plan.table_references.joined_tables.front();
  const auto* btp = jt.table.btree();
  if (!btp || !(*btp)->has_rowid || jt.indexed || !jt.op.scan() ||
      !std::holds_alternative<Scan::BTreeTable>(jt.op.scan()->v)) {
    return false;
  }
  const auto& bt = **btp;
  const auto key = key_column_of(agg.args.front(), jt.internal_id);
  if (!key) return false;
  const bool want_min = kind == functions::AggFunc::Kind::Min;
  if (!*key) {
    // The rowid: the first or the last row of the table.
    jt.op = Operation{Scan{Scan::BTreeTable{want_min ? IterationDirection::Forwards : IterationDirection::Backwards,
                                            nullptr}}};
    return true;
  }
  const size_t column = **key;
  const auto schema = QTRY(resolver.schema_of(jt.database_id));
  if (!schema) return false;
  const auto& col = bt.columns[column];
  if (bt.is_strict && schema->get_type_def(col.ty_str(), true) != nullptr) return false;
  const CollationSeq coll = col.declared_collation().value_or(CollationSeq::binary());
  // The catalog's own list, not a copy: an index method's B-tree (which
  // the copy leaves out) is passed over here as every index method is.
  const auto* listed = resolver.listed_indexes(*schema, bt);
  if (!listed) return false;
  for (const auto& ix : *listed) {
    if (ix->index_method || ix->where_clause || ix->columns.empty()) continue;
    const auto& ic = ix->columns.front();
    if (ic.pos_in_table != column || ic.collation.value_or(CollationSeq::binary()) != coll) continue;
    // The index's first entry in the value's order that is not NULL: the
    // aggregate's one row stops the loop there.
    const bool up = (ic.order == SortOrder::Asc) == want_min;
    SeekRangeConstraint rc;
    rc.sort_order = ic.order;
    SeekDef def = build_seek_def({std::move(rc)}, up ? IterationDirection::Forwards : IterationDirection::Backwards, true);
    jt.op = Operation{Search{Search::Seek{ix, std::move(def)}}};
    return true;
  }
  return false;
}

}  // namespace quarn_core::translate
