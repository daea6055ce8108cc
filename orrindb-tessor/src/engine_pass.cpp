/*
 * Runs one analysis pass over a memory, from reading the persisted state to saving it again.
 * run_pass turns the setup into a policy, model backends and a list of analyzers; run_pass_with
 * then does the pass itself under the engine lock. Findings flow through one vector: analyzers
 * fill it, the optional model adds to it, the filter thins it, and what remains is stored and
 * offered for auto-apply. The state loaded at the start is changed in memory along the way, and
 * the run marks move only at the end.
 */
#include "orrindb-tessor/src/engine_pass.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "orrindb-tessor/src/auto_apply.h"
#include "orrindb-tessor/src/borrowed_substrate.h"
#include "orrindb-tessor/src/clock.h"
#include "orrindb-tessor/src/engine_grains.h"
#include "orrindb-tessor/src/engine_lock.h"
#include "orrindb-tessor/src/grain_mapping.h"
#include "orrindb-tessor/src/grain_reads.h"
#include "orrindb-tessor/src/pass_backends.h"
#include "orrindb-tessor/src/state_fact.h"
#include "tessor/src/analyzers/builtin_analyzers.h"
#include "tessor/src/llm_stages.h"
#include "tessor/src/outcomes.h"
#include "tessor/src/stamp.h"

