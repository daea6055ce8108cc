#pragma once
// One recall as usage telemetry records it. Recall only builds the event
// and hands it to the telemetry buffer; nothing is written at recall time.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orrindb-core/deserialize.h"
#include "orrindb-core/hash.h"

namespace orrindb_store::telemetry {

struct RecallEvent {
  std::string ns;
  std::optional<std::string> subject;
  std::optional<std::string> relation;
  std::optional<std::string> query;  // verbatim
  int64_t ts_ms = 0;                 // wall clock at recording, 0 before 1970
  uint64_t n_results = 0;
  uint64_t latency_us = 0;                  // since the recall began, 0 if the clock went back
  std::vector<orrindb_core::Hash> top_hashes;  // every returned grain, in result order
  friend bool operator==(const RecallEvent&, const RecallEvent&) = default;
};

RecallEvent make_recall_event(std::string_view ns, std::optional<std::string_view> subject,
                              std::optional<std::string_view> relation, std::optional<std::string_view> query,
                              std::span<const orrindb_core::DeserializedGrain> grains, int64_t now_ms,
                              std::chrono::steady_clock::time_point started,
                              std::chrono::steady_clock::time_point now);

// Removes every event whose top_hashes holds `hash`; the others keep their
// order.
void drop_events_with(std::deque<RecallEvent>& events, const orrindb_core::Hash& hash);

}  // namespace orrindb_store::telemetry
