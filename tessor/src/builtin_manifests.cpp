/*
 * Describes each built-in analyzer as data: its id, texts, needed capabilities and tunable
 * parameters. A switch picks the entry and a local helper fills the common fields, after which two
 * entries change a flag. The parameter names are the link to the analyzers, which look values up
 * by the same strings through param_i64 and param_f64, so a rename has to be made on both sides.
 */
#include "tessor/src/builtin_manifests.h"

namespace tessor {

// Builds a new manifest on every call, so a caller may change its copy freely. A new enumerator
// needs a case here, and kBuiltinAnalyzerCount has to be raised separately.
AnalyzerManifest builtin_manifest(BuiltinAnalyzer which) {
  using P = ParamSpec;
  auto make = [](const char* name, const char* title, const char* description, std::vector<Capability> caps,
                 std::vector<ParamSpec> params) {
    AnalyzerManifest m;
    // The short name becomes part of the id: "staleness" gives "tessor.staleness/1".
    m.id = std::string("tessor.") + name + "/1";
    m.name = title;
    m.description = description;
    m.capabilities = std::move(caps);
    m.params = std::move(params);
    return m;
  };
  switch (which) {
    // The analyzer applies min_count first, so min_abs cannot admit a cluster smaller than
    // min_count; it only replaces the rate test.
    case BuiltinAnalyzer::ToolFailure:
      return make("tool_failure", "Tool-failure clustering", "Clusters recurring tool failures into a memory lesson.", {},
                  {P::integer("min_count", "Minimum failures in a cluster to fire.", 3, 1, 1000),
                   P::floating("min_rate", "Minimum share of the tool's calls.", 0.4, 0.0, 1.0),
                   P::integer("min_abs",
                              "Absolute failure count that fires regardless of rate (so high-volume, moderate-rate "
                              "failures aren't hidden).",
                              50, 1, 100000),
                   P::integer("window_days", "Lookback window.", 30, 1, 365)});
    case BuiltinAnalyzer::DuplicateSweep: {
      AnalyzerManifest m =
          make("duplicate_sweep", "Duplicate sweep", "Consolidates exact-duplicate facts and near-duplicate observations.",
               {}, {P::floating("jaccard", "Near-duplicate token-set Jaccard threshold.", 0.9, 0.5, 1.0)});
      // The only entry that sets auto_apply; the others keep the default of AnalyzerManifest.
      m.auto_apply = true;
      return m;
    }
    case BuiltinAnalyzer::ContradictionSweep:
      return make("contradiction_sweep", "Contradiction sweep", "Flags conflicting live values under functional relations.",
                  {},
                  {P::text("extra_relations",
                           "Additional functional (single-valued) relations to check, comma-separated \u2014 e.g. a "
                           "healthcare deployment adds \"insurance_plan,prior_auth,next_appt\".",
                           "", 2000)});
    // ForkSurfacing also checks the forks capability itself and returns no drafts without it.
    case BuiltinAnalyzer::ForkSurfacing:
      return make("fork_surfacing", "Fork surfacing", "Surfaces entities with multiple live heads and proposes a merge.",
                  {Capability::Forks}, {});
    // With a grace of 0 the cutoff is the current time, so a grain is proposed as soon as its
    // valid_to has passed.
    case BuiltinAnalyzer::Staleness:
      return make("staleness", "Staleness", "Proposes tombstoning grains past their declared valid_to.", {},
                  {P::integer("grace_days", "Days past valid_to before proposing expiry.", 0, 0, 3650)});
    // Both conditions must hold, and a skill with no recorded proficiency is never reported.
    case BuiltinAnalyzer::SkillStall:
      return make("skill_stall", "Skill stall", "Flags skills practiced repeatedly without proficiency gain.", {},
                  {P::integer("min_practice", "Minimum practice_count before a low proficiency counts as a stall.", 5, 1,
                              100000),
                   P::floating("max_proficiency", "Proficiency at or below this (despite practice) is a stall.", 0.4, 0.0,
                               1.0)});
    case BuiltinAnalyzer::GoalStagnation: {
      AnalyzerManifest m =
          make("goal_stagnation", "Goal stagnation", "Flags active goals with little progress that have gone stale.", {},
               {P::floating("max_progress", "Progress at or below this counts as no progress.", 0.1, 0.0, 1.0),
                P::integer("min_age_days", "Days an active low-progress goal must be old to flag.", 30, 1, 3650)});
      // The only entry that turns enabled_by_default off.
      m.enabled_by_default = false;
      return m;
    }
    // Age runs from creation, not from the last recall. With max_recalls 0, a single recall in any
    // access row keeps a fact from being cold.
    case BuiltinAnalyzer::ColdGrains:
      return make("cold_grains", "Cold grains", "Flags facts that have never been recalled past a grace window.",
                  {Capability::Telemetry},
                  {P::integer("min_age_days", "A grain younger than this is too new to call cold.", 30, 0, 3650),
                   P::integer("max_recalls", "A grain recalled at most this many times counts as cold.", 0, 0, 1000000)});
    // The two limits interact at low counts: with a ratio of 0.8, 3 runs must all be empty because
    // 2 of 3 is about 0.67, while 5 runs may include one that found something.
    case BuiltinAnalyzer::CoverageGap:
      return make("coverage_gap", "Coverage gap", "Flags recurring recall questions that keep returning nothing.",
                  {Capability::Telemetry},
                  {P::integer("min_runs", "How many times a question must recur before it's a gap.", 3, 1, 1000000),
                   P::floating("min_empty_ratio", "Fraction of runs that returned nothing to count as a gap.", 0.8, 0.0,
                               1.0)});
    // The ratio is not looked at until min_samples is reached. With 20 and 0.5, 10 overflows in 20
    // samples are flagged, but 19 in 19 are not.
    case BuiltinAnalyzer::BudgetPressure:
      return make("budget_pressure", "Budget pressure", "Flags context assembly that keeps overflowing its token budget.",
                  {Capability::Telemetry},
                  {P::integer("min_samples", "Minimum assembly samples before overflow rate is meaningful.", 20, 1,
                              10000000),
                   P::floating("min_overflow_ratio", "Overflow fraction at or above which pressure is flagged.", 0.5, 0.0,
                               1.0)});
    // Takes no parameters: the margin for a regression is a constant inside OutcomeReview.
    case BuiltinAnalyzer::OutcomeReview:
      return make("outcome_review", "Outcome review",
                  "Re-measures applied recommendations and proposes revert on regression.", {}, {});
  }
  // Reached only for a value that matches no case, such as a cast integer; the caller then gets a
  // default manifest, not an error.
  return {};
}

}  // namespace tessor
