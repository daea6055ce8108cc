#include "quarn_core/translate/optimizer/hash_join_choice.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>

#include "quarn_core/btree_table.h"
#include "quarn_core/column.h"
#include "quarn_core/index.h"
#include "quarn_core/translate/optimizer/access_planner_internal.h"
#include "quarn_core/translate/optimizer/term_shape.h"
#include "quarn_core/translate/resolver.h"

namespace quarn_core::translate::access {

namespace {

// Whether column `column` of the table (none: the rowid) could serve a
// seek: the rowid, or a column some index of the table holds.
bool indexed_column(const TableInfo& info, std::optional<size_t> column) {
  if (!column) return true;
  for (const auto& ix : info.indexes) {
    if (ix->index_method) continue;
    for (const auto& ic : ix->columns) {
      if (ic.pos_in_table == *column) return true;
    }
  }
  return false;
}

// Whether the join of the tables of `placed`, `rows` rows, can be the
// build input of a hash join: rowid tables joined by inner joins, whose
// rows the hash entries can carry as they are stored, few enough rows,
// and no subquery that could read one of their rows.
bool may_materialize(const AccessPlanState& ap, TableMask placed, double rows) {
  if (rows > 200000 || !ap.subqueries.empty()) return false;
  for (size_t x = 0; x < ap.infos.size(); ++x) {
    if (!(placed & (TableMask{1} << x))) continue;
    const TableInfo& i = ap.infos[x];
    if (!i.bt || i.bt->is_strict || i.jt->indexed) return false;
    if (i.jt->join_info && (i.jt->join_info->join_type != JoinType::Inner || !i.jt->join_info->using_.empty())) {
      return false;
    }
    for (size_t pos : i.jt->col_used_mask) {
      if (pos < i.bt->columns.size() && i.bt->columns[pos].is_generated()) return false;
    }
  }
  return true;
}

bool plain_columns(const TableInfo& info) {
  for (size_t pos : info.jt->col_used_mask) {
    if (pos >= info.bt->columns.size() || info.bt->columns[pos].is_generated()) return false;
  }
  return true;
}

}  // namespace

bool full_join_seek_ok(const AccessPlanState& ap, size_t t, TableMask placed, const Candidate& c) {
  // Row changes (no hash joins) keep a FULL OUTER JOIN refused.
  if (!ap.allow_hash_joins || ap.infos.size() != 2 || placed != (TableMask{1} << (1 - t)) || ap.order ||
      !ap.subqueries.empty() || !ap.tables.outer_query_refs.empty()) {
    return false;
  }
  const TableInfo& info = ap.infos[t];
  const TableInfo& outer = ap.infos[1 - t];
  if (!info.bt || !outer.bt || !plain_columns(info) || info.jt->table.virtual_table()) return false;
  if (!info.jt->join_info || !info.jt->join_info->using_.empty()) return false;
  if (c.eqs.empty() || c.lower || c.upper || c.in || c.index_walk || !c.branches.empty() || c.hash || c.method ||
      c.implied) {
    return false;
  }
  for (const Constraint* k : c.eqs) {
    if (ap.where[k->term].from_outer_join != info.jt->internal_id) return false;
  }
  // A WHERE term on the outer table alone would be tested before the seek
  // and keep the rows it rejects from marking their partners matched.
  const TableMask outer_bit = TableMask{1} << (1 - t);
  for (size_t i = 0; i < ap.where.size(); ++i) {
    if (!ap.where[i].from_outer_join && ap.term_masks[i] == outer_bit) return false;
  }
  return true;
}

// The hash alternative for table t (the probe side): the one table placed
// before it (the build side) is read once into a hash table keyed by the
// equalities between the two, and t's scan looks each of its rows up
// there. The build side must be the whole prefix: the build rows that
// found no partner are then exactly the rows an outer join adds, and the
// table is built once per execution. A seek through an index serves an
// equality on an indexed column better, except for a FULL OUTER join
// that full_join_seek_ok does not accept.
void consider_hash_join(const AccessPlanState& ap, size_t t, TableMask placed, double loops, bool for_assignment,
                        Priced& best) {
  const TableInfo& info = ap.infos[t];
  const JoinedTable& jt = *info.jt;
  const JoinType type = jt.join_info ? jt.join_info->join_type : JoinType::Inner;
  const bool full = type == JoinType::FullOuter;
  // A FULL OUTER JOIN that no seek serves needs a hash join: the setting
  // that turns hash joins off leaves it alone.
  if (!ap.allow_hash_joins || (!full && !ap.resolver.hash_joins_enabled())) return;
  // A keyed access wins over a hash join (asked first: a long join prices
  // many steps whose key is the rowid).
  if (!info.bt || placed == 0 || (!full && best.candidate.has_key())) return;
  // No term links the table with the prefix: no key to hash on.
  if (!(info.linked & placed)) return;
  if (full && full_join_seek_ok(ap, t, placed, best.candidate)) return;
  if (type != JoinType::Inner && type != JoinType::LeftOuter && !full) return;
  // Behind several tables, the build side is their join, computed once
  // into a table of its own; the build table is the one of them the
  // equalities read.
  const bool materialize = (placed & (placed - 1)) != 0;
  size_t b = static_cast<size_t>(std::countr_zero(placed));
  if (materialize) {
    if (full || !may_materialize(ap, placed, loops)) return;
    std::optional<size_t> found;
    for (const auto& k : info.constraints) {
      if (k.op != Op::Equals || !k.seekable || k.in_list || k.expr || k.mask == 0 || (k.mask & (k.mask - 1)) != 0 ||
          (k.mask & ~placed) != 0 || (for_assignment && ap.where[k.term].consumed)) {
        continue;
      }
      found = static_cast<size_t>(std::countr_zero(k.mask));
      break;
    }
    if (!found) return;
    b = *found;
  }
  const TableMask build_mask = TableMask{1} << b;
  const TableInfo& build = ap.infos[b];
  const JoinedTable& bjt = *build.jt;
  if (!build.bt || jt.indexed || bjt.indexed || !ap.tables.outer_query_refs.empty()) return;
  if (jt.join_info && !jt.join_info->using_.empty()) return;
  if (bjt.join_info && (bjt.join_info->join_type != JoinType::Inner || !bjt.join_info->using_.empty())) return;
  if (!full && (best.candidate.has_key() || build.bt->root_page == info.bt->root_page)) return;
  // A correlated subquery would read the build table's row, which the
  // build does not leave in place.
  for (const auto& sq : ap.subqueries) {
    if (sq.correlated) return;
  }
  HashJoinOp op;
  op.build_table_idx = b;
  op.probe_table_idx = t;
  op.mem_budget = ap.resolver.hash_join_mem_budget();
  op.join_type = full ? HashJoinType::FullOuter
                 : type == JoinType::LeftOuter ? HashJoinType::LeftOuter
                                               : HashJoinType::Inner;
  for (const auto& k : info.constraints) {
    if (k.op != Op::Equals || !k.seekable || k.in_list || k.expr || k.mask != build_mask) continue;
    if (for_assignment && ap.where[k.term].consumed) continue;
    // Keys compare under the built-in collations only: the hash must
    // agree with the comparison.
    const auto kind = k.collation.kind;
    if (kind == CollationSeq::Kind::Locale || kind == CollationSeq::Kind::Custom) return;
    if (!full) {
      if (indexed_column(info, k.column)) return;
      if (auto bcol = key_column_of(*k.other, bjt.internal_id); bcol && indexed_column(build, *bcol)) return;
    }
    op.join_keys.push_back(HashJoinKey{k.term, k.table_side_is_lhs ? BinaryExprSide::Rhs : BinaryExprSide::Lhs});
  }
  if (op.join_keys.empty()) return;
  op.materialize_build_input = materialize;
  // The build side: the build table's rows that pass its own terms, or
  // the rows of the join before the probe, which are written once and
  // read once more.
  const double B = materialize ? std::max(loops, 1.0) : std::max(build.rows * build.self_selectivity, 1.0);
  const double P = std::max(info.rows, 1.0);
  const auto spill = [](double x, double y) { return 2 * (std::ceil(x / 50) + std::ceil(y / 50)); };
  const double spill_rows = std::floor(static_cast<double>(op.mem_budget) / 100);
  const double cost = (materialize ? 2 : 1) * B * 0.003 + P * 0.004 + (B > spill_rows ? spill(B, P) : 0);
  const double probe_rows = P * info.self_selectivity;
  op.use_bloom_filter = probe_rows > 0 && probe_rows / B >= 2;
  if (!full && cost >= best.cost) return;
  Candidate c;
  c.hash = std::move(op);
  best = Priced{std::move(c), cost, P};
}

}  // namespace quarn_core::translate::access
