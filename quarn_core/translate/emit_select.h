#pragma once
// A planned SELECT into a program: emit_select_plan takes a statement's
// plan, emit_program_for_select one SELECT body at the current position
// (a subquery's too), and emit_query emits the body's parts in their fixed
// order: VALUES, result registers, DISTINCT, LIMIT and OFFSET, the loops
// and the output.
//
// Not emitted yet, each refused with a parse error naming it: compound
// SELECT, ORDER BY sorting, GROUP BY, aggregates, windows and subqueries.
#include <cstddef>
#include <memory>

#include "quarn_core/result.h"

namespace quarn_core {
class Connection;
}
namespace quarn_core::vdbe {
class ProgramBuilder;
}

namespace quarn_core::translate {

struct Plan;
struct SelectPlan;
class Resolver;
class TranslateCtx;

// The number of result columns.
Result<size_t> emit_select_plan(Plan plan, Resolver& resolver, vdbe::ProgramBuilder& program,
                                const std::shared_ptr<Connection>& connection);
Result<void> emit_program_for_select(vdbe::ProgramBuilder& program, const Resolver& resolver, SelectPlan plan);
// The first result register.
Result<size_t> emit_query(vdbe::ProgramBuilder& program, SelectPlan& plan, TranslateCtx& ctx);

}  // namespace quarn_core::translate
