/*
 * Finds tool failures that recur and drafts a fact recording each one. One pass over the window's
 * tool grains counts calls per tool and collects failures by tool and normalized signature. A
 * second pass compares each cluster with its tool's total, then derives severity, confidence,
 * evidence and a follow-up metric from the same count and rate.
 */
#include "tessor/src/analyzers/tool_failure.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "tessor/src/cal.h"
#include "tessor/src/outcomes.h"
#include "tessor/src/signature.h"

namespace tessor::analyzers {

namespace {

// What a cluster keeps of one failed call: the hash serves as evidence, the namespace as a vote.
struct Member {
  std::string hash;
  std::string namespace_;
};

// The namespace most members share (ties: the smallest), ignoring empty ones.
std::optional<std::string> lesson_namespace(const std::vector<Member>& members) {
  // The keys borrow from members, so the winner is copied into a string before it is returned. If
  // no member has a namespace the result is none and the lesson omits the field.
  std::map<std::string_view, size_t> votes;
  for (const Member& m : members)
    if (!m.namespace_.empty()) ++votes[m.namespace_];
  std::optional<std::string> best;
  size_t best_count = 0;
  for (const auto& [ns, count] : votes) {  // ascending, so the first of a tie wins
    if (count > best_count) {
      best = std::string(ns);
      best_count = count;
    }
  }
  return best;
}

}  // namespace

Result<std::vector<RecDraft>> ToolFailureClustering::analyze(const AnalyzeCtx& ctx) const {
  // Held at 1 or more, as is min_abs: a min_abs of 0 would let every cluster past the rate test.
  int64_t min_count = std::max<int64_t>(param_i64(ctx.params, "min_count"), 1);
  double min_rate = param_f64(ctx.params, "min_rate");
  int64_t min_abs = std::max<int64_t>(param_i64(ctx.params, "min_abs"), 1);
  int64_t window_days = param_i64(ctx.params, "window_days");
  int64_t window_start = saturating_sub(ctx.now_ms, days_to_ms(window_days));

  auto tools = TTRY(ctx.grains_of_type("tool", GrainSelection{window_start, true}));
  std::map<std::string, int64_t> totals;
  std::map<std::pair<std::string, std::string>, std::vector<Member>> clusters;
  for (const GrainRecord& r : tools) {
    auto name = r.tool_name();
    if (!name) continue;
    // Counted before the error check, so successful calls are part of the rate's divisor.
    ++totals[std::string(*name)];
    auto err = r.fields().find("is_error");
    // Only a boolean true marks a failure; a missing flag or the text "true" does not.
    if (err == r.fields().end() || !err->second.is_boolean() || !err->second.get<bool>()) continue;
    std::string signature = normalize_signature(r.tool_content().value_or(""));
    clusters[{std::string(*name), std::move(signature)}].push_back({std::string(r.hash()), std::string(r.namespace_())});
  }

  std::vector<RecDraft> drafts;
  for (auto& [key, members] : clusters) {
    const auto& [tool, signature] = key;
    int64_t c = static_cast<int64_t>(members.size());
    if (signature.empty() || c < min_count) continue;
    int64_t t = std::max<int64_t>(totals[tool], 1);
    double rate = static_cast<double>(c) / static_cast<double>(t);
    // Past min_count, either limit is enough. With min_abs 50 and min_rate 0.4, 4 of 10 passes by
    // rate, 60 of 1000 by count, and 3 of 10 by neither.
    if (!(c >= min_abs || rate >= min_rate)) continue;
    // Sorting by hash gives capped_evidence the same order however the grains were loaded.
    std::stable_sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.hash < b.hash; });
    // High needs both volume and share: 7 of 10 is High, 4 of 4 only Medium, 60 of 1000 Low.
    Severity severity = c >= 5 && rate >= 0.7 ? Severity::High : rate >= 0.5 ? Severity::Medium : Severity::Low;

    JsonMap lesson = {{"subject", tool}, {"relation", "fails_with"}, {"object", signature}, {"confidence", rate}};
    if (auto ns = lesson_namespace(members)) lesson["namespace"] = *ns;
    std::vector<std::string> evidence;
    for (const Member& m : members) evidence.push_back(m.hash);

    RecDraft d = make_draft(fmt::format("entity:lessons/{}", tool), "tool_failure.cluster",
                            {{"tool", tool}, {"count", c}, {"rate", round_half_away(rate * 100.0)}, {"signature", signature}},
                            Proposal::cal_text(cal::add("fact", lesson)), severity, ActionKind::ClusterFailure);
    d.evidence = capped_evidence(std::move(evidence));
    d.confidence = rate;
    d.importance = 0.5;
    // The metric carries the tool's call total, not the cluster size, and <applied_at> stays in
    // the query as literal text.
    d.metric = count_metric(
        kToolErrorRecurrence, static_cast<uint64_t>(t), fmt::format("{}d", param_i64(ctx.params, "window_days")), tool,
        std::nullopt, signature,
        fmt::format("RECALL tools WHERE tool_name = \"{}\" AND is_error AND signature = \"{}\" SINCE <applied_at> | COUNT",
                    tool, signature));
    drafts.push_back(std::move(d));
  }
  sort_by_target(drafts);
  return drafts;
}

}  // namespace tessor::analyzers
