/*
 * Builds an event that owns copies of a recall's inputs, result hashes and timing, and removes
 * events again by a hash they returned.
 */
#include "orrindb-store/src/recall_event.h"

#include <algorithm>

namespace orrindb_store::telemetry {
namespace {

// An absent value stays distinct from an empty text. The copy lets the event outlive the caller's
// views.
std::optional<std::string> copy(std::optional<std::string_view> s) {
  if (!s) return std::nullopt;
  return std::string(*s);
}

}  // namespace

RecallEvent make_recall_event(std::string_view ns, std::optional<std::string_view> subject,
                              std::optional<std::string_view> relation, std::optional<std::string_view> query,
                              std::span<const orrindb_core::DeserializedGrain> grains, int64_t now_ms,
                              std::chrono::steady_clock::time_point started,
                              std::chrono::steady_clock::time_point now) {
  RecallEvent e;
  e.ns = std::string(ns);
  e.subject = copy(subject);
  e.relation = copy(relation);
  e.query = copy(query);
  e.ts_ms = now_ms;
  e.n_results = grains.size();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - started).count();
  // A negative difference cast to unsigned would become a huge latency, so it is recorded as 0.
  e.latency_us = us > 0 ? static_cast<uint64_t>(us) : 0;
  e.top_hashes.reserve(grains.size());
  for (const auto& g : grains) e.top_hashes.push_back(g.hash);
  return e;
}

void drop_events_with(std::deque<RecallEvent>& events, const orrindb_core::Hash& hash) {
  // One matching hash drops the whole event, its query and its other hashes included.
  std::erase_if(events, [&](const RecallEvent& e) { return std::ranges::find(e.top_hashes, hash) != e.top_hashes.end(); });
}

}  // namespace orrindb_store::telemetry