namespace orrindb_tessor {

using tessor::AnalyzerManifest;
using tessor::Recommendation;
using tessor::Result;
using tessor::TessorPersisted;

namespace {

constexpr std::string_view kCountedTypes[] = {"fact", "event", "tool", "observation"};

// Pass errors are plain text, as the clock's are, so an engine error is flattened to its display
// form.
std::unexpected<std::string> fail(const tessor::Error& e) { return std::unexpected(e.display()); }

// Step 6: the grains newer than the watermark, and the failed tool calls
// among them.
Result<void> count_new(const orrindb_cal::OrrinDbFacade& facade, const TessorPersisted& state, RunResult& result) {
  std::optional<int64_t> since;
  // The lower bound is one past the watermark: a mark of 1000 reads from 1001. The largest value
  // stays as it is, since adding one would overflow. With no watermark, no bound is set.
  if (const auto& w = state.state.watermark_ms) since = *w == INT64_MAX ? *w : *w + 1;
  for (std::string_view type : kCountedTypes) {
    const auto records = TTRY(grains_of_type(facade, type, std::nullopt, {.since_ms = since}));
    result.new_grains += records.size();
    if (type != "tool") continue;
    for (const tessor::GrainRecord& r : records) {
      auto e = r.fields().find("is_error");
      // Only a boolean true counts as a failure; a text "true" or a number does not.
      if (e != r.fields().end() && e->second.is_boolean() && e->second.get<bool>()) ++result.new_error_events;
    }
  }
  return {};
}

// Step 7: the reason to skip, or none to run.
std::optional<SkipReason> gate(const RunOptions& o, const RunResult& counts, const TessorPersisted& state,
                               int64_t now) {
  // With no condition set the pass runs. Otherwise the conditions are alternatives and one is
  // enough: with min_new 10 and a staleness limit of one hour, 4 new grains still run if the last
  // pass was two hours ago.
  const bool thresholds = o.min_new || o.min_new_errors;
  if (!thresholds && !o.if_stale_ms) return std::nullopt;
  const bool met = (o.min_new && counts.new_grains >= *o.min_new) ||
                   (o.min_new_errors && counts.new_error_events >= *o.min_new_errors);
  if (!o.if_stale_ms) return met ? std::nullopt : std::optional(SkipReason::MinNewNotMet);
  const auto& last = state.state.last_run_ms;
  // The age in 128 bits: a clock pinned far before the last run must not wrap.
  const bool stale = !last || static_cast<__int128>(now) - *last >= *o.if_stale_ms;
  if (met || stale) return std::nullopt;
  // When both kinds of condition were given and none held, the threshold is the reason reported.
  return thresholds ? SkipReason::MinNewNotMet : SkipReason::NotStale;
}

bool has_capability(const tessor::SubstrateCapabilities& caps, tessor::Capability c) {
  switch (c) {
    case tessor::Capability::Forks: return caps.forks;
    case tessor::Capability::Telemetry: return caps.telemetry;
    case tessor::Capability::Embeddings: return caps.embeddings;
  }
  return false;
}

// Step 10: every analyzer in order, its findings stamped.
std::vector<Recommendation> run_analyzers(const tessor::AnalyzerList& analyzers, const tessor::Policy& policy,
                                          const RunOptions& options, const TessorPersisted& state,
                                          const BorrowedSubstrate& substrate,
                                          const std::vector<tessor::OutcomeInput>& outcomes, int64_t now,
                                          RunResult& result) {
  // Read once, so that all analyzers of the pass are judged by the same capabilities.
  const tessor::SubstrateCapabilities capabilities = substrate.capabilities();
  std::vector<Recommendation> out;
  const tessor::JsonMap no_params;
  for (const auto& analyzer : analyzers) {
    const AnalyzerManifest& m = analyzer->manifest();
    auto skip = [&](std::string reason) { result.analyzers_skipped.push_back({m.id, std::move(reason)}); };
    const auto cfg = state.config.find(m.id);
    const tessor::AnalyzerConfig* config = cfg == state.config.end() ? nullptr : &cfg->second;
    // An explicit setting in the state wins in both directions; without one the manifest's default
    // decides.
    const bool enabled = config && config->enabled ? *config->enabled : m.enabled_by_default;
    if (!enabled) {
      skip("disabled");
      continue;
    }
    if (policy.denies(m.family())) {
      skip("denied by host policy");
      continue;
    }
    std::optional<tessor::Capability> missing;
    for (tessor::Capability c : m.capabilities) {
      if (!has_capability(capabilities, c)) {
        missing = c;
        break;
      }
    }
    if (missing) {
      skip(fmt::format("missing capability: {}", tessor::capability_name(*missing)));
      continue;
    }
    auto params = m.resolve_params(config ? config->params : no_params);
    if (!params) {
      skip(params.error().display());
      continue;
    }
    // An analyzer's own namespaces replace those of the run, they don't add to them.
    const std::vector<std::string>& namespaces =
        config && !config->namespaces.empty() ? config->namespaces : options.namespaces;
    const tessor::AnalyzeCtx ctx{.now_ms = now,
                                 .watermark_ms = options.full_sweep ? std::nullopt : state.state.watermark_ms,
                                 .substrate = substrate,
                                 .params = *params,
                                 .namespaces = namespaces,
                                 .outcomes = outcomes};
    auto drafts = analyzer->analyze(ctx);
    // One analyzer's failure is noted and the others still run.
    if (!drafts) {
      skip(drafts.error().display());
      continue;
    }
    result.analyzers_run.push_back(m.id);
    for (tessor::RecDraft& draft : *drafts) {
      auto rec = tessor::stamp(m, *params, std::move(draft), now);
      // Drops this draft alone. Its analyzer is then listed both as run and as skipped, once per
      // draft that failed.
      if (!rec) {
        skip(rec.error().display());
        continue;
      }
      out.push_back(std::move(*rec));
    }
  }
  return out;
}

// Step 12: floors, keys seen in this pass, live keys, cooldowns.
std::vector<Recommendation> filter(std::vector<Recommendation> recs, const tessor::Policy& policy,
                                   const TessorPersisted& state, const std::set<std::string, std::less<>>& existing,
                                   int64_t now) {
  // The order of the tests matters. The floor comes before the key is marked as seen, so a finding
  // that is too mild doesn't claim its key, and a more severe one with the same key later in the
  // list can still be kept. Among equals the first wins, which favours the analyzers' order.
  std::set<std::string, std::less<>> seen;
  std::vector<Recommendation> kept;
  for (Recommendation& rec : recs) {
    std::optional<tessor::Severity> floor = tessor::severity_floor_for(state, rec.analyzer);
    // The stricter of the two floors applies: the host policy can raise the one from the state but
    // not lower it.
    if (auto p = policy.severity_floor(tessor::analyzer_family(rec.analyzer)); p && (!floor || *p > *floor))
      floor = p;
    if (floor && rec.severity < *floor) continue;
    if (!seen.insert(rec.dedup_key).second) continue;
    if (existing.contains(rec.dedup_key)) continue;
    if (state.cooling_down(rec.dedup_key, now)) continue;
    kept.push_back(std::move(rec));
  }
  return kept;
}

// Step 14, one recommendation: its grain, its creation audit, its entries.
Result<void> store_recommendation(const orrindb_cal::OrrinDbFacade& facade, Recommendation& rec,
                                  TessorPersisted& state, int64_t now) {
  const tessor::GrainSpec spec = TTRY(rec.to_grain_spec(kEngineNamespace));
  // The hash is written back into the caller's record, because the audit below and the later
  // auto-apply both refer to it.
  rec.hash = TTRY(put_grain(facade, spec));
  tessor::AuditRecord audit;
  audit.rec_hash = rec.hash;
  audit.actor = "engine:" + rec.analyzer;
  audit.because = "analyzer proposed";
  audit.at_ms = now;
  audit.observer_type = tessor::ObserverType::System;
  audit.to_status = tessor::RecStatus::Pending;
  const std::string audit_hash = TTRY(put_grain(facade, audit.to_grain_spec(kEngineNamespace)));
  // The entries are made only after both grains are stored, so a failure above leaves the state
  // without a half-recorded recommendation.
  state.status_index[rec.hash] = tessor::RecStatus::Pending;
  state.creators[rec.hash] = audit.actor;
  state.audit_heads[rec.hash] = audit_hash;
  return {};
}

}  // namespace

// Collects the keys that block a new proposal. Pending, approved and applied recommendations hold
// their key; any other recorded status releases it, after which only the cooldown can hold the
// finding back.
Result<std::vector<std::string>> existing_dedup_keys(const orrindb_cal::OrrinDbFacade& facade,
                                                     const TessorPersisted& state) {
  const auto records = TTRY(grains_of_type(facade, kRecommendationType, std::nullopt, {}));
  std::vector<std::string> keys;
  for (const tessor::GrainRecord& r : records) {
    const auto key = r.text_field("dedup_key");
    if (!key) continue;
    auto status = state.status_index.find(std::string(r.hash()));
    // A recommendation with no entry in the index keeps its key blocked as well.
    if (status != state.status_index.end() && status->second != tessor::RecStatus::Pending &&
        status->second != tessor::RecStatus::Approved && status->second != tessor::RecStatus::Applied)
      continue;
    keys.emplace_back(*key);
  }
  return keys;
}

PassResult<RunResult> run_pass_with(const orrindb_cal::OrrinDbFacade& facade, const tessor::AnalyzerList& analyzers,
                                    const tessor::Policy& policy, const RunOptions& options, LlmBackends llm) {
  // The clock is read once and this instant is used for the whole pass, so stamps, audits and run
  // marks agree. A refused pin ends the pass before the store is touched.
  const auto clock = now_ms();
  if (!clock) return std::unexpected(clock.error());
  const int64_t now = *clock;

  // Must be taken before the state is loaded and stay held until the last save.
  const EngineLockGuard engine_lock(facade);
  const BorrowedSubstrate substrate(facade);
  auto loaded = load_persisted(facade);
  if (!loaded) return fail(loaded.error());
  TessorPersisted state = std::move(*loaded);

  RunResult result;
  if (auto counted = count_new(facade, state, result); !counted) return fail(counted.error());
  // Skipping saves nothing, so the watermark stays and new grains add up over skipped passes: with
  // min_new 10, a call that finds 6 is skipped, and after 6 more the next counts 12 and runs.
  if (auto skip = gate(options, result, state, now)) {
    result.outcome = RunOutcome::Skipped;
    result.skip_reason = skip;
    return result;
  }

  auto regressions = tessor::measure_outcomes(substrate, state, now);
  if (!regressions) return fail(regressions.error());
  // Read before this pass stores anything, so duplicates within the pass are left to the filter's
  // own set.
  auto existing_keys = existing_dedup_keys(facade, state);
  if (!existing_keys) return fail(existing_keys.error());
  const std::set<std::string, std::less<>> existing(existing_keys->begin(), existing_keys->end());

  std::vector<Recommendation> recs =
      run_analyzers(analyzers, policy, options, state, substrate, *regressions, now, result);
  // The model sees the analyzers' findings, and its own are appended after them; on an equal key
  // the analyzer's finding is therefore the one kept.
  if (llm.main) {
    std::vector<Recommendation> found = tessor::engine::discover(
        *llm.main, llm.ground, substrate, state,
        {.recs = recs,
         .watermark_ms = options.full_sweep ? std::nullopt : state.state.watermark_ms,
         .namespaces = options.namespaces,
         .now_ms = now});
    std::ranges::move(found, std::back_inserter(recs));
  }
  // Has to be taken before the vector is moved into the filter.
  result.proposed = recs.size();
  std::vector<Recommendation> kept = filter(std::move(recs), policy, state, existing, now);
  // Counts everything the filter dropped, floors and cooldowns included: 12 proposed and 5 kept
  // give 7.
  result.deduped = result.proposed - kept.size();
  // Enriching after the filter spends no model work on findings that were dropped.
  if (llm.main) tessor::engine::enrich(*llm.main, kept);

  for (Recommendation& rec : kept) {
    if (auto stored = store_recommendation(facade, rec, state, now); !stored) {
      // Keep what this pass recorded for the recommendations it stored, so
      // that review and rollback can reach them; the clock marks are not
      // moved yet. The pass's own error is the one reported.
      if (result.stored > 0) (void)save_persisted(facade, state);
      return fail(stored.error());
    }
    ++result.stored;
    auto applied = offer_auto_apply(analyzers, policy, facade, state, rec, now);
    // Here at least this recommendation is already stored, so the state is saved without checking
    // the count. If that save fails too, the error of the apply is still the one returned.
    if (!applied) {
      (void)save_persisted(facade, state);
      return fail(applied.error());
    }
    if (*applied) ++result.auto_applied;
  }

  // Moved only once all recommendations are through. After an earlier failure the next pass looks
  // at the same grains again, and the keys of those already stored keep them from being proposed
  // twice.
  state.state.last_run_ms = now;
  state.state.watermark_ms = now;
  if (auto saved = save_persisted(facade, state); !saved) return fail(saved.error());
  return result;
}

// Everything that can fail in the setup does so before the engine lock is taken. Without a policy
// path the default policy is used.
PassResult<RunResult> run_pass(const orrindb_cal::OrrinDbFacade& facade, const RunOptions& options,
                               const PassSetup& setup) {
  tessor::Policy policy;
  if (setup.policy_path) {
    std::ifstream in(*setup.policy_path, std::ios::binary);
    if (!in) return std::unexpected(fmt::format("policy {}: {}", *setup.policy_path, std::strerror(errno)));
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::unexpected(fmt::format("policy {}: {}", *setup.policy_path, std::strerror(errno)));
    auto parsed = tessor::Policy::from_json(text.str());
    if (!parsed) return fail(parsed.error());
    policy = std::move(*parsed);
  }
  auto backends = pass_backends(setup);
  if (!backends) return fail(backends.error());
  tessor::AnalyzerList analyzers = tessor::analyzers::builtin_analyzers();
  if (setup.analyzer_cmd) {
    auto command = tessor::CommandAnalyzer::create(*setup.analyzer_cmd, setup.command_deadline);
    if (!command) return fail(command.error());
    // Goes last, so the built-in analyzers come first both in the findings and in the lookup by id
    // that auto-apply makes.
    analyzers.push_back(std::move(*command));
  }
  // The backends are only lent to the pass; the local that owns them lives until the call returns.
  return run_pass_with(facade, analyzers, policy, options, backends->borrow());
}

// Takes no engine lock, because it loads the state without storing it back.
Result<std::vector<tessor::OutcomeResult>> outcomes(const orrindb_cal::OrrinDbFacade& facade) {
  const TessorPersisted state = TTRY(load_persisted(facade));
  return tessor::list_outcomes(state);
}

}  // namespace orrindb_tessor
