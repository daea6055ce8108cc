#pragma once
// Where a join too large to weigh every order starts: a table the others
// can be sought from, and that can hardly be sought itself, is a good start.
#include <vector>

#include "quarn_core/translate/optimizer/join_order.h"

namespace quarn_core::translate::access {

struct AccessPlanState;

// Per table, how good a start it makes (lower is better), for
// compute_best_join_order's greedy search.
std::vector<double> greedy_start_values(const AccessPlanState& ap, const std::vector<TableMask>& must_follow);

}  // namespace quarn_core::translate::access
