#pragma once
// The nested loops of a planned query, in the four calls every loop nest
// takes: init_loop opens the cursors, open_loop emits each table's loop head
// with the WHERE terms due at that depth, the caller emits the body, and
// close_loop emits the tails, innermost first.
//
// Stored rowid tables are read in join order through the access each one
// was given (loop_head.h); other table kinds are refused with a parse error
// naming them.
#include <vector>

#include "quarn_core/result.h"

namespace quarn_core::vdbe {
class ProgramBuilder;
}

namespace quarn_core::translate {

class TranslateCtx;
struct TableReferences;
struct WhereTerm;
struct JoinOrderMember;
struct NonFromClauseSubquery;

Result<void> init_loop(vdbe::ProgramBuilder& program, TranslateCtx& ctx, const TableReferences& tables);
// Also emits the WHERE terms that read no table (before the first loop, or
// alone when there is no table), and at each depth the subqueries that read
// the row of that depth's table and of none deeper.
Result<void> open_loop(vdbe::ProgramBuilder& program, TranslateCtx& ctx, const TableReferences& tables,
                       const std::vector<JoinOrderMember>& join_order, std::vector<WhereTerm>& where,
                       std::vector<NonFromClauseSubquery>& subqueries);
// The WHERE terms go again to the rows an outer hash join adds.
Result<void> close_loop(vdbe::ProgramBuilder& program, TranslateCtx& ctx, const TableReferences& tables,
                        const std::vector<JoinOrderMember>& join_order, std::vector<WhereTerm>& where,
                        const std::vector<NonFromClauseSubquery>& subqueries);

}  // namespace quarn_core::translate
