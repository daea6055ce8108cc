#pragma once
// ORDER BY through the sorter: the set-up before the loops (record layout,
// the sorter's key descriptions), the insertion of one produced row, and
// the read-back after the loops, where OFFSET and LIMIT apply.
//
// A sort record holds the ORDER BY keys in term order, the sequence number
// when the set-up asks for one, then the result columns that are not equal
// to a key; a result column equal to a key is read back from the key.
// Equal keys come back in arrival order (the sorter is stable in memory).
#include <cstddef>

#include "quarn_core/result.h"

namespace quarn_core::vdbe {
class ProgramBuilder;
}

namespace quarn_core::translate {

class TranslateCtx;
struct SelectPlan;

struct EmitOrderBy {
  // Decides the record layout, opens the sorter and stores the sort
  // metadata in the context.
  static Result<void> init(vdbe::ProgramBuilder& program, TranslateCtx& ctx, const SelectPlan& plan,
                           bool has_group_by);
  // One produced row into the sorter (a duplicate of a DISTINCT skipped).
  static Result<void> sorter_insert(vdbe::ProgramBuilder& program, TranslateCtx& ctx, const SelectPlan& plan);
  // The sorted rows to the plan's destination.
  static Result<void> emit(vdbe::ProgramBuilder& program, TranslateCtx& ctx, const SelectPlan& plan);
};

// MakeRecord over `count` registers from `start`, then SorterInsert.
Result<void> sorter_insert(vdbe::ProgramBuilder& program, size_t start, size_t count, size_t cursor, size_t record_reg);

}  // namespace quarn_core::translate
