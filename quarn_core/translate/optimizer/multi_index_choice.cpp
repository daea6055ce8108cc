/*
 * Prices two ways of reading a table through several seeks whose rowids are combined before rows
 * are read, and replaces `best` only with something cheaper. Both functions choose the seeks, add
 * up their costs, estimate the rows that remain and scale the cost by `loops`. The union needs a
 * seek for every branch of one OR term, while the intersection needs at least two separate terms.
 * The branches stored in `best` point at constraints inside `info`, so `info` must outlive `best`
 * and its constraint lists must not be reallocated meanwhile.
 */
#include "quarn_core/translate/optimizer/multi_index_choice.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "quarn_core/index.h"
#include "quarn_core/translate/optimizer/access_planner_internal.h"
#include "quarn_core/translate/optimizer/index_choice.h"

namespace quarn_core::translate::access {

// A union of one seek per branch of an OR term, when cheaper than `best`:
// the branches' rowids merge in a row set, each row is read once.
void consider_union(const AccessPlanState& ap, const TableInfo& info, const SeekUsable& usable, double loops,
                    Priced& best) {
  const double R = info.rows;
  const double P = DEFAULT_PARAMS.rows_per_page;
  for (const auto& ot : info.ors) {
    if (ap.where[ot.term].consumed) continue;
    std::vector<UnionBranch> chosen;
    double cost = 0;
    for (size_t j = 0; j < ot.branches.size(); ++j) {
      const auto& bounds = ot.branches[j];
      std::optional<std::pair<double, UnionBranch>> pick;
      auto offer = [&](std::shared_ptr<schema::Index> ix, const Constraint& k) {
        UnionBranch b;
        b.index = std::move(ix);
        if (k.in_list) {
          // One seek per value, each as an equality would be.
          const bool unique = !b.index || (b.index->unique && b.index->columns.size() == 1);
          const double n = static_cast<double>(k.in_values);
          // With R = 1000, selectivity 0.03 and three values, each value finds 10 rows and the
          // branch 30; on a unique key each value counts as one row, so the branch has 3.
          const double per_value = unique ? 1.0 : std::max(R * k.selectivity / n, 1.0);
          b.in = &k;
          b.rows = std::max(per_value * n, 1.0);
          // An index entry is sized as its key columns plus one more: for width 9 and two key
          // columns k1 is 3, so a page is taken to hold 3 * P entries.
          const double k1 = b.index ? static_cast<double>(b.index->columns.size()) + 1 : 2;
          const IndexCostInfo ci{b.index ? b.index->columns.size() : 1,
                                 b.index ? std::max(P * info.width / k1, 1.0) : P, unique, true};
          const double c = n * estimate_cost_for_scan_or_seek(ci, SeekShape{1, true, per_value}, false, 1, R);
          if (!pick || c < pick->first) pick = {c, std::move(b)};
          return;
        }
        size_t key = 0;  // the key column the bounds apply to
        // For an index on (a, b, c) and the branch a = 1 AND b = 2 AND c > 5, eq takes a, more_eqs
        // takes b, key ends at 2 and the range below lands on c.
        if (k.op == Op::Equals) {
          b.eq = &k;
          key = 1;
          // The branch's equalities on the index's next key columns.
          while (b.index && key < b.index->columns.size()) {
            const Constraint* next = nullptr;
            for (const auto& o : bounds) {
              if (usable(o) && !o.in_list && o.op == Op::Equals && usable_on(info, *b.index, o, key)) {
                next = &o;
                break;
              }
            }
            // A key column without an equality ends the prefix: a = 1 AND c = 3 on that index
            // seeks by a alone.
            if (!next) break;
            b.more_eqs.push_back(next);
            ++key;
          }
        }
        if (k.op != Op::Equals || (b.index && key < b.index->columns.size())) {
          // Both bounds of the branch on the same key, where it has them.
          for (const auto& o : bounds) {
            if (!usable(o) || o.in_list || o.op == Op::Equals) continue;
            if (b.index ? !usable_on(info, *b.index, o, key) : (key > 0 || o.column != k.column)) continue;
            auto& slot = (o.op == Op::Greater || o.op == Op::GreaterEquals) ? b.lower : b.upper;
            // The first bound on each side wins. A second one, as in x > 1 AND x > 5, is left over
            // and keeps the branch from being exact.
            if (!slot) slot = &o;
          }
        }
        const size_t eq_columns = b.eq ? 1 + b.more_eqs.size() : 0;
        // One row is certain only when equalities fill the whole unique key or give the rowid,
        // because a part of a unique key may repeat.
        const bool unique = !b.index || (b.index->unique && b.index->columns.size() == eq_columns);
        double rows = R;
        if (b.eq) rows *= b.eq->selectivity;
        for (const auto* e : b.more_eqs) rows *= e->selectivity;
        if (b.lower) rows *= b.lower->selectivity;
        if (b.upper) rows *= b.upper->selectivity;
        rows = (b.eq && unique) ? 1.0 : std::max(rows, 1.0);
        b.rows = rows;
        const double k1 = b.index ? static_cast<double>(b.index->columns.size()) + 1 : 2;
        const IndexCostInfo ci{b.index ? b.index->columns.size() : 1,
                               b.index ? std::max(P * info.width / k1, 1.0) : P, unique, true};
        const double c = estimate_cost_for_scan_or_seek(ci, SeekShape{eq_columns, true, rows}, false, 1, R);
        if (!pick || c < pick->first) pick = {c, std::move(b)};
      };
      for (const auto& k : bounds) {
        if (!usable(k) || !k.column) {
          if (usable(k) && !k.column) offer(nullptr, k);
          continue;
        }
        for (const auto& ix : info.indexes) {
          // A partial index lacks the rows outside its predicate, so a seek in it could miss
          // matches. With indexed_by set no index is offered here, though a rowid seek still can
          // be.
          if (ix->index_method || ix->where_clause || ix->columns.empty() || info.indexed_by) continue;
          if (usable_on(info, *ix, k, 0)) offer(ix, k);
        }
      }
      if (!pick) {
        // One branch without a seek rules out the whole term, because its rows would be missing
        // from the union; the empty list tells the code after the loop.
        chosen.clear();
        break;
      }
      cost += pick->first;
      UnionBranch& b = pick->second;
      const size_t used = (b.in ? 1 : 0) + (b.eq ? 1 : 0) + b.more_eqs.size() + (b.lower ? 1 : 0) + (b.upper ? 1 : 0);
      // A bound left out of the seek makes it inexact: a = 1 AND b > 2 on an index of a alone uses
      // one bound of two.
      b.exact = ot.whole[j] && used == bounds.size();
      chosen.push_back(std::move(b));
    }
    if (chosen.empty()) continue;
    double miss = 1;
    double sum = 0;
    for (const auto& b : chosen) {
      // Treats the branches as independent: with R = 1000 and two branches of 100 rows, miss is
      // 0.9 * 0.9 = 0.81, so 190 rows are expected, not 200. The inner max avoids a division by
      // zero when R is 0.
      miss *= 1 - std::min(b.rows / std::max(R, 1.0), 1.0);
      sum += b.rows;
    }
    const double rows = std::max(R * (1 - miss), 1.0);
    // A rowid found by two branches is charged twice through `sum`, while page reads and the last
    // per-row charge count merged rows only.
    const double total = loops * (cost + 2 * DEFAULT_PARAMS.cpu_cost_per_row * sum +
                                  std::max(R / P, 1.0) * rows / std::max(R, 1.0) + rows * DEFAULT_PARAMS.cpu_cost_per_row);
    // The small margin keeps rounding from replacing `best` with a plan of equal cost.
    if (total >= best.cost - 1e-9) continue;
    Candidate c;
    c.branches = std::move(chosen);
    best = Priced{std::move(c), total, rows};
  }
}

// An intersection of seeks, one per AND-ed term that compares a column
// with a constant and leads a different index (or bounds the rowid),
// when cheaper than `best`: only the rowids every seek found are read.
// One index whose key columns two of the terms fill serves them better
// with a single seek, and vetoes the intersection.
void consider_intersection(const TableInfo& info, const SeekUsable& usable, double loops, Priced& best) {
  const double R = info.rows;
  const double P = DEFAULT_PARAMS.rows_per_page;
  struct Found {
    const Constraint* k;
    std::shared_ptr<schema::Index> index;  // null: the rowid
  };
  const auto may_seek = [&](const Constraint& k) {
    return usable(k) && !k.in_list && !k.expr && k.mask == 0 && is_seek_op(k.op);
  };
  // Most tables have at most one such term: nothing to intersect, and no
  // list to build to find that out.
  if (std::count_if(info.constraints.begin(), info.constraints.end(), may_seek) < 2) return;
  std::vector<Found> found;
  for (const auto& k : info.constraints) {
    if (!may_seek(k)) continue;
    if (!k.column) {
      found.push_back(Found{&k, nullptr});
      continue;
    }
    for (const auto& ix : info.indexes) {
      if (ix->index_method || ix->columns.empty() || ix->columns[0].pos_in_table != *k.column) continue;
      if (usable_on(info, *ix, k, 0)) found.push_back(Found{&k, ix});
      // The first index led by the column decides: if usable_on refuses it, no later index is
      // tried for this term.
      break;
    }
  }
  if (found.size() < 2) return;
  for (const auto& ix : info.indexes) {
    if (ix->index_method) continue;
    size_t count = 0;
    std::optional<size_t> lowest;  // the lowest key position an earlier candidate holds
    for (const auto& f : found) {
      if (!f.k->column) continue;
      std::optional<size_t> pos;
      for (size_t j = 0; j < ix->columns.size() && !pos; ++j) {
        if (ix->columns[j].pos_in_table == *f.k->column) pos = j;
      }
      if (!pos) continue;
      // For an index on (a, b) and candidates a = 1 then b = 2, a counts for position 0 and b
      // because a lower position is already held, which makes two. Two bounds on a count twice as
      // well.
      if (*pos == 0 || (lowest && *lowest < *pos)) ++count;
      lowest = lowest ? std::min(*lowest, *pos) : *pos;
    }
    if (count >= 2) return;
  }
  std::vector<Found> kept;
  for (const auto& f : found) {
    bool dup = false;
    for (const auto& k : kept) dup = dup || (f.index && k.index == f.index);
    if (!dup) kept.push_back(f);
  }
  if (kept.size() < 2) return;
  std::vector<UnionBranch> chosen;
  double cost = 0;
  double sum = 0;
  double hit = 1;
  for (const auto& f : kept) {
    UnionBranch b;
    b.index = f.index;
    if (f.k->op == Op::Equals) {
      b.eq = f.k;
    } else if (f.k->op == Op::Greater || f.k->op == Op::GreaterEquals) {
      b.lower = f.k;
    } else {
      b.upper = f.k;
    }
    const bool unique = !b.index || b.index->unique;
    const double k1 = b.index ? static_cast<double>(b.index->columns.size()) + 1 : 2;
    const IndexCostInfo ci{b.index ? b.index->columns.size() : 1, b.index ? std::max(P * info.width / k1, 1.0) : P,
                           unique, true};
    // Without a certain single row the estimate goes by selectivity, but never below one row.
    double rows = (b.eq && unique && (!b.index || b.index->columns.size() == 1)) ? 1.0
                                                                                 : std::max(R * f.k->selectivity, 1.0);
    b.rows = rows;
    cost += estimate_cost_for_scan_or_seek(ci, SeekShape{b.eq ? size_t{1} : 0, true, rows}, false, 1, R);
    sum += rows;
    // Shares multiply as if the terms were independent: with R = 1000, seeks of 100 and 50 rows
    // give 0.1 * 0.05 = 0.005, so 5 rows are expected.
    hit *= std::min(rows / std::max(R, 1.0), 1.0);
    chosen.push_back(std::move(b));
  }
  const double rows = std::max(R * hit, 1.0);
  const double total = loops * (cost + 1.5 * DEFAULT_PARAMS.cpu_cost_per_row * sum +
                                std::max(R / P, 1.0) * rows / std::max(R, 1.0));
  if (total >= best.cost - 1e-9) return;
  Candidate c;
  c.branches = std::move(chosen);
  c.intersect = true;
  best = Priced{std::move(c), total, rows};
}

}  // namespace quarn_core::translate::access
