#pragma once
// Outcome measurement: after a recommendation with a metric was applied,
// each pass re-measures the metric at every horizon that has elapsed and
// not yet been measured, records held or regressed, and hands the
// regressions to the analyzers.
#include <vector>

#include "tessor/src/analyzer.h"
#include "tessor/src/config.h"
#include "tessor/src/substrate.h"

namespace tessor {

// The metrics measurement knows; any other stays due and records nothing.
inline constexpr std::string_view kToolErrorRecurrence = "tool_error_recurrence";
inline constexpr std::string_view kContradictionRecurrence = "contradiction_recurrence";

// Appends to state.outcomes and state.measured; on a read error returns it
// and leaves the state as it was.
Result<std::vector<OutcomeInput>> measure_outcomes(const SubstrateRead& substrate, TessorPersisted& state,
                                                   int64_t now_ms);

// Every recorded outcome: the lists in hash order, then sorted stably by
// measured_at_ms and horizon_ms.
std::vector<OutcomeResult> list_outcomes(const TessorPersisted& state);

}  // namespace tessor
