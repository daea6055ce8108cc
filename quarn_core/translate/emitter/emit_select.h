#pragma once
// A planned SELECT into a program: emit_select_plan takes a statement's
// plan, emit_program_for_select one SELECT body at the current position
// (a subquery's too), and emit_query emits the body's parts in their fixed
// order: VALUES, result registers, DISTINCT, LIMIT and OFFSET, the loops
// and the output.
//
// Not emitted yet, refused with a parse error naming them: windows.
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
struct CompoundSelectPlan;
class Resolver;
class TranslateCtx;

// The number of result columns.
Result<size_t> emit_select_plan(Plan&& plan, Resolver& resolver, vdbe::ProgramBuilder& program,
                                const std::shared_ptr<Connection>& connection);
Result<void> emit_program_for_select(vdbe::ProgramBuilder& program, const Resolver& resolver, SelectPlan&& plan);
// A nested SELECT (a subquery's) at the current position: as
// emit_program_for_select without naming the statement's result columns.
// With `keep_expr_cache` the body reads the values the resolver's cache
// holds from their registers.
Result<void> emit_select_body(vdbe::ProgramBuilder& program, const Resolver& resolver, SelectPlan&& plan,
                              bool keep_expr_cache = false);
// Taken by reference: a compound plan by value is a 2.4 KB copy in every
// caller's frame, a single SELECT's included.
Result<void> emit_compound_select_body(vdbe::ProgramBuilder& program, const Resolver& resolver,
                                       CompoundSelectPlan&& plan, bool keep_expr_cache = false);
// The first result register.
Result<size_t> emit_query(vdbe::ProgramBuilder& program, SelectPlan& plan, TranslateCtx& ctx);

}  // namespace quarn_core::translate
