#pragma once
// What every grain carries whatever its type: where it belongs, who made it
// and from what, how sure and important it is, when it was made and for which
// time it holds, links to other grains and outside content, a free-form
// context and further named values without a field of their own.
//
// Optional fields that are absent are not stored; a present empty text or
// list is.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orrindb_core {

using Json = nlohmann::json;

enum class TemporalType : uint8_t { State, Event, Interval };
std::string_view as_str(TemporalType t);

// How and by whom a grain may be invalidated.
struct InvalidationPolicy {
  std::string mode;
  std::optional<int64_t> locked_until{};
  // Present but empty differs from absent.
  std::optional<std::vector<std::string>> authorized{};
  std::optional<std::string> fallback_mode{};
  std::optional<std::string> protection_reason{};
  std::optional<std::string> scope{};
  std::optional<uint32_t> threshold{};
};

// Content kept outside the grain.
struct ContentRef {
  std::string uri;
  std::optional<std::string> modality{};
  std::optional<std::string> mime_type{};
  std::optional<uint64_t> size_bytes{};
  std::optional<std::string> checksum{};
  std::optional<Json> metadata{};
};

// A stored embedding vector.
struct EmbeddingRef {
  std::string vector_id;
  std::optional<std::string> model{};
  std::optional<uint32_t> dimensions{};
  std::optional<std::string> modality_source{};
  std::optional<std::string> distance_metric{};
};

// A typed link to another grain.
struct RelatedTo {
  std::string hash;
  std::string relation_type;
  std::optional<double> weight{};
};

// Times are milliseconds since the Unix epoch.
struct GrainCommon {
  std::optional<std::string> namespace_;
  std::optional<std::string> user_id;
  std::optional<std::string> author_did;
  std::optional<std::string> origin_did;
  std::optional<std::string> origin_namespace;
  std::optional<std::string> source_type;
  std::optional<std::string> derived_from;
  std::optional<std::string> superseded_by;
  std::optional<std::string> verification_status;
  std::optional<std::string> embedding_text;
  double confidence = 1.0;
  std::optional<double> importance;
  std::optional<uint32_t> consolidation_level;
  // Absent: stamped with the time of encoding.
  std::optional<int64_t> created_at;
  std::optional<TemporalType> temporal_type;
  std::optional<int64_t> valid_from;
  std::optional<int64_t> valid_to;
  std::optional<int64_t> system_valid_from;
  std::optional<int64_t> system_valid_to;
  std::vector<std::string> structural_tags;
  std::vector<ContentRef> content_refs;
  std::vector<EmbeddingRef> embedding_refs;
  std::vector<RelatedTo> related_to;
  std::optional<InvalidationPolicy> invalidation_policy;
  // An object's entry names are stored compacted like field names.
  std::optional<Json> context;
  // Stored under their own names after every typed field, never replacing one.
  std::map<std::string, Json> extra_fields;
};

}  // namespace orrindb_core
