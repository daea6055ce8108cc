#pragma once
// The one place that knows which analyzers ship with the engine and in which
// order they run.
#include "tessor/src/analyzer.h"

namespace tessor::analyzers {

// Eleven fresh analyzers in their fixed order: tool failure, duplicate
// sweep, contradiction sweep, fork surfacing, staleness, skill stall, goal
// stagnation, cold grains, coverage gap, budget pressure, outcome review.
AnalyzerList builtin_analyzers();

}  // namespace tessor::analyzers
