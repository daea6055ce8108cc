#include "quarn_core/translate/optimizer/join_order.h"

#include <array>
#include <bit>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>

namespace quarn_core::translate {

namespace {

constexpr double kUnbounded = std::numeric_limits<double>::max();

TableMask bit(size_t t) { return TableMask{1} << t; }

// Left uninitialised: which slots hold a plan is kept apart as one mask per
// subset, so the memo (4096 x 12 slots at the limit) is never cleared and
// only the slots that get a plan are touched.
struct Entry {
  double cost;
  double rows;
  int prev;  // the last table of the prefix this plan extends, -1 for none
};

// The tables in FROM order, priced.
Result<std::optional<JoinOrderChoice>> price_from_order(size_t n, const PriceJoinStep& price, double input_rows) {
  JoinOrderChoice c;
  double rows = input_rows;
  TableMask placed = 0;
  for (size_t t = 0; t < n; ++t) {
    const auto step = QTRY(price(t, placed, rows));
    if (!step) return std::optional<JoinOrderChoice>{};
    c.cost += step->cost;
    rows = step->rows;
    placed |= bit(t);
  }
  c.order.resize(n);
  for (size_t t = 0; t < n; ++t) c.order[t] = t;
  c.rows = rows;
  return std::optional<JoinOrderChoice>{std::move(c)};
}

Result<JoinOrderChoice> greedy(size_t n, const std::vector<TableMask>& must_follow, const PriceJoinStep& price,
                               double input_rows, const std::vector<double>* start_values = nullptr);

Result<JoinOrderChoice> exhaustive(size_t n, const std::vector<TableMask>& must_follow, const PriceJoinStep& price,
                                   double input_rows) {
  // The FROM order itself may be invalid: a table function can read a
  // table named after it.
  bool natural_valid = true;
  for (size_t i = 0; i < n; ++i) natural_valid = natural_valid && !(must_follow[i] & ~((TableMask{1} << i) - 1));
  std::optional<JoinOrderChoice> best;
  if (natural_valid) best = QTRY(price_from_order(n, price, input_rows));
  if (n == 1) {
    if (!best) return Err(TolveError(TolveError::Kind::PlanningError, "No valid query plan found"));
    return std::move(*best);
  }
  // The FROM order's cost, or the greedy order's when that is cheaper,
  // bounds every other plan: a prefix that already costs as much is never
  // extended, so hopeless prefixes are not priced.
  if (auto quick = greedy(n, must_follow, price, input_rows); quick && (!best || quick->cost < best->cost)) {
    best = std::move(*quick);
  } else if (!quick && quick.error().kind() != TolveError::Kind::PlanningError) {
    return Err(std::move(quick.error()));
  }
  const double bound = best ? best->cost : kUnbounded;
  // Tables that may not come before r because r has to precede them.
  std::array<TableMask, kExhaustiveJoinLimit> must_precede{};
  for (size_t j = 0; j < n; ++j) {
    for (size_t i = 0; i < n; ++i) {
      if (must_follow[j] & bit(i)) must_precede[i] |= bit(j);
    }
  }
  const TableMask full = (TableMask{1} << n) - 1;
  const size_t subsets = size_t{1} << n;
  // valid[s]: the last tables for which subset s has a plan. A last-table
  // mask fits 16 bits at the exhaustive limit: the zeroed array is a
  // quarter of the size (it is cleared on every statement's prepare).
  static_assert(kExhaustiveJoinLimit <= 16);
  using LastMask = uint16_t;
  // A join of a few tables, as nearly every statement is, searches in
  // arrays on the stack: the heap blocks would cost it more than the search.
  // level and grown hold distinct subsets of one size each: fewer than
  // 2^n.
  constexpr size_t kStackTables = 4;
  constexpr size_t kStackSubsets = size_t{1} << kStackTables;
  const bool on_stack = n <= kStackTables;
  std::array<Entry, kStackSubsets * kStackTables> memo_room;
  std::array<LastMask, kStackSubsets> valid_room{};
  std::array<LastMask, kStackSubsets> alive_room;
  std::array<TableMask, 2 * kStackSubsets> level_room;
  std::unique_ptr<Entry[]> memo_heap;
  std::unique_ptr<LastMask[]> valid_heap;
  std::unique_ptr<LastMask[]> alive_heap;
  std::unique_ptr<TableMask[]> level_heap;
  if (!on_stack) {
    memo_heap = std::make_unique_for_overwrite<Entry[]>(subsets * n);
    valid_heap = std::make_unique<LastMask[]>(subsets);
    // Written by settle() before any read: left uninitialised.
    alive_heap = std::make_unique_for_overwrite<LastMask[]>(subsets);
    level_heap = std::make_unique_for_overwrite<TableMask[]>(2 * subsets);
  }
  Entry* const memo = on_stack ? memo_room.data() : memo_heap.get();
  LastMask* const valid = on_stack ? valid_room.data() : valid_heap.get();
  LastMask* const alive = on_stack ? alive_room.data() : alive_heap.get();
  TableMask* level = on_stack ? level_room.data() : level_heap.get();
  TableMask* grown = level + subsets;
  size_t level_size = 0;
  size_t grown_size = 0;
  const auto at = [&](TableMask s, size_t last) -> Entry& { return memo[static_cast<size_t>(s) * n + last]; };
  for (size_t i = 0; i < n; ++i) {
    if (must_follow[i]) continue;
    const auto step = QTRY(price(i, 0, input_rows));
    if (!step || step->cost > bound) continue;
    at(bit(i), i) = Entry{step->cost, step->rows, -1};
    valid[bit(i)] |= static_cast<LastMask>(bit(i));
  }
  // A step never costs less nor yields fewer rows after a prefix that
  // costs more and yields more: such a prefix of the same tables cannot
  // lead to a cheaper plan than the one it is dominated by (an earlier one
  // when both are equal, as ties keep the plan found first).
  const auto settle = [&](TableMask s) {
    LastMask m = 0;
    for (TableMask ps = valid[s]; ps; ps &= ps - 1) {
      const auto p = static_cast<size_t>(std::countr_zero(ps));
      const Entry& e = at(s, p);
      bool dominated = false;
      for (TableMask qs = valid[s] & ~bit(p); qs && !dominated; qs &= qs - 1) {
        const auto q = static_cast<size_t>(std::countr_zero(qs));
        const Entry& o = at(s, q);
        dominated = o.rows <= e.rows && (o.cost < e.cost || (o.cost == e.cost && o.rows == e.rows && q < p));
      }
      if (!dominated) m |= static_cast<LastMask>(bit(p));
    }
    alive[s] = m;
  };
  // Plans grow forward from the subsets that still hold a live plan: with
  // the bound pruning most subsets never get one, and walking all of them
  // looking back would cost more than the pricing itself. Each slot
  // (S, last r) is still filled from its one prefix S - r alone, prefix
  // plans in increasing last table, so ties resolve as before.
  for (size_t i = 0; i < n; ++i) {
    if (!valid[bit(i)]) continue;
    settle(bit(i));
    level[level_size++] = bit(i);
  }
  for (size_t k = 2; k <= n && level_size != 0; ++k) {
    grown_size = 0;
    for (size_t li = 0; li < level_size; ++li) {
      const TableMask lhs = level[li];
      if (!alive[lhs]) continue;
      for (TableMask rs = full & ~lhs; rs; rs &= rs - 1) {
        const auto r = static_cast<size_t>(std::countr_zero(rs));
        if (must_precede[r] & lhs) continue;
        const TableMask s = lhs | bit(r);
        Entry& slot = at(s, r);
        for (TableMask ps = alive[lhs]; ps; ps &= ps - 1) {
          const auto p = static_cast<size_t>(std::countr_zero(ps));
          const Entry& prefix = at(lhs, p);
          const auto step = QTRY(price(r, lhs, prefix.rows));
          if (!step) continue;
          const double cost = prefix.cost + step->cost;
          if (cost >= bound && best) continue;
          if (!(valid[s] & bit(r)) || cost < slot.cost) {
            if (!valid[s]) grown[grown_size++] = s;
            slot = Entry{cost, step->rows, static_cast<int>(p)};
            valid[s] |= static_cast<LastMask>(bit(r));
          }
        }
      }
    }
    if (k < n) {
      for (size_t gi = 0; gi < grown_size; ++gi) settle(grown[gi]);
    }
    std::swap(level, grown);
    level_size = grown_size;
  }
  // Of complete plans of equal cost the one with the lowest last table.
  std::optional<std::pair<double, size_t>> best_full;
  for (TableMask rs = valid[full]; rs; rs &= rs - 1) {
    const auto r = static_cast<size_t>(std::countr_zero(rs));
    if (!best_full || at(full, r).cost < best_full->first) best_full = {at(full, r).cost, r};
  }
  if (!best_full) {
    if (!best) return Err(TolveError(TolveError::Kind::PlanningError, "No valid query plan found"));
    return std::move(*best);
  }
  JoinOrderChoice c;
  c.cost = best_full->first;
  c.rows = at(full, best_full->second).rows;
  c.order.resize(n);
  TableMask s = full;
  size_t last = best_full->second;
  for (size_t pos = n; pos-- > 0;) {
    c.order[pos] = last;
    const int prev = at(s, last).prev;
    s &= ~bit(last);
    if (prev < 0) break;
    last = static_cast<size_t>(prev);
  }
  return c;
}

Result<JoinOrderChoice> greedy(size_t n, const std::vector<TableMask>& must_follow, const PriceJoinStep& price,
                               double input_rows, const std::vector<double>* start_values) {
  JoinOrderChoice c;
  c.order.reserve(n);
  TableMask placed = 0;
  double rows = input_rows;
  for (size_t pos = 0; pos < n; ++pos) {
    std::optional<std::pair<JoinStep, size_t>> best;
    if (pos == 0 && start_values && start_values->size() == n) {
      std::optional<size_t> first;
      for (size_t t = 0; t < n; ++t) {
        if (must_follow[t] == 0 && (!first || (*start_values)[t] < (*start_values)[*first])) first = t;
      }
      if (first) {
        if (const auto step = QTRY(price(*first, placed, rows))) best = {*step, *first};
      }
    } else {
      for (size_t t = 0; t < n; ++t) {
        if ((placed & bit(t)) || (must_follow[t] & ~placed)) continue;
        const auto step = QTRY(price(t, placed, rows));
        if (step && (!best || step->cost < best->first.cost)) best = {*step, t};
      }
    }
    if (!best) {
      return Err(TolveError(TolveError::Kind::PlanningError, pos == 0 ? "No valid query plan found for first table"
                                                                       : "Greedy join ordering: no valid next table"));
    }
    c.order.push_back(best->second);
    c.cost += best->first.cost;
    rows = best->first.rows;
    placed |= bit(best->second);
  }
  c.rows = rows;
  return c;
}

}  // namespace

Result<JoinOrderChoice> compute_best_join_order(size_t table_count, const std::vector<TableMask>& must_follow,
                                                const PriceJoinStep& price, double input_rows,
                                                const std::vector<double>* start_values) {
  if (table_count == 0) return JoinOrderChoice{};
  if (table_count > 63) return Err(TolveError::internal("join ordering handles at most 63 tables"));
  if (table_count <= kExhaustiveJoinLimit) return exhaustive(table_count, must_follow, price, input_rows);
  return greedy(table_count, must_follow, price, input_rows, start_values);
}

}  // namespace quarn_core::translate
