#pragma once
// AssembleEngine: the multi-source road of ASSEMBLE. It runs every labelled
// source as a statement of its own through the executor's dispatch (so a
// source obeys the session's confinement, gates and limits), one after
// another on the caller's thread, then deduplicates across the sources,
// caps the merge at kAssembleGrainCap grains and fills the token budget.
// The store hears of the fill through note_assembly_budget.
//
// Time: the whole assembly may take kAssembleTimeLimitMs; a source that
// would start after that fails the statement (CAL-E031). Each source has
// an equal part of that time, at most kAssembleSourceLimitMs; one that
// takes longer only adds a warning and keeps its grains. The clock is a
// parameter so that time can be told without being waited for.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "orrindb-cal/src/ast.h"
#include "orrindb-cal/src/errors.h"
#include "orrindb-cal/src/facade.h"
#include "orrindb-cal/src/result_payload.h"

namespace orrindb_cal {

class CalExecutor;

inline constexpr uint64_t kAssembleTimeLimitMs = 10'000;
inline constexpr uint64_t kAssembleSourceLimitMs = 5'000;

// Milliseconds of a clock that never goes back; only differences count.
using MonotonicClock = std::function<uint64_t()>;
uint64_t steady_clock_ms();

// kAssembleTimeLimitMs ÷ sources, at most kAssembleSourceLimitMs.
uint64_t per_source_limit_ms(size_t sources);

// Whether a RECALL's WHERE names `subject` in a comparison or an IN test,
// looking through AND and OR but not under NOT.
bool condition_references_subject(const Condition& condition);

class AssembleEngine {
 public:
  explicit AssembleEngine(MonotonicClock clock = steady_clock_ms) : clock_(std::move(clock)) {}

  // The statement must have sources. `query` carries the effective WITH
  // options (a source without its own runs with them) and the CAL version.
  // The assembled payload, before the post-merge options and FORMAT; an
  // empty grains payload for an empty source list; or the first error.
  CalResult<CalResultPayload> execute(const CalExecutor& executor, const AssembleStmt& statement,
                                      const CalStoreFacade& facade, const CalQuery& query,
                                      std::vector<std::string>& warnings) const;

 private:
  uint64_t now() const { return clock_ ? clock_() : steady_clock_ms(); }

  MonotonicClock clock_;
};

}  // namespace orrindb_cal
