#pragma once
// The parts of a RECALL's store request that come from its clauses rather
// than its WHERE: the consent subjects, the time clauses, the WITH options.
// Pure functions over RecallParams.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orrindb-cal/src/ast.h"
#include "orrindb-cal/src/errors.h"
#include "orrindb-cal/src/store_types.h"

namespace orrindb_cal {

// Consents name their subjects by DID: a set `subject` moves into
// `subjects`, and every subject that does not start with "did:" is asked
// for both bare and with the prefix, first occurrences kept.
void expand_consent_subjects(RecallParams& params);

// SINCE, UNTIL and BETWEEN. `time` gets the text form ("{since}", "before
// {until}", "between {} and {}"; BETWEEN wins); and since the store reads
// only numeric bounds, each expression that reads as an ISO-8601 date or
// time, or as whole epoch milliseconds, also sets `created_since` or
// `created_until` (a date alone as the upper bound counts to the end of its
// day). Any other expression is named in a warning instead.
void apply_time_clauses(const RecallStmt& statement, RecallParams& params, std::vector<std::string>& warnings);

// The WITH options in written order, each clamped to its range (a later one
// of a kind overwrites the earlier). CAL-E116 at the first option that needs
// an external LLM (llm_rerank, hyde), carrying `span`.
CalResult<void> apply_with_options(std::span<const WithOption> options, RecallParams& params,
                                   std::optional<Span> span);

}  // namespace orrindb_cal
