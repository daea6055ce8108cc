/*
 * Prices reading a table by one seek for each value of an IN list and replaces the caller's best
 * access when that is cheaper. The IN lists the best access does not consume first raise its price
 * to a bound, by the tests they would cost on its rows. One lambda then prices index and rowid
 * seeks alike, lowering the bound with each winner, so a tie keeps the earlier choice. `best` is
 * written once, at the end.
 */
#include "quarn_core/translate/optimizer/in_seek_choice.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "quarn_core/index.h"
#include "quarn_core/translate/optimizer/access_planner_internal.h"
#include "quarn_core/translate/optimizer/index_choice.h"

namespace quarn_core::translate::access {

// One seek per value of an IN list, on the rowid or an index's first
// column, when it beats the current access and the IN tests it leaves.
Result<void> consider_in_seek(const TableInfo& info, const SeekUsable& usable, double loops, Priced& best) {
  const double R = info.rows;
  const double P = DEFAULT_PARAMS.rows_per_page;
  double values = 0;
  for (const auto& k : info.constraints) {
    if (k.in_list && k.seekable && !best.candidate.consumes(k.term)) values += static_cast<double>(k.in_values);
  }
  if (values == 0) return {};
  // The current access leaves its rows to be tested against the listed values: 2 loops of 100 rows
  // and 3 values add 600 tests to its cost.
  double bound = best.cost + loops * best.rows * values * DEFAULT_PARAMS.cpu_cost_per_row;
  const double depth = btree_depth(R);
  std::optional<Priced> chosen;
  auto price_one = [&](const Constraint& k, const schema::Index* ix, double V, double E, bool covering) {
    const double probes = loops * static_cast<double>(k.in_values);
    const double rho = DEFAULT_PARAMS.rescan_factor;
    const double l = std::max(V / E, 1.0);
    double descent = 0;
    double leaf = 0;
    if (std::abs(V - R) < 1) {
      descent = probes > 1 ? depth + rho * depth * (probes - 1) : depth;
      leaf = probes > 1 ? l + rho * (probes - 1) * l : l;
    } else {
      descent = depth * probes;
      leaf = V <= 1 ? 0 : (probes > 1 ? l + rho * (probes - 1) * l : l);
    }
    // Table pages read for columns the index lacks: 3 probes of 10 rows each, in a table of 1000
    // rows at 50 a page, give 3 * 0.01 * 20 = 0.6.
    const double fetches = covering ? 0 : probes * (V / std::max(R, 1.0)) * std::max(R / P, 1.0);
    const double cost = std::max(DEFAULT_PARAMS.seek_cost * probes + DEFAULT_PARAMS.cpu_cost_per_row * probes * V +
                                     descent + leaf + fetches - DEFAULT_PARAMS.index_cost_discount,
                                 0.001);
    if (cost >= bound) return;
    bound = cost;
    Candidate c;
    c.index = ix;
    c.in = &k;
    chosen = Priced{std::move(c), cost, std::max(R * k.selectivity, 1.0)};
  };
  for (const auto& ix : info.indexes) {
    // A partial index is passed over because the candidate built here carries no implied terms to
    // justify it.
    if (ix->index_method || ix->where_clause || ix->columns.empty()) continue;
    const double V = ix->unique && ix->columns.size() == 1
                         ? 1.0
                         : std::max(std::sqrt(R * DEFAULT_PARAMS.eq_selectivity_index_no_stats), 1.0);
    const double E = std::max(P * info.width / (static_cast<double>(ix->columns.size()) + 1), 1.0);
    const bool covering = info.jt->index_is_covering(*ix);
    for (const auto& k : info.constraints) {
      if (k.in_list && usable(k) && usable_on(info, *ix, k, 0)) price_one(k, ix.get(), V, E, covering);
    }
  }
  for (const auto& k : info.constraints) {
    if (k.in_list && usable(k) && !k.column) price_one(k, nullptr, 1.0, P, false);
  }
  if (chosen) best = std::move(*chosen);
  return {};
}

}  // namespace quarn_core::translate::access
