#pragma once
// Aggregate emission: the set-up every aggregate needs before the loops
// (the seen-values table of a DISTINCT aggregate, the percentile fraction
// checked once), the step of one aggregate call per row, and the one output
// row of an aggregation without GROUP BY.
//
// Each aggregate accumulates in its own register; the registers are
// consecutive in the order of the plan's aggregates, from `agg_start_reg`.
#include <cstddef>
#include <optional>

#include "quarn_core/result.h"
#include "quarn_parser/src/ast/expr.h"

namespace quarn_core::vdbe {
class BranchOffset;
class ProgramBuilder;
}

namespace quarn_core::translate {

namespace ast = quarn_parser::ast;
class Resolver;
class TranslateCtx;
struct Aggregate;
struct SelectPlan;
struct TableReferences;

// Where the arguments of one aggregate call come from: compiled from the
// call's argument expressions (a register already holding an equivalent
// expression is reused when the resolver's cache is on), or a block of
// registers the caller filled, argument i in base + i.
struct AggArgumentSource {
  const Aggregate& agg;
  std::optional<size_t> registers;

  Result<size_t> translate(vdbe::ProgramBuilder& program, const TableReferences& refs, const Resolver& resolver,
                           size_t i) const;
};

// Before the loops: one cleared hash table per DISTINCT aggregate, and each
// percentile fraction computed and range-checked once.
Result<void> init_aggregates(vdbe::ProgramBuilder& program, SelectPlan& plan, const Resolver& resolver);

// Steps accumulator `acc_reg` with one row's arguments. A DISTINCT call
// jumps over the step for a value already seen; the caller binds the
// context's label after the step.
Result<size_t> translate_aggregation_step(vdbe::ProgramBuilder& program, const TableReferences& refs,
                                          const AggArgumentSource& source, size_t acc_reg, const Resolver& resolver);

// Exactly one CollSeq with the collation min, max and the ordered-set
// aggregates compare their argument under.
Result<void> emit_collseq_if_needed(vdbe::ProgramBuilder& program, const TableReferences& refs, const ast::Expr& arg,
                                    const Resolver& resolver);

// Jumps to `skip` unless this row supplies the bare values (columns outside
// the aggregates): the first row of a run (`seen_reg` still 0) or, with a
// min() or max() among the aggregates, a row that moved its value.
Result<void> emit_skip_unless_bare_row(vdbe::ProgramBuilder& program, const TranslateCtx& ctx, const SelectPlan& plan,
                                       size_t seen_reg, vdbe::BranchOffset skip);

// The loop body of an aggregation without GROUP BY: every aggregate stepped
// (FILTER and DISTINCT honoured), then the columns outside the aggregates
// captured from the first row.
Result<void> emit_ungrouped_aggregation_step(vdbe::ProgramBuilder& program, TranslateCtx& ctx, const SelectPlan& plan);

// After the loops: the aggregates finalized, HAVING, OFFSET and LIMIT
// applied to the single row, the bare columns NULL over an empty input, and
// the row delivered.
Result<void> emit_ungrouped_aggregation(vdbe::ProgramBuilder& program, TranslateCtx& ctx, const SelectPlan& plan);

// SELECT count(*) FROM t, nothing else: the row count read from the
// table's B-tree in one instruction instead of a scan. False when the plan
// does not have that shape; then nothing was emitted.
Result<bool> emit_simple_count(vdbe::ProgramBuilder& program, TranslateCtx& ctx, const SelectPlan& plan);

// Steps aggregate i of the plan from `source` into accumulator
// agg_start + i, honouring its FILTER and DISTINCT.
Result<void> emit_aggregate_steps(vdbe::ProgramBuilder& program, TranslateCtx& ctx, const SelectPlan& plan,
                                  std::optional<size_t> argument_registers);

}  // namespace quarn_core::translate
