#include "orrindb-tessor/src/grain_mapping.h"

#include <utility>

#include "tessor/src/json_node.h"

namespace orrindb_tessor {

namespace {

// A JSON integer within the signed 64-bit range.
std::optional<int64_t> json_i64(const tessor::Json& v) {
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

}  // namespace

UserGrainFacts user_grain_facts(const tessor::FieldMap& fields) {
  UserGrainFacts f;
  for (const auto& [key, value] : fields) {
    // Keys ascend: past "valid_to" none of the four can follow.
    const std::string_view k = key;
    if (k == "created_at") {
      f.created_at = json_i64(value);
    } else if (k == "derived_from") {
      f.derived_from = &value;
    } else if (k == "namespace") {
      if (value.is_string()) f.namespace_ = value.get_ref<const std::string&>();
    } else if (k == "valid_to") {
      f.valid_to = json_i64(value);
      break;
    } else if (k > "valid_to") {
      break;
    }
  }
  return f;
}

std::string_view grain_namespace(const orrindb_core::DeserializedGrain& g) {
  return g.get_str("namespace").value_or(std::string_view());
}

int64_t creation_ms(const orrindb_core::DeserializedGrain& g) {
  if (auto at = g.get_i64("created_at")) return *at;
  return static_cast<int64_t>(g.header.created_at_sec) * 1000;
}

std::optional<tessor::JsonMap> engine_object(const orrindb_core::DeserializedGrain& g) {
  const auto text = g.get_str("object");
  if (!text) return std::nullopt;
  // The engine's own strict reader: the object text is stored data, and a
  // hostile one must not reach past the reader's depth limit.
  auto node = tessor::read_json_text(*text);
  if (!node || !node->is_object()) return std::nullopt;
  tessor::Json value = tessor::node_to_json(*node);
  return std::move(*value.get_ptr<tessor::JsonMap*>());
}

tessor::GrainRecord map_user_grain(const orrindb_core::DeserializedGrain& g, std::string_view namespace_,
                                   int64_t created_at_ms) {
  tessor::GrainRecord r;
  r.hash = g.hash.to_string();
  r.grain_type = std::string(orrindb_core::as_str(g.grain_type));
  r.namespace_ = std::string(namespace_);
  r.created_at_ms = created_at_ms;
  r.valid_to_ms = g.get_i64("valid_to");
  r.fields = g.fields;
  return r;
}

tessor::GrainRecord map_user_grain(orrindb_core::DeserializedGrain&& g, std::string_view namespace_,
                                   int64_t created_at_ms) {
  tessor::GrainRecord r;
  r.hash = g.hash.to_string();
  r.grain_type = std::string(orrindb_core::as_str(g.grain_type));
  r.namespace_ = std::string(namespace_);
  r.created_at_ms = created_at_ms;
  r.valid_to_ms = g.get_i64("valid_to");
  r.fields = std::move(g.fields);
  return r;
}

void map_user_grain_into(tessor::GrainRecord& r, const orrindb_core::Hash& hash, orrindb_core::GrainType type,
                         tessor::FieldMap&& fields, const UserGrainFacts& facts, int64_t created_at_ms) {
  r.hash.clear();
  orrindb_core::append_hex(r.hash, hash.bytes());
  r.grain_type = std::string(orrindb_core::as_str(type));
  r.namespace_ = std::string(facts.namespace_);
  r.created_at_ms = created_at_ms;
  r.valid_to_ms = facts.valid_to;
  r.fields = std::move(fields);
}

tessor::GrainRecord tessor_record(std::string hash, std::string_view grain_type, int64_t created_at_ms,
                                  tessor::JsonMap object) {
  tessor::GrainRecord r;
  r.hash = std::move(hash);
  r.grain_type = std::string(grain_type);
  r.namespace_ = std::string(kEngineNamespace);
  r.created_at_ms = created_at_ms;
  if (auto it = object.find("valid_to_ms"); it != object.end()) r.valid_to_ms = json_i64(it->second);
  r.fields = std::move(object);
  return r;
}

}  // namespace orrindb_tessor
