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

std::string_view grain_namespace(const tessor::FieldMap& fields) {
  auto it = fields.find("namespace");
  if (it == fields.end() || !it->second.is_string()) return {};
  return it->second.get_ref<const std::string&>();
}

std::optional<int64_t> field_i64(const tessor::FieldMap& fields, std::string_view name) {
  auto it = fields.find(name);
  return it == fields.end() ? std::nullopt : json_i64(it->second);
}

int64_t creation_ms(const tessor::FieldMap& fields, const orrindb_core::MgHeader& header) {
  if (auto at = field_i64(fields, "created_at")) return *at;
  return static_cast<int64_t>(header.created_at_sec) * 1000;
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

tessor::GrainRecord map_user_grain(const orrindb_core::Hash& hash, orrindb_core::GrainType type,
                                   tessor::FieldMap&& fields, std::string_view namespace_, int64_t created_at_ms) {
  tessor::GrainRecord r;
  r.hash = hash.to_string();
  r.grain_type = std::string(orrindb_core::as_str(type));
  r.namespace_ = std::string(namespace_);
  r.created_at_ms = created_at_ms;
  r.valid_to_ms = field_i64(fields, "valid_to");
  r.fields = std::move(fields);
  return r;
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
