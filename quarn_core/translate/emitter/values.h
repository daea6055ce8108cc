#pragma once
// VALUES lists as SELECT bodies. Several rows become a coroutine yielding
// one row at a time, read back by a small consumer loop that copies each row
// before delivering it; as the body of a coroutine (a subquery, an INSERT
// source) the rows are yielded directly.
#include <cstddef>

#include "quarn_core/result.h"
#include "quarn_core/vdbe/insn_operands.h"

namespace quarn_core::vdbe {
class ProgramBuilder;
}

namespace quarn_core::translate {

struct SelectPlan;
class TranslateCtx;

Result<size_t> emit_toplevel_values(vdbe::ProgramBuilder& program, const SelectPlan& plan, TranslateCtx& ctx);
Result<size_t> emit_values_in_subquery(vdbe::ProgramBuilder& program, const SelectPlan& plan, TranslateCtx& ctx,
                                       size_t yield_reg);
Result<void> emit_values_to_destination(vdbe::ProgramBuilder& program, const SelectPlan& plan, TranslateCtx& ctx,
                                        size_t start_reg, size_t count, vdbe::BranchOffset end_label);

}  // namespace quarn_core::translate
