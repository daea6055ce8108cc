/*
 * Works in two phases: collect the horizons that have come due, then measure them and record the
 * verdicts. Both metrics are counted from grains fetched through a per-pass cache, so due items
 * that need the same records share one read. A horizon is marked in state.measured only when a
 * value was obtained, which keeps an unmeasurable one due for later passes. The regressions are
 * returned to the caller, while held and regressed results alike go into state.outcomes.
 */
#include "tessor/src/outcomes.h"

#include <algorithm>
#include <set>

#include "tessor/src/signature.h"
#include "tessor/src/unicode_text.h"

namespace tessor {

namespace {

constexpr double kEpsilon = 2.220446049250313e-16;  // 2^-52

// Both pointers lead into state.applied, so that container must stay unchanged while the list is
// in use. The pass writes only to state.measured and state.outcomes.
struct Due {
  const std::string* hash;
  const AppliedRecord* applied;
  int64_t horizon;
};

// Reads shared by the due items of one pass.
class Readings {
 public:
  explicit Readings(const SubstrateRead& substrate) : substrate_(substrate) {}

  // Keyed by start time, so recommendations applied in the same millisecond share one read. The
  // returned pointer survives later calls because inserting into a std::map does not move existing
  // entries. A failed read returns before anything is cached.
  Result<const std::vector<GrainRecord>*> tools_since(int64_t since_ms) {
    auto it = tools_.find(since_ms);
    if (it == tools_.end()) {
      auto records = TTRY(substrate_.grains_of_type("tool", std::nullopt, GrainSelection{since_ms, true}));
      it = tools_.emplace(since_ms, std::move(records)).first;
    }
    return &it->second;
  }

  Result<const std::vector<GrainRecord>*> live_facts() {
    if (!facts_) facts_ = TTRY(substrate_.grains_of_type("fact", std::nullopt, GrainSelection{std::nullopt, true}));
    return &*facts_;
  }

 private:
  const SubstrateRead& substrate_;
  std::map<int64_t, std::vector<GrainRecord>> tools_;
  std::optional<std::vector<GrainRecord>> facts_;
};

// The metric's value now, or none when it cannot be measured.
Result<std::optional<double>> measure(Readings& readings, const AppliedRecord& applied) {
  // Precondition: metric is set. measure_outcomes ensures this by skipping entries without one.
  const MetricSnapshot& m = *applied.metric;
  if (m.metric == kToolErrorRecurrence) {
    if (!m.subject) return std::optional<double>();
    // The window opens at the apply time and ignores the horizon, so two horizons of one
    // recommendation that fall due in the same pass get the same count.
    const auto* tools = TTRY(readings.tools_since(applied.applied_at_ms));
    int64_t count = 0;
    for (const GrainRecord& g : *tools) {
      if (g.tool_name() != std::optional<std::string_view>(*m.subject)) continue;
      auto err = g.fields().find("is_error");
      // Only a boolean true counts as an error; a missing is_error or the string "true" does not.
      if (err == g.fields().end() || !err->second.is_boolean() || !err->second.get<bool>()) continue;
      // Without a relation every error of the tool counts. The stored relation is compared as it
      // is, so it must already be a normalized signature.
      if (m.relation && normalize_signature(g.tool_content().value_or("")) != *m.relation) continue;
      ++count;
    }
    return std::optional<double>(static_cast<double>(count));
  }
  if (m.metric == kContradictionRecurrence) {
    if (!m.subject || !m.relation) return std::optional<double>();
    const auto* facts = TTRY(readings.live_facts());
    std::set<std::string> objects;
    for (const GrainRecord& g : *facts) {
      if (m.namespace_ && normalize_text(g.namespace_()) != *m.namespace_) continue;
      auto subject = g.text_field("subject");
      auto relation = g.text_field("relation");
      auto object = g.text_field("object");
      if (!subject || !relation || !object) continue;
      if (normalize_text(*subject) != *m.subject || normalize_text(*relation) != *m.relation) continue;
      objects.insert(normalize_text(*object));
    }
    // Counts the distinct objects beyond the first: Paris, Rome, Rome gives 1. The empty case is
    // split off because size() - 1 would wrap around to a huge unsigned value.
    return std::optional<double>(objects.empty() ? 0.0 : static_cast<double>(objects.size() - 1));
  }
  return std::optional<double>();
}

}  // namespace

Result<std::vector<OutcomeInput>> measure_outcomes(const SubstrateRead& substrate, TessorPersisted& state,
                                                   int64_t now_ms) {
  std::vector<Due> due;
  for (const auto& [hash, applied] : state.applied) {
    auto status = state.status_index.find(hash);
    if (status == state.status_index.end() || status->second != RecStatus::Applied || !applied.metric) continue;
    const std::vector<int64_t>* measured = nullptr;
    if (auto it = state.measured.find(hash); it != state.measured.end()) measured = &it->second;
    // Widened to 128 bits because the difference of two int64_t values can overflow. With 1000
    // applied and 5000 now, elapsed is 4000: horizon 4000 is due, 4001 is not. A clock behind the
    // apply time gives a negative value, and no horizon of zero or more is due.
    __int128 elapsed = static_cast<__int128>(now_ms) - applied.applied_at_ms;
    for (int64_t h : applied.metric->horizons()) {
      if (h > elapsed) continue;
      if (measured && std::find(measured->begin(), measured->end(), h) != measured->end()) continue;
      due.push_back({&hash, &applied, h});
    }
  }

  // Measure everything first, so a failed read leaves the state untouched.
  Readings readings(substrate);
  // Points into due, which must not grow from here on.
  std::vector<std::pair<const Due*, OutcomeResult>> results;
  for (const Due& d : due) {
    auto current = TTRY(measure(readings, *d.applied));
    if (!current) continue;  // stays due
    const MetricSnapshot& m = *d.applied->metric;
    bool regressed = *current > m.baseline + kEpsilon;
    results.emplace_back(&d, OutcomeResult{*d.hash, m.metric, m.baseline, *current, regressed ? "regressed" : "held",
                                           d.horizon, now_ms});
  }

  std::vector<OutcomeInput> regressions;
  for (auto& [d, result] : results) {
    if (result.verdict == "regressed") {
      // Copies from result, so this has to come before the move into state.outcomes below.
      regressions.push_back({*d->hash, d->applied->target_ref, result.metric, d->applied->metric->unit, result.baseline,
                             result.current});
    }
    state.measured[*d->hash].push_back(d->horizon);
    state.outcomes[*d->hash].push_back(std::move(result));
  }
  return regressions;
}

std::vector<OutcomeResult> list_outcomes(const TessorPersisted& state) {
  std::vector<OutcomeResult> out;
  for (const auto& [hash, list] : state.outcomes) out.insert(out.end(), list.begin(), list.end());
  // Horizons measured in one pass share measured_at_ms, so the shorter horizon comes first among
  // them.
  std::stable_sort(out.begin(), out.end(), [](const OutcomeResult& a, const OutcomeResult& b) {
    if (a.measured_at_ms != b.measured_at_ms) return a.measured_at_ms < b.measured_at_ms;
    return a.horizon_ms < b.horizon_ms;
  });
  return out;
}

}  // namespace tessor
