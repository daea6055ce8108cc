#pragma once
// The records a CAL result carries: one grain of a result, one version of a
// history, one source of an assembled context and an EXPLAIN plan. The
// executor fills them; the payload writers and the output formats only read
// them. Plain values: copies are deep.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace orrindb_cal {

struct CalGrainResult {
  std::string hash;        // 64 lower-case hex digits; empty for extracted rows
  std::string grain_type;  // "fact" .. "skill", or "extracted"
  double score = 0;
  // Normally an object of the grain's decoded fields (members by ascending
  // key); SELECT and PROJECT replace it.
  nlohmann::json fields = nlohmann::json::object();
  std::optional<nlohmann::json> score_breakdown;
  std::optional<std::string> explanation;
  bool is_deterministic = false;
  std::optional<std::vector<std::string>> contested_by;  // rival fork heads
  friend bool operator==(const CalGrainResult&, const CalGrainResult&) = default;
};

struct CalVersionResult {
  std::string hash;
  std::string object;
  int64_t created_at = 0;  // milliseconds since the Unix epoch
  double confidence = 0;
  std::optional<std::string> superseded_by;
  friend bool operator==(const CalVersionResult&, const CalVersionResult&) = default;
};

// One source of an ASSEMBLE result. Its kept grains stand in the result's
// merged list, after those of the sources before it; `omitted` holds the
// ones that did not fit its token allocation and is never serialised.
struct SourceMeta {
  std::string label;
  uint32_t tokens_allocated = 0;
  uint32_t tokens_used = 0;
  uint64_t grain_count = 0;  // grains kept
  std::vector<CalGrainResult> omitted;
  friend bool operator==(const SourceMeta&, const SourceMeta&) = default;
};

struct CalQueryPlan {
  std::string statement_type;
  std::optional<std::string> grain_type;
  std::string query_routing;  // "hybrid_rrf", "structural", "introspection"
  std::vector<std::string> index_usage;
  std::string estimated_cost;
  std::vector<std::string> filters;
  std::vector<std::string> pipeline;
  friend bool operator==(const CalQueryPlan&, const CalQueryPlan&) = default;
};

}  // namespace orrindb_cal
