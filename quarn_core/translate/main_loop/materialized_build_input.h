#pragma once
// A hash join whose probe table follows several tables: those tables (the
// build table among them) are joined once, by a program of their own, into
// an ephemeral table "hash_build_input_{}" that holds the join keys and,
// for each of those tables, the columns the query reads and its rowid. The
// hash table is built from that table and the main loop no longer visits
// the covered tables: their rows come with the matches, in registers.
#include <cstddef>
#include <optional>
#include <vector>

#include "quarn_core/result.h"

namespace quarn_core::vdbe {
class ProgramBuilder;
}

namespace quarn_core::translate {

class TranslateCtx;
struct SelectPlan;
struct TableReferences;
struct WhereTerm;
struct HashJoinOp;

// One value the build input carries after the keys: a column of a covered
// table, or its rowid (no column).
struct MaterializedColumn {
  size_t table_idx = 0;
  std::optional<size_t> column;
};

// For the plan's hash join whose build input is materialized: records the
// tables it covers in the probe's metadata, marks the WHERE terms that read
// only those tables (none of them an outer join's ON term) consumed, as the
// build program applies them, and takes the tables out of the join order.
Result<void> prune_join_order_for_materialized_inputs(SelectPlan& plan, TranslateCtx& ctx);

// What the build input carries of the covered tables, in its column order.
std::vector<MaterializedColumn> materialized_columns(const TableReferences& tables, const std::vector<size_t>& covered);

// Opens the ephemeral table and fills it by the build program; returns its
// cursor. Under EXPLAIN QUERY PLAN: the row "MATERIALIZE hash build input
// for {}" with the build program's rows beneath it. Without
// `emit_program`, only the cursor (a plan's text shows the program once).
Result<size_t> emit_materialized_build_input(vdbe::ProgramBuilder& p, const TranslateCtx& ctx,
                                             const TableReferences& tables, const std::vector<WhereTerm>& where,
                                             const HashJoinOp& op, const std::vector<size_t>& covered,
                                             bool emit_program);

}  // namespace quarn_core::translate
