#pragma once
// The store's decoded grains as the analysis engine's records. Pure
// functions of a grain already read: none of them touches the store, so the
// adapter maps with the store lock released.
//
// Three kinds of grain pass through: user grains (every namespace but
// "tessor"), and the engine's own facts in "tessor" whose relation marks a
// recommendation or an audit record and whose object text is a JSON object.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orrindb-core/deserialize.h"
#include "tessor/src/json_value.h"
#include "tessor/src/model.h"
#include "tessor/src/record_buffer.h"

namespace orrindb_tessor {

inline constexpr std::string_view kEngineNamespace = "tessor";
inline constexpr std::string_view kRecommendationRelation = "tessor_recommendation";
inline constexpr std::string_view kAuditRelation = "tessor_audit";
inline constexpr std::string_view kRecommendationType = "recommendation";
inline constexpr std::string_view kAuditType = "observation";
// The bound of every grain or operation-log read.
inline constexpr int64_t kReadLimit = 1'000'000;

// "created_at" when it is an integer within the signed 64-bit range, else
// the header's whole seconds × 1000.
int64_t creation_ms(const orrindb_core::DeserializedGrain& g);
// The object of an engine fact: its "object" text parsed as a JSON object;
// nothing for a missing field, a text that is no JSON or another JSON kind.
std::optional<tessor::JsonMap> engine_object(const orrindb_core::DeserializedGrain& g);

// The same readings of a grain decoded as field views (in blob order, the
// last of a repeated key counting), found in one pass over it rather than a
// search per name: the namespace text (empty when missing or no text),
// "created_at" and "valid_to" when they hold signed 64-bit integers, and the
// "derived_from" field when present. The views point into the grain.
struct UserGrainFacts {
  std::string_view namespace_;
  std::optional<int64_t> created_at;
  std::optional<int64_t> valid_to;
  const orrindb_core::FieldView* derived_from = nullptr;

  // The creation time by the rule above.
  int64_t creation_ms(const orrindb_core::MgHeader& header) const {
    return created_at ? *created_at : static_cast<int64_t>(header.created_at_sec) * 1000;
  }
};
UserGrainFacts user_grain_facts(const orrindb_core::ViewedGrain& g);

// A user grain: its own hash in lower-case hex, its registry type name, its
// "namespace" text, "valid_to" as the end of validity, every field in key
// order; its texts
// and fields go into `buffer`, which the record keeps.
tessor::GrainRecord map_user_grain(const tessor::RecordStorage& buffer,
                                   const orrindb_core::DeserializedGrain& g, int64_t created_at_ms);
// What mapping many grains reuses from one grain to the next.
struct MappingScratch {
  std::vector<uint32_t> order;
  std::vector<std::string_view> keys;
  // A record's values packed as they are met, before the record's entry is
  // made at their exact size.
  std::vector<uint8_t> values;
  // The last grain mapped whose fields were names of the field table alone,
  // in key order, each once: their places in that table, and the key list
  // its record got in `shape_buffer`. A grain of the same names at the same
  // places (the usual next grain of a read) takes that list as it is.
  std::vector<uint16_t> shape;
  const tessor::FieldKeys* shape_keys = nullptr;
  tessor::RecordStorage shape_buffer;
};
// False when the grain's fields are in key order already, each key once
// (as a canonical blob holds them); else true with `order` the indexes of
// the fields in key order, a repeated key once (the last of it in blob
// order).
bool order_fields(const orrindb_core::ViewedGrain& g, std::vector<uint32_t>& order);
// The same from a grain read as field views and read into `facts`, written
// into `r` (a record made in place in the result, so that it is not moved
// there once more): each text copied once, from the blob into the buffer.
// The grain's composite values are moved from.
void map_user_grain_into(tessor::GrainRecord& r, const tessor::RecordStorage& buffer,
                         orrindb_core::ViewedGrain& g, const UserGrainFacts& facts, int64_t created_at_ms,
                         MappingScratch& scratch);
// An engine grain: the hash text as given, namespace "tessor", the object's
// members as fields and its integer "valid_to_ms" as the end of validity.
tessor::GrainRecord tessor_record(const tessor::RecordStorage& buffer, std::string_view hash,
                                  std::string_view grain_type, int64_t created_at_ms, const tessor::JsonMap& object);

}  // namespace orrindb_tessor
