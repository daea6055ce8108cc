#pragma once
// The access chosen for a table at its place in the join order, written
// into the plan: the table's operation is set and the terms its seek
// enforces are marked consumed so the loops do not test them again. An
// inner table with equalities no index can serve reads its table (or its
// materialized subquery) into an automatic index; a virtual table is
// offered its terms and answers with its own scan.
#include <cstddef>

#include "quarn_core/result.h"
#include "quarn_core/translate/optimizer/join_order.h"

namespace quarn_core::translate::access {

struct AccessPlanState;
struct Priced;

// Writes the access of table t, read `loops` times after the tables of
// `placed`; `first`: the outermost loop. `known`, when given, is the best
// access for exactly these arguments as the assignment would search it
// (no term consumed yet), taken instead of searching again.
Result<void> assign_access(AccessPlanState& ap, size_t t, TableMask placed, bool first, double loops,
                           Priced* known = nullptr);

}  // namespace quarn_core::translate::access
