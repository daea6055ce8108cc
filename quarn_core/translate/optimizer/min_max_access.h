#pragma once
// MIN or MAX answered by one seek.
#include "quarn_core/result.h"

namespace quarn_core::translate {

struct SelectPlan;
class Resolver;

// SELECT min(x) or max(x) over one table, the query's one aggregate and
// its only read of the table (it may sit inside an expression or beside
// constants), with x the rowid or the first column of an index under x's
// collation: the table reads x's B-tree from the end the aggregate wants,
// skipping NULLs, and the plan's simple aggregate records that the first
// row is the answer.
Result<bool> plan_min_max_access(SelectPlan& plan, const Resolver& resolver);

}  // namespace quarn_core::translate
