/*
 * Judges usage counts from the substrate's telemetry view against limits in ctx.params. Each
 * analyzer first asks view_of for the view and returns no drafts when there is none, while a
 * failed lookup is passed on as an error. Cold grains joins access rows to stored facts by hash;
 * the other two work from the view's counters alone. All drafts are flags with a data payload.
 */
#include "tessor/src/analyzers/telemetry_analyzers.h"

#include <unordered_set>

#include <fmt/format.h>

namespace tessor::analyzers {

namespace {

// The view scoped to the namespace when exactly one is configured.
Result<std::optional<TelemetryView>> view_of(const AnalyzeCtx& ctx) {
  return ctx.substrate.telemetry(ctx.single_namespace());
}

}  // namespace

Result<std::vector<RecDraft>> ColdGrains::analyze(const AnalyzeCtx& ctx) const {
  auto view = TTRY(view_of(ctx));
  if (!view) return std::vector<RecDraft>{};
  int64_t min_age_ms = days_to_ms(param_i64(ctx.params, "min_age_days"));
  int64_t max_recalls = param_i64(ctx.params, "max_recalls");
  // Each access row is judged alone: counts of one hash in several rows
  // (one per namespace) are not added.
  std::unordered_set<std::string_view> warm;
  // The set holds string views, not copies, so their text must stay alive until the fact loop
  // ends. With max_recalls 2, rows of 2 and 2 leave a hash cold, but one row of 3 makes it warm.
  for (const GrainAccess& a : view->access)
    if (a.recall_count > max_recalls) warm.insert(a.hash);
  auto facts = TTRY(ctx.grains_of_type("fact", GrainSelection{std::nullopt, true}));
  std::vector<RecDraft> drafts;
  for (const GrainRecord& r : facts) {
    int64_t age_ms = saturating_sub(ctx.now_ms, r.created_at_ms());
    // A fact with no access row is not in warm and so counts as cold once it is old enough.
    if (age_ms < min_age_ms || warm.count(r.hash())) continue;
    std::string subject(r.text_field("subject").value_or(""));
    // Integer division drops the part day, so 47 hours is reported as 1 day.
    int64_t age_days = age_ms / kDayMs;
    RecDraft d = make_draft(fmt::format("entity:cold/{}", r.hash()), "cold.grain",
                            {{"subject", subject}, {"age_days", age_days}},
                            Proposal::data_payload({{"hash", r.hash().str()}, {"subject", subject}, {"age_days", age_days}}),
                            Severity::Low, ActionKind::Flag);
    d.evidence = {std::string(r.hash())};
    drafts.push_back(std::move(d));
  }
  sort_by_target(drafts);
  return drafts;
}

Result<std::vector<RecDraft>> CoverageGap::analyze(const AnalyzeCtx& ctx) const {
  auto view = TTRY(view_of(ctx));
  if (!view) return std::vector<RecDraft>{};
  // At least one run is required whatever the parameter says, which keeps the division below from
  // having a zero divisor.
  int64_t floor = std::max<int64_t>(param_i64(ctx.params, "min_runs"), 1);
  double min_ratio = param_f64(ctx.params, "min_empty_ratio");
  std::vector<RecDraft> drafts;
  for (const QueryUsage& q : view->queries) {
    if (q.run_count < floor) continue;
    double ratio = static_cast<double>(q.empty_count) / static_cast<double>(q.run_count);
    // Reaching the limit is enough: 4 empty runs of 5 give 0.8, which passes a limit of 0.8 and is
    // shown as 80.
    if (ratio < min_ratio) continue;
    drafts.push_back(make_draft(
        fmt::format("entity:coverage/{}", q.sample), "coverage.gap",
        {{"query", q.sample}, {"count", q.run_count}, {"empty_rate", round_half_away(ratio * 100.0)}},
        Proposal::data_payload({{"query", q.sample}, {"run_count", q.run_count}, {"empty_count", q.empty_count}}),
        Severity::Medium, ActionKind::Flag));
  }
  sort_by_target(drafts);
  return drafts;
}

Result<std::vector<RecDraft>> BudgetPressure::analyze(const AnalyzeCtx& ctx) const {
  auto view = TTRY(view_of(ctx));
  if (!view) return std::vector<RecDraft>{};
  int64_t samples = view->budget_samples;
  // The second test guards the division when min_samples is zero or negative.
  if (samples < param_i64(ctx.params, "min_samples") || samples < 1) return std::vector<RecDraft>{};
  double ratio = static_cast<double>(view->budget_overflows) / static_cast<double>(samples);
  if (ratio < param_f64(ctx.params, "min_overflow_ratio")) return std::vector<RecDraft>{};
  std::vector<RecDraft> drafts;
  // The target is fixed and the counters cover the whole view, so there is at most one draft and
  // nothing to sort.
  drafts.push_back(make_draft(
      "entity:budget/assembly", "budget.pressure",
      {{"overflow_rate", round_half_away(ratio * 100.0)}, {"samples", samples}},
      Proposal::data_payload({{"sample_count", samples}, {"overflow_count", view->budget_overflows}}), Severity::Medium,
      ActionKind::Flag));
  return drafts;
}

}  // namespace tessor::analyzers
