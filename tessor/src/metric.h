#pragma once
// Metric baselines and their later measurements: what outcome measurement
// re-measures after a recommendation was applied, and what it found.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tessor/src/json_decode.h"
#include "tessor/src/json_value.h"

namespace tessor {

struct MetricSnapshot {
  std::string metric;  // "tool_error_recurrence", "contradiction_recurrence", ...
  double baseline = 0.0;
  std::string unit;
  uint64_t n = 0;
  std::string window;
  std::optional<std::string> subject;
  std::optional<std::string> namespace_;
  std::optional<std::string> relation;
  std::string query;
  int64_t review_after_ms = 0;
  std::vector<int64_t> horizons_ms;

  // horizons_ms sorted ascending (duplicates kept), or [review_after_ms]
  // when it is empty.
  std::vector<int64_t> horizons() const;
  // Optional members and an empty horizon list are left out.
  Json to_json() const;
  bool operator==(const MetricSnapshot&) const = default;
};

// An object, or the positional array of the eleven members.
Decoded<MetricSnapshot> decode_metric_snapshot(const JsonNode& node);
// Null is no snapshot.
Decoded<std::optional<MetricSnapshot>> decode_optional_metric(const JsonNode& node);

struct OutcomeResult {
  std::string rec_hash;
  std::string metric;
  double baseline = 0.0;
  double current = 0.0;
  std::string verdict;  // "held" or "regressed"
  int64_t horizon_ms = 0;
  int64_t measured_at_ms = 0;

  Json to_json() const;
  bool operator==(const OutcomeResult&) const = default;
};

Decoded<OutcomeResult> decode_outcome_result(const JsonNode& node);

// Recommendation hash -> its outcome measurements, in the order measured.
using OutcomeMap = std::map<std::string, std::vector<OutcomeResult>>;

Json outcome_map_to_json(const OutcomeMap& map);
Decoded<OutcomeMap> decode_outcome_map(const JsonNode& node);

}  // namespace tessor
