#pragma once
// What a SELECT does with one row of the join, at the innermost point of
// the loop nest: the row goes into the GROUP BY sorter, steps the
// aggregates of an ungrouped aggregation, goes into the ORDER BY sorter, or
// is emitted as a result row (a duplicate of a DISTINCT skipped).
#include "quarn_core/result.h"

namespace quarn_core::vdbe {
class ProgramBuilder;
}

namespace quarn_core::translate {

class TranslateCtx;
struct SelectPlan;

Result<void> emit_loop_body(vdbe::ProgramBuilder& program, TranslateCtx& ctx, const SelectPlan& plan);

}  // namespace quarn_core::translate
