/*
 * Converts store search hits into result grains and works out which of them compete with other
 * heads of an open fork. Conversion comes first, because the later steps read the hash and JSON
 * fields it fills in. The scope keys gathered from those grains can then narrow the fork groups
 * considered. Marking compares hashes as text, so a grain's hash and a group's heads must be
 * written in the same form.
 */
#include "orrindb-cal/src/recall_results.h"

#include <fmt/format.h>

#include <cmath>
#include <unordered_map>

namespace orrindb_cal {

using nlohmann::json;

namespace {

// JSON has no NaN or infinity, so such scores become null, just like absent ones.
json number_or_null(std::optional<double> v) { return v && std::isfinite(*v) ? json(*v) : json(nullptr); }

// Every key is present whether or not its score is, so readers can rely on a fixed set. bm25_rank
// skips number_or_null and so is not converted to double.
json breakdown_json(const ScoreBreakdown& b) {
  return json{
      {"bm25_rank", b.bm25_rank ? json(*b.bm25_rank) : json(nullptr)},
      {"vector_score", number_or_null(b.vector_score)},
      {"rrf_score", number_or_null(b.rrf_score)},
      {"interference_penalty", number_or_null(b.interference_penalty)},
      {"recency_decay", number_or_null(b.recency_decay)},
      {"session_affinity", number_or_null(b.session_affinity)},
      {"subject_affinity", number_or_null(b.subject_affinity)},
      {"target_date_proximity", number_or_null(b.target_date_proximity)},
      {"supersession_demotion", number_or_null(b.supersession_demotion)},
      {"temporal_decay_boost", number_or_null(b.temporal_decay_boost)},
      {"final_score", number_or_null(b.final_score)},
  };
}

}  // namespace

// Consumes the hits: fields and explanations are moved out, so the caller must not read them
// afterwards. Order and count are kept.
std::vector<CalGrainResult> hits_to_grain_results(std::vector<SearchHit>&& hits) {
  std::vector<CalGrainResult> out;
  out.reserve(hits.size());
  for (SearchHit& hit : hits) {
    CalGrainResult r;
    r.hash = hit.grain.hash.to_string();
    r.grain_type = std::string(orrindb_core::as_str(hit.grain.grain_type));
    r.score = hit.score;
    // Parentheses matter: braces could make nlohmann::json wrap the value in an array.
    r.fields = json(std::move(hit.grain.fields));
    if (hit.score_breakdown) r.score_breakdown = breakdown_json(*hit.score_breakdown);
    r.explanation = std::move(hit.explanation);
    out.push_back(std::move(r));
  }
  return out;
}

// A grain without a text subject and a text relation adds no key, and repeated keys collapse in
// the set. The namespace is the grain's own if it is text, else the default, else empty.
std::set<EntityKey> contradiction_scope_keys(const std::vector<CalGrainResult>& grains,
                                             const std::optional<std::string>& default_namespace) {
  std::set<EntityKey> keys;
  for (const auto& g : grains) {
    if (!g.fields.is_object()) continue;
    auto subject = g.fields.find("subject");
    auto relation = g.fields.find("relation");
    if (subject == g.fields.end() || !subject->is_string() || relation == g.fields.end() || !relation->is_string())
      continue;
    std::string ns;
    if (auto n = g.fields.find("namespace"); n != g.fields.end() && n->is_string()) ns = n->get<std::string>();
    else if (default_namespace) ns = *default_namespace;
    keys.emplace(std::move(ns), subject->get<std::string>(), relation->get<std::string>());
  }
  return keys;
}

void apply_fork_status(std::vector<CalGrainResult>& results, const CalStoreFacade& facade, bool restrict,
                       const std::optional<std::set<EntityKey>>& scope, std::vector<std::string>& warnings) {
  auto forks = facade.open_forks();
  // When forks cannot be read, a restricted search returns nothing, since no grain can be shown to
  // be contested. An unrestricted one keeps its results unmarked and the warning explains why.
  if (!forks) {
    warnings.push_back(
        fmt::format("contradiction detection unavailable ({}); fork status not applied", forks.error().to_string()));
    if (restrict) results.clear();
    return;
  }
  // Maps each head's hash to the other heads of its group: heads A, B, C give A the rivals B and
  // C. A head found in two groups keeps the rivals of the later one.
  std::unordered_map<std::string, std::vector<std::string>> rivals;
  for (const ForkGroupInfo& group : *forks) {
    // No scope admits every group, but an empty scope admits none, and with restrict that removes
    // all results.
    if (scope && !scope->contains(EntityKey{group.namespace_, group.subject, group.relation})) continue;
    for (size_t i = 0; i < group.heads.size(); ++i) {
      std::vector<std::string> others;
      // The loop body runs only when there is at least one head, so the subtraction cannot wrap.
      others.reserve(group.heads.size() - 1);
      for (size_t j = 0; j < group.heads.size(); ++j)
        if (group.heads[j] != group.heads[i]) others.push_back(group.heads[j]);
      rivals[group.heads[i]] = std::move(others);
    }
  }
  // The test is for the key, not for a non-empty list, so the head of a single-head group passes
  // too.
  if (restrict) std::erase_if(results, [&](const CalGrainResult& r) { return !rivals.contains(r.hash); });
  // The list is copied, not moved, so several results with the same hash each get it.
  for (auto& r : results)
    if (auto it = rivals.find(r.hash); it != rivals.end()) r.contested_by = it->second;
}

}  // namespace orrindb_cal
