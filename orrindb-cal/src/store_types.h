#pragma once
// The records CAL exchanges with the store through CalStoreFacade: what a
// recall asks for and gets back, versions and forks of an entity, and the
// results of adds and erasures. Plain values; nothing here touches a store.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orrindb-core/deserialize.h"
#include "orrindb-core/grain_type.h"
#include "orrindb-core/hash.h"

namespace orrindb_cal {

// WITH rerank: present when the option was given, with its optional argument.
struct RerankSettings {
  std::optional<std::string> argument;
  friend bool operator==(const RerankSettings&, const RerankSettings&) = default;
};

// One store search, built by the executor from a RECALL statement and its
// WITH options. Every field is optional; absent means "no such filter" (or
// the default named beside it). Settings the executor adds later for its
// own use go at the end; the store-backed facade reads only these.
struct RecallParams {
  std::optional<int64_t> since_ms;         // created_at lower bound, inclusive
  std::optional<int64_t> until_ms;         // created_at upper bound, inclusive
  std::optional<double> min_confidence;    // lowest confidence kept
  std::optional<uint64_t> limit;           // most hits; 16 when absent, at most 1000
  std::optional<std::string> subject;      // filter, and the subject of the hybrid search
  std::optional<std::string> query;        // free text (ABOUT / LIKE)
  std::optional<std::string> relation;     // exact relation
  std::optional<std::string> object;       // exact object
  std::optional<std::string> namespace_;   // the facade's default, else "shared"
  std::optional<orrindb_core::GrainType> grain_type;
  std::optional<bool> live_only;           // true when absent; WITH superseded sets false
  std::optional<float> diversity_lambda;   // WITH diversity, already clamped to 0..1
  std::optional<bool> query_expansion;     // WITH query_expansion
  std::optional<RerankSettings> rerank;    // WITH rerank
};

// The parts of a ranked hit's score, one member per part.
struct ScoreBreakdown {
  std::optional<uint64_t> bm25_rank;
  std::optional<double> vector_score;
  double rrf_score = 0;
  std::optional<double> interference_penalty;
  std::optional<double> recency_decay;
  std::optional<double> session_affinity;
  std::optional<double> subject_affinity;
  std::optional<double> target_date_proximity;
  std::optional<double> supersession_demotion;
  std::optional<double> temporal_decay_boost;
  double final_score = 0;
};

// One recall result, in rank order.
struct SearchHit {
  orrindb_core::DeserializedGrain grain;
  double score = 0;
  std::optional<std::string> explanation;
  std::optional<ScoreBreakdown> score_breakdown;
};

// One version of an entity; get_history returns them newest first.
struct VersionEntry {
  orrindb_core::Hash hash;
  std::string object;
  int64_t created_at = 0;  // epoch milliseconds
  double confidence = 0;
  std::optional<orrindb_core::Hash> superseded_by;  // absent for the newest
  friend bool operator==(const VersionEntry&, const VersionEntry&) = default;
};

// An entity key with more than one live head.
struct ForkGroupInfo {
  std::string namespace_;
  std::string subject;
  std::string relation;
  std::vector<std::string> heads;  // lower-case hex hashes, in the store's order
  friend bool operator==(const ForkGroupInfo&, const ForkGroupInfo&) = default;
};

// The ADD statement's WITH options; each is absent unless given, then true.
struct AddOptions {
  std::optional<bool> extract_event_date;
  std::optional<bool> auto_relate;
  std::optional<bool> sync;
};

struct AddResult {
  std::vector<std::string> extraction_warnings;
  orrindb_core::Hash hash;
  uint64_t extracted_count = 0;  // grains extracted besides the added one
};

// What an erasure (FORGET USER / FORGET SCOPE) reports.
struct ErasureProof {
  uint64_t count = 0;  // grains erased
};

}  // namespace orrindb_cal
