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

// WITH rerank: present when the option was given, with its optional model
// and the two fixed numbers a reranking store reads.
struct RerankSettings {
  std::optional<std::string> argument;
  uint32_t fixed_a = 0;
  uint64_t fixed_b = 30;
  friend bool operator==(const RerankSettings&, const RerankSettings&) = default;
};

// WITH exhaustive: the rounds (1 to 5) and three fixed numbers.
struct ExhaustiveSettings {
  uint32_t rounds = 3;
  double fixed_ratio = 0.6;
  uint16_t fixed_a = 10;
  uint16_t fixed_b = 20;
  friend bool operator==(const ExhaustiveSettings&, const ExhaustiveSettings&) = default;
};

// WITH session_census: the lowest score kept, the least hits per session and
// a fixed number.
struct SessionCensusSettings {
  double min_score = 0.35;
  uint32_t min_per_session = 2;
  uint32_t fixed = 10;
  friend bool operator==(const SessionCensusSettings&, const SessionCensusSettings&) = default;
};

// One store search, built by the executor from a RECALL statement and its
// WITH options. Every field is optional; absent means "no such filter" (or
// the default named beside it). The store-backed facade reads only the
// first group; the rest is the whole request as CAL states it, for a store
// that honours more (the executor applies the ones it can itself).
struct RecallParams {
  // ---- Read by the store-backed facade
  std::optional<int64_t> created_since;    // created_at lower bound, inclusive
  std::optional<int64_t> created_until;    // created_at upper bound, inclusive
  std::optional<double> min_confidence;    // lowest confidence kept
  std::optional<uint64_t> limit;           // most hits; 16 when absent, at most 1000
  std::optional<std::string> subject;      // filter, and the subject of the hybrid search
  std::optional<std::string> query_text;   // free text (ABOUT / LIKE)
  std::optional<std::string> relation;     // exact relation
  std::optional<std::string> object;       // exact object
  std::optional<std::string> namespace_;   // the facade's default, else "shared"
  std::optional<orrindb_core::GrainType> grain_type;
  std::optional<bool> exclude_superseded;  // true when absent; WITH superseded sets false
  std::optional<float> diversity;          // WITH diversity: the lambda, clamped to 0..1
  std::optional<bool> query_expansion;     // WITH query_expansion
  std::optional<RerankSettings> rerank;    // WITH rerank

  // ---- The rest of the request
  std::optional<std::string> entity;
  std::optional<std::string> scope;
  std::optional<std::string> user_id;
  std::optional<std::string> time;  // the SINCE / UNTIL / BETWEEN text
  std::optional<std::string> subject_contains;
  std::optional<std::string> object_contains;
  std::optional<std::vector<std::string>> subjects;
  std::optional<std::vector<std::string>> relations;
  std::optional<std::vector<std::string>> objects;
  std::optional<std::vector<std::string>> namespaces;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::vector<std::string>> exclude_tags;
  std::optional<double> min_importance;
  std::optional<double> min_score;
  std::optional<double> recency_weight;
  std::optional<double> session_affinity;
  std::optional<double> subject_affinity;
  std::optional<uint64_t> min_per_ns;
  std::optional<uint64_t> max_namespaces;
  std::optional<bool> contradicted;
  std::optional<bool> score_breakdown;
  std::optional<bool> explanation;
  std::optional<bool> provenance;
  std::optional<bool> contradiction_detection;
  std::optional<bool> dedup;
  std::optional<bool> query_decompose;
  std::optional<bool> conflict_resolution;
  std::optional<bool> include_sources;
  std::optional<bool> annotate_relative_time;
  std::optional<bool> aggregation_intent;
  std::optional<bool> preference_enrichment;
  std::optional<bool> multi_hop;
  std::optional<uint32_t> hops;  // 1 to 3, with multi_hop
  std::optional<ExhaustiveSettings> exhaustive;
  std::optional<SessionCensusSettings> session_census;
  friend bool operator==(const RecallParams&, const RecallParams&) = default;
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
