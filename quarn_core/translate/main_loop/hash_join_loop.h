#pragma once
// The loop of a table read through a hash join (its probe side). The head
// fills the hash table from the build table once per execution (keys under
// the comparison's affinity and collation, the build table's own terms as a
// filter, a bloom filter where the collations allow one), then scans the
// probe table and looks each row's keys up; every match positions the build
// table's cursor on its row and runs the conditions and everything deeper.
// The tail walks the further matches, emits the rows of an outer join that
// found no partner (the build rows of LEFT and FULL OUTER joins, the probe
// rows of FULL OUTER joins) with the other side NULL, and finally joins the
// partitions the hash table spilled to disk.
#include <cstddef>
#include <functional>
#include <vector>

#include "quarn_core/result.h"
#include "quarn_core/vdbe/insn_operands.h"

namespace quarn_core::vdbe {
class ProgramBuilder;
}

namespace quarn_core::translate {

class TranslateCtx;
struct TableReferences;
struct WhereTerm;

// Emits the WHERE terms a row without a partner must pass, jumping to
// `on_false` when one fails.
using UnmatchedRowTerms = std::function<Result<void>(vdbe::BranchOffset on_false)>;

// The build and the probe loop's head for probe table `idx`; the loop
// start label is resolved here.
Result<void> emit_hash_join_head(vdbe::ProgramBuilder& program, TranslateCtx& ctx, const TableReferences& tables,
                                 const std::vector<WhereTerm>& where, size_t idx);

// Where the table's conditions go when they fail: the next match.
vdbe::BranchOffset hash_join_next_match(const TranslateCtx& ctx, size_t idx);

// Between the ON terms and the WHERE terms: the match counts for the outer
// join.
void emit_hash_join_matched(vdbe::ProgramBuilder& program, TranslateCtx& ctx, size_t idx);

// After the table's conditions: an outer join turns what follows into the
// body subroutine.
void emit_hash_join_body_start(vdbe::ProgramBuilder& program, TranslateCtx& ctx, size_t idx);

// The tail; `terms` emits the WHERE terms due at the probe table's depth.
Result<void> emit_hash_join_tail(vdbe::ProgramBuilder& program, TranslateCtx& ctx, const TableReferences& tables,
                                 size_t idx, const UnmatchedRowTerms& terms);

}  // namespace quarn_core::translate
