#pragma once
// The engine's persisted state: everything it remembers between calls, kept
// as the JSON value of one fact of the memory. Every change loads the whole
// record, changes it and stores it whole.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tessor/src/error.h"
#include "tessor/src/metric.h"
#include "tessor/src/model.h"
#include "tessor/src/recommendation.h"

namespace tessor {

struct AnalyzerConfig {
  std::optional<bool> enabled;  // unset: the manifest decides
  JsonMap params;
  std::optional<Severity> severity_floor;
  std::vector<std::string> namespaces;  // non-empty: the only namespaces read
  bool operator==(const AnalyzerConfig&) const = default;
};

struct TessorState {
  std::optional<int64_t> last_run_ms;
  std::optional<int64_t> watermark_ms;
  bool operator==(const TessorState&) const = default;
};

struct AppliedRecord {
  int64_t applied_at_ms = 0;
  std::string target_ref;
  bool rollbackable = false;
  std::vector<std::string> created_hashes;
  std::optional<MetricSnapshot> metric;
  bool operator==(const AppliedRecord&) const = default;
};

struct TessorPersisted {
  uint32_t schema_version = 1;
  std::map<std::string, AnalyzerConfig> config;  // by full analyzer id
  TessorState state;
  std::map<std::string, RecStatus> status_index;  // by recommendation hash
  std::map<std::string, std::string> audit_heads;
  std::map<std::string, std::string> creators;
  std::map<std::string, int64_t> cooldowns;           // by dedup key
  std::map<std::string, uint32_t> cooldown_strikes;   // by dedup key
  std::map<std::string, AppliedRecord> applied;
  std::map<std::string, std::vector<int64_t>> measured;
  OutcomeMap outcomes;

  // Null (and {}) give the default record; TES-E099 "decode tessor state: {}".
  static Result<TessorPersisted> from_value(const Json& value);
  // TES-E099 "encode tessor state: {}" for a number that is not finite.
  Result<Json> to_value() const;

  // One more rejection of a dedup key at now_ms: the strike count grows and
  // the key is held off for the back-off of its previous strikes.
  void record_rejection(const std::string& dedup_key, int64_t now_ms);
  // Whether new recommendations with this key are still held off.
  bool cooling_down(const std::string& dedup_key, int64_t now_ms) const;

  bool operator==(const TessorPersisted&) const = default;
};

// 7 days shifted left by the strikes already recorded, at most 90 days:
// 7, 14, 28, 56, then 90 days.
int64_t rejection_backoff_ms(uint32_t strikes);

Decoded<TessorPersisted> decode_tessor_persisted(const JsonNode& node);

}  // namespace tessor
