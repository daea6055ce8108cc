#pragma once
// One analysis pass over an open memory: count what is new since the last
// pass and decide whether to run; measure the outcomes of applied
// recommendations; run the analyzers; stamp, filter and store their findings
// with a creation audit each, applying those the host policy grants
// (auto_apply.h); save the engine state with its new clock marks.
//
// The whole pass holds the memory's engine lock (engine_lock.h) from the
// load of the state to its store, so that a review or another pass cannot
// interleave and lose a change; each store call takes the store lock for
// itself underneath.
//
// Failure: the pass ends with the first error that is not an analyzer's
// own. Before its first recommendation is stored nothing is written. After
// it, the state entries of the recommendations stored so far (status,
// creator, audit head) are saved before the error is returned, the clock
// marks left as they were: otherwise those recommendations would block
// their keys with no status that review or rollback could reach.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "orrindb-cal/src/orrindb_facade.h"
#include "orrindb-tessor/src/run_result.h"
#include "tessor/src/analyzer.h"
#include "tessor/src/config.h"
#include "tessor/src/policy.h"

namespace orrindb_tessor {

// A failed pass: an engine error's display text, or a plain text (the clock,
// an unreadable policy file).
template <class T>
using PassResult = std::expected<T, std::string>;

// What a pass is built from besides its options.
struct PassSetup {
  std::optional<std::string> policy_path;  // the host policy file; default policy without
};

// The pass with the built-in analyzers and the policy of `setup`. An
// unreadable policy file ends it with "policy {path}: {reason}", an invalid
// one with the policy's TES-E011.
PassResult<RunResult> run_pass(const orrindb_cal::OrrinDbFacade& facade, const RunOptions& options,
                               const PassSetup& setup = {});

// The pass with given analyzers and policy.
PassResult<RunResult> run_pass_with(const orrindb_cal::OrrinDbFacade& facade, const tessor::AnalyzerList& analyzers,
                                    const tessor::Policy& policy, const RunOptions& options);

// The dedup keys that block new recommendations: those of stored
// recommendations whose status is pending, approved or applied, or which
// have no status entry.
tessor::Result<std::vector<std::string>> existing_dedup_keys(const orrindb_cal::OrrinDbFacade& facade,
                                                             const tessor::TessorPersisted& state);

// Every measured outcome recorded in the memory's engine state, in the order
// of list_outcomes; empty for a memory never analysed.
tessor::Result<std::vector<tessor::OutcomeResult>> outcomes(const orrindb_cal::OrrinDbFacade& facade);

}  // namespace orrindb_tessor
