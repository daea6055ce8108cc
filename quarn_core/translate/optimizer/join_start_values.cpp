#include "quarn_core/translate/optimizer/join_start_values.h"

#include <algorithm>
#include <cmath>

#include "quarn_core/index.h"
#include "quarn_core/translate/optimizer/access_planner_internal.h"
#include "quarn_core/translate/optimizer/index_choice.h"
#include "quarn_core/translate/optimizer/table_constraints.h"

namespace quarn_core::translate::access {

namespace {

// How much one seek narrows table t once the tables of `available` are
// read: ln(rows / rows per seek) of its best keyed candidate (the rowid or
// an index), 0 when none can be used.
double seek_score(const AccessPlanState& ap, size_t t, TableMask available) {
  const TableInfo& info = ap.infos[t];
  if (!info.bt) return 0;
  const TableMask self = TableMask{1} << t;
  const SeekUsable usable{self, available, nullptr};
  const double base = std::max(info.rows, 1.0);
  double best = 0;
  auto score = [&](double rows) { best = std::max(best, std::log(base / std::max(rows, 1.0))); };
  for (const auto& ix : info.indexes) {
    if (ix->index_method || ix->columns.empty()) continue;
    const Candidate c = index_candidate(info, ix, usable);
    if (!c.has_key()) continue;
    score(ix->unique && c.eqs.size() >= ix->columns.size() ? 1.0 : rows_per_seek(info, c));
  }
  Candidate rowid;
  for (const auto& k : info.constraints) {
    if (!usable(k) || k.column || k.expr || k.in_list) continue;
    if (k.op == Op::Equals) {
      score(1.0);
    } else if (k.op == Op::Greater || k.op == Op::GreaterEquals) {
      if (!rowid.lower) rowid.lower = &k;
    } else if (!rowid.upper) {
      rowid.upper = &k;
    }
  }
  if (rowid.has_key()) score(rows_per_seek(info, rowid));
  return best;
}

// The tables that alone bound the first key column of one of t's keys
// (the rowid or an index): the tables t can be sought from.
TableMask seek_neighbours(const AccessPlanState& ap, size_t t) {
  const TableInfo& info = ap.infos[t];
  TableMask out = 0;
  if (!info.bt) return out;
  const TableMask self = TableMask{1} << t;
  for (const auto& k : info.constraints) {
    const TableMask others = k.mask & ~self;
    if (!k.seekable || k.in_list || others == 0 || (others & (others - 1)) != 0) continue;
    bool first_key = !k.column && !k.expr;
    for (size_t i = 0; i < info.indexes.size() && !first_key; ++i) {
      const auto& ix = info.indexes[i];
      first_key = !ix->index_method && !ix->columns.empty() && usable_on(info, *ix, k, 0);
    }
    if (first_key) out |= others;
  }
  return out;
}

}  // namespace

// For joins too large to weigh every order: per table, how good a start
// it makes. A table that others can be sought from and that can hardly be
// sought itself weighs little; the weight is scaled by the rows its own
// terms leave.
std::vector<double> greedy_start_values(const AccessPlanState& ap, const std::vector<TableMask>& must_follow) {
  const size_t n = ap.infos.size();
  std::vector<double> in(n, 0), out(n, 0), own(n, 0), values(n, 0);
  double total = 0;
  for (size_t t = 0; t < n; ++t) {
    if (must_follow[t] != 0) {
      if (t != 1) continue;
      const double s = seek_score(ap, t, TableMask{1});
      if (s > 0) {
        out[0] += s;
        in[t] += s;
      }
      continue;
    }
    const TableMask neighbours = seek_neighbours(ap, t);
    const double s = seek_score(ap, t, neighbours);
    if (s > 0) {
      own[t] = s;
      total += s;
      in[t] += s * static_cast<double>(n - 1);
    }
    for (size_t u = 0; u < n; ++u) {
      if (u == t || !(neighbours & (TableMask{1} << u))) continue;
      const double d = seek_score(ap, t, TableMask{1} << u) - s;
      if (d != 0) {
        out[u] += d;
        in[t] += d;
      }
    }
  }
  for (size_t t = 0; t < n; ++t) {
    out[t] += total - own[t];
    const double weight = (in[t] + 1) / (out[t] + 1);
    values[t] = weight * self_selectivity(ap, t) * ap.infos[t].rows;
  }
  return values;
}

}  // namespace quarn_core::translate::access
