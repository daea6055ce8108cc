#include "quarn_core/translate/optimizer/index_choice.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string>

#include "quarn_core/btree_table.h"
#include "quarn_core/column.h"
#include "quarn_core/expr_equivalence.h"
#include "quarn_core/index.h"
#include "quarn_core/schema.h"
#include "quarn_core/util.h"
#include "quarn_core/translate/optimizer/access_planner_internal.h"
#include "quarn_core/translate/optimizer/delivered_order.h"
#include "quarn_core/translate/optimizer/hash_join_choice.h"
#include "quarn_core/translate/optimizer/in_seek_choice.h"
#include "quarn_core/translate/optimizer/multi_index_choice.h"
#include "quarn_core/translate/optimizer/partial_index.h"
#include "quarn_core/translate/optimizer/term_shape.h"
#include "quarn_core/translate/planner.h"
#include "quarn_core/translate/resolver.h"

namespace quarn_core::translate::access {

namespace {

// The table's first index-method candidate, when the method priced it
// and the tables its arguments read come before: one query of the method
// per row of the prefix, each returning the method's row estimate.
void consider_index_method(const AccessPlanState& ap, size_t t, TableMask placed, double loops, bool for_assignment,
                           Priced& best) {
  const TableInfo& info = ap.infos[t];
  if (info.methods.empty()) return;
  const IndexMethodCandidate& m = info.methods.front();
  if (!m.estimate || (info.method_needs & ~placed) != 0) return;
  if (for_assignment && m.match.consumed_where_term && ap.where[*m.match.consumed_where_term].consumed) return;
  const double cost = loops * m.estimate->cost;
  if (!(cost < best.cost)) return;
  Candidate c;
  c.method = &m;
  best = Priced{std::move(c), cost, std::max(static_cast<double>(m.estimate->rows), 1.0)};
}

}  // namespace

Result<void> prepare_indexes(const AccessPlanState& ap, TableInfo& info) {
  const JoinedTable& jt = *info.jt;
  bool not_indexed = false;
  std::optional<std::string> indexed_by;
  if (jt.indexed) {
    if (std::holds_alternative<ast::Indexed::NotIndexed>(jt.indexed->v)) {
      not_indexed = true;
    } else {
      indexed_by = std::get<ast::Indexed::IndexedBy>(jt.indexed->v).name.value;
    }
  }
  const TableIndexes::Listed* listed = nullptr;
  if (!not_indexed && info.schema) listed = ap.resolver.listed_indexes(*info.schema, *info.bt);
  // Nearly every table's indexes are all whole B-trees the query may read:
  // the planner reads the catalog's list, with no copy made of it.
  const bool whole = listed && !indexed_by && std::none_of(listed->begin(), listed->end(), [](const auto& ix) {
                       return ix->where_clause || ix->index_method;
                     });
  if (whole) {
    info.indexes.view(*listed);
  } else {
    TableIndexes::Kept kept;
    if (listed) kept = info.schema->get_indices(info.bt->name);
    // A partial index serves the query only where its WHERE terms imply
    // the index's predicate.
    std::erase_if(kept, [&](const std::shared_ptr<schema::Index>& ix) {
      if (!ix->where_clause || ix->index_method) return false;
      auto terms = partial_index_predicate_terms(**ix->where_clause, jt, ap.where);
      if (!terms) return !indexed_by;  // INDEXED BY still names it below
      info.implied.emplace_back(ix.get(), std::move(*terms));
      return false;
    });
    if (indexed_by) {
      std::shared_ptr<schema::Index> named;
      const std::string want = util::normalize_ident(*indexed_by);
      for (const auto& ix : kept) {
        if (!ix->index_method && util::normalize_ident(ix->name) == want) named = ix;
      }
      if (!named) return Err(TolveError::parse(fmt::format("no such index: {}", *indexed_by)));
      if (named->where_clause && !implied_terms(info, *named)) return Err(TolveError::parse("no query solution"));
      kept = {named};
      info.indexed_by = true;
    }
    info.indexes.keep(std::move(kept));
  }
  for (size_t i = 0; i < info.indexes.size() && i < 64; ++i) {
    if (jt.index_is_covering(*info.indexes[i])) info.covering |= uint64_t{1} << i;
  }
  return {};
}

// An outer-joined table keeps its WHERE terms for the NULL row: no
// method may answer them.
Result<void> prepare_index_methods(AccessPlanState& ap, size_t t) {
  TableInfo& info = ap.infos[t];
  const JoinedTable& jt = *info.jt;
  if (!ap.method_candidates || !info.schema || is_outer_join(jt)) return {};
  info.methods = index_method_candidates(jt, t, *info.schema, ap.where, info.rows);
  if (info.methods.empty()) return {};
  for (const auto& a : info.methods.front().arguments) {
    info.method_needs |= mask_bits(QTRY(table_mask_from_expr(a, ap.tables, ap.subqueries)));
  }
  return {};
}

const std::vector<size_t>* implied_terms(const TableInfo& info, const schema::Index& ix) {
  for (const auto& [index, terms] : info.implied) {
    if (index == &ix) return &terms;
  }
  return nullptr;
}

// Whether an index key column can be sought with constraint k.
bool usable_on(const TableInfo& info, const schema::Index& ix, const Constraint& k, size_t key) {
  const auto& ic = ix.columns[key];
  if (ic.pos_in_table == schema::IndexColumn::kExpression) {
    // The key's stored form keeps its written COLLATE and parentheses.
    if (!k.expr || !ic.expr || !util::exprs_are_equivalent(unwrap_collate(**ic.expr), *k.expr)) return false;
    return k.collation == ic.collation.value_or(CollationSeq::binary());
  }
  if (k.expr || k.column != ic.pos_in_table) return false;
  if (encoded(info, ic.pos_in_table)) return false;
  const auto& col = info.bt->columns[ic.pos_in_table];
  if (!affinity_fits(k.affinity, col.affinity_with_strict(info.bt->is_strict))) return false;
  return k.collation == ic.collation.value_or(CollationSeq::binary());
}

// A column of a custom type stores its values encoded: a key would have
// to be encoded the same way before it could be sought.
bool encoded(const TableInfo& info, size_t column) {
  return info.bt->is_strict && info.schema &&
         info.schema->get_type_def(info.bt->columns[column].ty_str(), true) != nullptr;
}

// The seek of index `ix` that the usable constraints allow: equalities on
// its leading key columns, then at most one bound each way on the next.
Candidate index_candidate(const TableInfo& info, const std::shared_ptr<schema::Index>& ix, const SeekUsable& usable) {
  Candidate c;
  c.index = ix.get();
  size_t key = 0;
  for (; key < ix->columns.size(); ++key) {
    const Constraint* eq = nullptr;
    for (const auto& k : info.constraints) {
      if (usable(k) && !k.in_list && k.op == Op::Equals && usable_on(info, *ix, k, key)) {
        eq = &k;
        break;
      }
    }
    if (!eq) break;
    c.eqs.push_back(eq);
  }
  if (key == ix->columns.size()) return c;
  for (const auto& k : info.constraints) {
    if (!usable(k) || k.in_list || k.op == Op::Equals || !usable_on(info, *ix, k, key)) continue;
    if (k.op == Op::Greater || k.op == Op::GreaterEquals) {
      if (!c.lower) c.lower = &k;
    } else if (!c.upper) {
      c.upper = &k;
    }
  }
  return c;
}

// Rows one seek of `c` returns, from the index's statistics when they
// know its equality prefix, else from the constraints' selectivities.
double rows_per_seek(const TableInfo& info, const Candidate& c) {
  double range = 1;
  if (c.lower) range *= c.lower->selectivity;
  if (c.upper) range *= c.upper->selectivity;
  if (c.index && !c.eqs.empty() && info.schema && info.bt) {
    if (const auto* st = info.schema->analyze_stats.table_stats(info.bt->name)) {
      const auto* is = st->index_stats_of(c.index->name);
      if (is && is->avg_rows_per_distinct_prefix.size() >= c.eqs.size()) {
        return std::max(static_cast<double>(is->avg_rows_per_distinct_prefix[c.eqs.size() - 1]) * range, 1.0);
      }
    }
  }
  double rows = info.rows * range;
  for (const auto* k : c.eqs) rows *= k->selectivity;
  // A partial index holds only the rows its predicate keeps.
  if (c.implied) {
    for (const auto& k : info.constraints) {
      if (&k == c.lower || &k == c.upper || std::find(c.eqs.begin(), c.eqs.end(), &k) != c.eqs.end()) continue;
      if (std::find(c.implied->begin(), c.implied->end(), k.term) != c.implied->end()) rows *= k.selectivity;
    }
  }
  return std::max(rows, 1.0);
}

// The cheapest way to read table t after the tables of `placed`.
Result<Priced> best_access(const AccessPlanState& ap, size_t t, TableMask placed, double loops, bool for_assignment) {
  const TableInfo& info = ap.infos[t];
  const double R = info.rows;
  Priced best;
  best.rows = R;
  best.cost = estimate_cost_for_scan_or_seek(std::nullopt, {}, false, loops, R);
  if (!info.bt) return best;
  const TableMask self = TableMask{1} << t;
  const SeekUsable usable{self, placed, for_assignment ? &ap.where : nullptr};
  bool have = !info.indexed_by;
  if (info.indexed_by) best.cost = std::numeric_limits<double>::max();
  // Only the outermost table can give the whole result its order; an
  // access that does is credited with the sort it saves.
  const bool wants_order = placed == 0 && ap.order && ap.order->table == t;
  bool best_ordered = wants_order && delivered_order(ap, t, best.candidate).has_value();
  const double saving = wants_order ? sort_cost(R) : 0;
  // `ordered`: whether c delivers the wanted order.
  auto consider = [&](Candidate c, const IndexCostInfo& ci, bool ordered) {
    const SeekShape shape{c.eqs.size(), c.has_key(), rows_per_seek(info, c)};
    const double cost = estimate_cost_for_scan_or_seek(ci, shape, ordered, loops, R);
    const double threshold = best.cost + (ordered && !best_ordered ? saving : 0);
    if (have && cost >= threshold - 1e-9) return;
    have = true;
    best_ordered = ordered;
    const bool unique = ci.unique && c.eqs.size() >= ci.column_count;
    best = Priced{std::move(c), cost, unique ? 1.0 : (shape.has_key ? shape.rows_per_seek : R)};
  };
  for (size_t i = 0; i < info.indexes.size(); ++i) {
    const auto& ix = info.indexes[i];
    if (ix->index_method || ix->columns.empty()) continue;
    Candidate c = index_candidate(info, ix, usable);
    c.implied = implied_terms(info, *ix);
    const double k1 = static_cast<double>(ix->columns.size()) + 1;
    IndexCostInfo ci{ix->columns.size(), std::max(DEFAULT_PARAMS.rows_per_page * info.width / k1, 1.0), ix->unique,
                     i < 64 ? ((info.covering >> i) & 1) != 0 : info.jt->index_is_covering(*ix)};
    const bool ordered = wants_order && delivered_order(ap, t, c).has_value();
    if (!c.has_key()) {
      // A walk of the whole index: the named one, one whose order the
      // query wants, or one that holds every column read, whose fewer
      // and denser pages the price weighs against the table's.
      if (!info.indexed_by && !ci.covering && !ordered) continue;
      c.index_walk = true;
    }
    consider(std::move(c), ci, ordered);
  }
  if (!info.indexed_by) {
    // The rowid: an equality, else a range.
    Candidate rowid;
    for (const auto& k : info.constraints) {
      if (!usable(k) || k.column || k.expr || k.in_list) continue;
      if (k.op == Op::Equals) {
        if (rowid.eqs.empty()) rowid.eqs.push_back(&k);
      } else if (k.op == Op::Greater || k.op == Op::GreaterEquals) {
        if (!rowid.lower) rowid.lower = &k;
      } else if (!rowid.upper) {
        rowid.upper = &k;
      }
    }
    if (!rowid.eqs.empty()) rowid.lower = rowid.upper = nullptr;
    if (rowid.has_key()) {
      const bool ordered = wants_order && delivered_order(ap, t, rowid).has_value();
      consider(std::move(rowid), IndexCostInfo{1, DEFAULT_PARAMS.rows_per_page, true, true}, ordered);
    }
    QTRY_VOID(consider_in_seek(info, usable, loops, best));
    consider_union(ap, info, usable, loops, best);
    consider_intersection(info, usable, loops, best);
  }
  consider_hash_join(ap, t, placed, loops, for_assignment, best);
  consider_index_method(ap, t, placed, loops, for_assignment, best);
  return best;
}

}  // namespace quarn_core::translate::access
