#pragma once
// The order in which the tables of one FROM clause are visited as nested
// loops. Plans are left-deep and grow one table at a time; the price of a
// step comes from the caller. Up to 12 tables every order is weighed (a
// dynamic programme over table subsets, pruned by the FROM order's cost);
// beyond that one order is built greedily, cheapest next step first.
#include <cstdint>
#include <optional>
#include <vector>

#include "quarn_common/function_ref.h"
#include "quarn_core/result.h"

namespace quarn_core::translate {

// Tables are positions in the FROM list; a set of them is a bit mask.
using TableMask = uint64_t;

struct JoinStep {
  double cost = 0;  // the access's own cost, for the prefix's row count
  double rows = 0;  // rows the prefix extended by the table produces
};

// Prices table `rhs` read after the tables of `placed`, `loops` times
// (the prefix's rows); nothing when it cannot follow that prefix. A
// reference to the caller's callable: the search runs within the call.
using PriceJoinStep = quarn_common::FunctionRef<Result<std::optional<JoinStep>>(size_t rhs, TableMask placed, double loops)>;

struct JoinOrderChoice {
  std::vector<size_t> order;
  double cost = 0;
  double rows = 0;
};

inline constexpr size_t kExhaustiveJoinLimit = 12;

// `must_follow[t]`: the tables that have to be visited before t.
// `input_rows`: how many times the whole nest runs (1 at top level).
// `start_values`: for joins too large to weigh every order, the table to
// start from is the one with the smallest value among those that may come
// first; without them, the cheapest one alone.
Result<JoinOrderChoice> compute_best_join_order(size_t table_count, const std::vector<TableMask>& must_follow,
                                                const PriceJoinStep& price, double input_rows = 1.0,
                                                const std::vector<double>* start_values = nullptr);

}  // namespace quarn_core::translate
