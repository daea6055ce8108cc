#pragma once
// One analysis pass over an open memory: count what is new since the last
// pass and decide whether to run; measure the outcomes of applied
// recommendations; run the analyzers; with a language model, let it propose
// findings of its own (checked twice before they count) and add guidance to
// the findings that pass the filters; stamp, filter and store the findings
// with a creation audit each, applying those the host policy grants
// (auto_apply.h); save the engine state with its new clock marks. The
// model's stages never fail the pass: a model that fails or answers
// nonsense only contributes nothing.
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
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "orrindb-cal/src/orrindb_facade.h"
#include "orrindb-tessor/src/run_result.h"
#include "tessor/src/analyzer.h"
#include "tessor/src/command_analyzer.h"
#include "tessor/src/config.h"
#include "tessor/src/llm_backend.h"
#include "tessor/src/policy.h"

namespace orrindb_tessor {

// A failed pass: an engine error's display text, or a plain text (the clock,
// an unreadable policy file).
template <class T>
using PassResult = std::expected<T, std::string>;

// What a pass is built from besides its options.
struct PassSetup {
  std::optional<std::string> policy_path;  // the host policy file; default policy without
  std::optional<std::string> llm_cmd;      // the main language-model command
  std::optional<std::string> ground_cmd;   // the grounding command; the main backend without
  // A model name ("openai:gpt-4o", "claude-…") for an HTTP backend, where no
  // command is given; the endpoint and key come from the environment.
  std::optional<std::string> model;
  std::optional<std::string> ground_model;
  // The external analyzer command, probed before the pass reads anything
  // and run after the built-in analyzers.
  std::optional<std::string> analyzer_cmd;
  // Bounds every exchange with a configured command, the probes included.
  std::chrono::milliseconds command_deadline = tessor::kDefaultCommandDeadline;
};

// The language-model backends of a pass, borrowed. Without a main backend
// the pass has no discover and no enrich stage; without a grounding one the
// main backend grounds too.
struct LlmBackends {
  tessor::llm::LlmBackend* main = nullptr;
  tessor::llm::LlmBackend* ground = nullptr;
};

// The pass with the built-in analyzers, then the analyzer command, and the
// policy, commands and models of `setup`. An unreadable policy file ends it
// with "policy {path}: {reason}", an invalid one with the policy's TES-E011,
// a language-model command that fails its probe or a model that does not
// resolve with its TES-E050, a failed probe of the analyzer command with its
// TES-E030.
PassResult<RunResult> run_pass(const orrindb_cal::OrrinDbFacade& facade, const RunOptions& options,
                               const PassSetup& setup = {});

// The pass with given analyzers, policy and language-model backends.
PassResult<RunResult> run_pass_with(const orrindb_cal::OrrinDbFacade& facade, const tessor::AnalyzerList& analyzers,
                                    const tessor::Policy& policy, const RunOptions& options,
                                    LlmBackends llm = {});

// The dedup keys that block new recommendations: those of stored
// recommendations whose status is pending, approved or applied, or which
// have no status entry.
tessor::Result<std::vector<std::string>> existing_dedup_keys(const orrindb_cal::OrrinDbFacade& facade,
                                                             const tessor::TessorPersisted& state);

// Every measured outcome recorded in the memory's engine state, in the order
// of list_outcomes; empty for a memory never analysed.
tessor::Result<std::vector<tessor::OutcomeResult>> outcomes(const orrindb_cal::OrrinDbFacade& facade);

}  // namespace orrindb_tessor
