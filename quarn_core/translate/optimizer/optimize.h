#pragma once
// The optimizer of one SELECT: the rewrites of its WHERE and subqueries and
// the choice of access paths and join order, run on the plan in place
// before anything of its loops is emitted.
#include "quarn_core/result.h"

namespace quarn_core::vdbe {
class ProgramBuilder;
}

namespace quarn_core::translate {

struct SelectPlan;
struct TranslateCtx;

// What was decided beyond the rewritten plan.
struct OptimizedSelect {
  bool by_index_method = false;  // an index method answers the query
  bool min_max = false;          // one seek answers its MIN or MAX
};

// Order of the steps (each relies on the ones before): EXISTS unnesting
// (adds tables the rest must see), MATCH to the full-text form, common
// conjuncts lifted out of ORs, index-method or MIN/MAX access, join order
// (asked for the order the query's rows or groups want), and the pruning of
// tables a materialized build input already holds.
Result<OptimizedSelect> optimize_select(vdbe::ProgramBuilder& p, SelectPlan& plan, TranslateCtx& ctx);

}  // namespace quarn_core::translate
