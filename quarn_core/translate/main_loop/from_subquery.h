#pragma once
// FROM-clause subqueries, views and CTE references before the main loop.
// The outermost one runs as a coroutine that yields one row at a time to
// its loop; one read by an inner loop is materialized once into an
// ephemeral table and scanned there, so that it is not computed again for
// every row of the loops around it. Either way its current row sits in
// result registers the column reads copy from.
#include <optional>
#include <vector>

#include "quarn_core/result.h"
#include "quarn_core/vdbe/insn_operands.h"

namespace quarn_core::vdbe {
class ProgramBuilder;
}

namespace quarn_core::translate {

class TranslateCtx;
struct TableReferences;
struct JoinOrderMember;
class JoinedTable;

Result<void> emit_from_clause_subqueries(vdbe::ProgramBuilder& program, TranslateCtx& ctx, TableReferences& tables,
                                         const std::vector<JoinOrderMember>& join_order);
// The one at position `pos` of the join order, if that table is one.
Result<void> emit_from_clause_subquery(vdbe::ProgramBuilder& program, TranslateCtx& ctx, TableReferences& tables,
                                       const std::vector<JoinOrderMember>& join_order, size_t pos);

// The loop over one FROM-clause subquery's rows: its head (each row into
// the result registers) and its advance.
Result<void> emit_subquery_loop_head(vdbe::ProgramBuilder& program, const JoinedTable& table,
                                     vdbe::BranchOffset loop_start, vdbe::BranchOffset loop_end);
// The current row of a sought subquery into its result registers: from
// the materialized table, or from the entry of the index it was written
// into (`index_cursor`).
Result<void> emit_subquery_row(vdbe::ProgramBuilder& program, const JoinedTable& table,
                               std::optional<size_t> index_cursor);
Result<void> emit_subquery_loop_advance(vdbe::ProgramBuilder& program, const JoinedTable& table,
                                        vdbe::BranchOffset loop_start);
// The NULL row of a subquery joined LEFT: its result registers set to NULL.
void emit_subquery_null_row(vdbe::ProgramBuilder& program, const JoinedTable& table);

}  // namespace quarn_core::translate
