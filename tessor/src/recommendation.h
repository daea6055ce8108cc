#pragma once
// Findings and recommendations: the draft an analyzer returns, the stamped
// recommendation the engine stores as a grain, its proposal, its lifecycle
// status and the audit record of each transition.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tessor/src/error.h"
#include "tessor/src/grain_spec.h"
#include "tessor/src/metric.h"
#include "tessor/src/model.h"
#include "tessor/src/summary.h"

namespace tessor {

// What applying a recommendation would do. Its members are merged into the
// record's object beside the tag "proposal".
struct Proposal {
  enum class Kind : uint8_t { Cal, Edit, Data };
  Kind kind = Kind::Cal;
  std::string cal;  // Cal: one statement per line
  std::string format, base_digest, diff;  // Edit
  Json data;        // Data: an object for the reviewer

  static Proposal cal_text(std::string text) { return {Kind::Cal, std::move(text), {}, {}, {}, {}}; }
  static Proposal edit(std::string format, std::string base_digest, std::string diff) {
    return {Kind::Edit, {}, std::move(format), std::move(base_digest), std::move(diff), {}};
  }
  static Proposal data_payload(Json data) { return {Kind::Data, {}, {}, {}, {}, std::move(data)}; }

  void merge_into(JsonMap& fields) const;
  bool operator==(const Proposal&) const = default;
};

enum class RecStatus : uint8_t { Pending, Approved, Rejected, Applied, RolledBack, Expired };
inline constexpr std::array<std::string_view, 6> kRecStatusNames = {"pending", "approved",    "rejected",
                                                                    "applied", "rolled_back", "expired"};
inline std::string_view as_str(RecStatus s) { return kRecStatusNames[static_cast<size_t>(s)]; }
Decoded<RecStatus> decode_rec_status(const JsonNode& node);

enum class ObserverType : uint8_t { Human, Agent, Policy, System };
inline constexpr std::array<std::string_view, 4> kObserverTypeNames = {"human", "agent", "policy", "system"};
inline std::string_view as_str(ObserverType o) { return kObserverTypeNames[static_cast<size_t>(o)]; }

// A finding before stamping.
struct RecDraft {
  std::string target_ref;
  Summary summary;
  std::vector<std::string> evidence;
  std::optional<std::string> evidence_query;
  std::optional<MetricSnapshot> metric;
  Proposal proposal;
  double confidence = 0.0;
  double importance = 0.0;
  Severity severity = Severity::Info;
  ActionKind action_kind = ActionKind::Flag;

  bool operator==(const RecDraft&) const = default;
};

// A stamped finding as the engine stores, lists, reviews and applies it.
struct Recommendation {
  std::string analyzer;  // full id, e.g. "tessor.cold_grains/1"
  JsonMap params_snapshot;
  Origin origin;
  std::string target_ref;
  ActionKind action_kind = ActionKind::Flag;
  std::string dedup_key;
  Summary summary;
  Severity severity = Severity::Info;
  Proposal proposal;
  bool destructive = false;
  bool rollbackable = false;
  std::vector<std::string> evidence;
  std::optional<std::string> evidence_query;
  std::optional<MetricSnapshot> metric;
  double confidence = 0.0;
  double importance = 0.0;
  int64_t created_at_ms = 0;
  std::optional<std::string> guidance;
  // Not stored: the hash of the grain that holds it, and its status (kept in
  // the engine state's status index).
  std::string hash;
  RecStatus status = RecStatus::Pending;

  // The grain of kind "recommendation" whose fields are the record's JSON
  // form (keys in byte order, the proposal's members merged in).
  Result<GrainSpec> to_grain_spec(std::string_view namespace_) const;
  // Reads a stored recommendation back; TES-E012 "decode {hash}: {message}".
  static Result<Recommendation> from_fields(std::string hash, const FieldMap& fields);
  static Result<Recommendation> from_fields(std::string hash, const JsonMap& fields);

  bool operator==(const Recommendation&) const = default;
};

// The decoding behind from_fields: the first failure in the reader's words.
Decoded<Recommendation> decode_recommendation(const JsonNode& node);

// One lifecycle transition.
struct AuditRecord {
  std::string rec_hash;
  std::string actor;
  std::string because;
  std::optional<std::string> previous;  // hash of the previous audit grain
  int64_t at_ms = 0;
  ObserverType observer_type = ObserverType::System;
  RecStatus to_status = RecStatus::Pending;
  std::optional<RecStatus> from_status;

  // The grain of kind "observation"; "derived_from" is [rec_hash, previous?].
  GrainSpec to_grain_spec(std::string_view namespace_) const;
};

}  // namespace tessor
