#pragma once
// One output row of a SELECT: its columns computed into consecutive
// registers, duplicates of a DISTINCT dropped, the OFFSET and LIMIT
// counters applied, and the row delivered to the plan's destination (the
// caller, a coroutine, an ephemeral index or table, a subquery's result
// registers or a row set).
#include <cstddef>
#include <optional>

#include "quarn_core/result.h"
#include "quarn_core/vdbe/insn_operands.h"

namespace quarn_core::vdbe {
class ProgramBuilder;
}

namespace quarn_core::translate {

class Resolver;
struct SelectPlan;
struct QueryDestination;
struct LimitCtx;

Result<void> emit_select_result(vdbe::ProgramBuilder& program, const Resolver& resolver, const SelectPlan& plan,
                                std::optional<vdbe::BranchOffset> limit_exit_label,
                                std::optional<vdbe::BranchOffset> offset_skip_label, bool aggregates_only,
                                std::optional<size_t> offset_reg, size_t result_start_reg,
                                const std::optional<LimitCtx>& limit_ctx);

Result<void> emit_columns_to_destination(vdbe::ProgramBuilder& program, const QueryDestination& destination,
                                         size_t start_reg, size_t count);

}  // namespace quarn_core::translate
