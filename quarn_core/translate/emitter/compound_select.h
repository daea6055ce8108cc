#pragma once
// Compound SELECT (UNION ALL, UNION, EXCEPT, INTERSECT): the arms are
// emitted one after the other, from the left; UNION ALL delivers both arms
// to the destination under shared LIMIT and OFFSET counters, UNION and
// EXCEPT collect into one de-duplicating ephemeral index (EXCEPT deletes
// the right arm's rows from it) that is read back at the end, INTERSECT
// collects each side into its own index and reads back the rows the right
// one also holds. An ORDER BY collects every row into an index with a
// sequence number, then sorts it; the counters then apply on the sorted
// output.
#include <optional>

#include "quarn_core/result.h"

namespace quarn_core::vdbe {
class ProgramBuilder;
}

namespace quarn_core::translate {

struct CompoundSelectPlan;
class Resolver;

// Emits the compound at the current position into the destination of its
// right-most arm. The first result register when the rows come out of
// shared registers. With `keep_expr_cache` the arms start from the
// resolver's expression cache (a compound run per group reads the group's
// values from it).
Result<std::optional<size_t>> emit_program_for_compound_select(vdbe::ProgramBuilder& program,
                                                               const Resolver& resolver, CompoundSelectPlan plan,
                                                               bool keep_expr_cache = false);

}  // namespace quarn_core::translate
