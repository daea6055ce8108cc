#pragma once
// The ORDER BY an access delivers: an outermost table read in the wanted
// order spares the sort.
#include <cstddef>
#include <optional>
#include <vector>

#include "quarn_core/result.h"
#include "quarn_core/translate/operation.h"

namespace quarn_core::translate {
struct OrderTerm;
}  // namespace quarn_core::translate

namespace quarn_core::translate::access {

struct AccessPlanState;
struct Candidate;

// Records the ORDER BY the query wants, when every term is a plain column
// (or the rowid) of one table under NULL placement the B-trees give.
Result<void> set_order_target(AccessPlanState& ap, const std::vector<OrderTerm>& terms);

// The direction in which access `c` of table t reads the rows in the
// wanted order, if it does.
std::optional<IterationDirection> delivered_order(const AccessPlanState& ap, size_t t, const Candidate& c);

}  // namespace quarn_core::translate::access
