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

UserGrainFacts user_grain_facts(const orrindb_core::FieldList& fields) {
  UserGrainFacts f;
  // In blob order: a later member of the same name replaces an earlier one.
  for (const auto& [key, value] : fields) {
    const std::string_view k = key;
    if (k == "created_at") {
      f.created_at = json_i64(value);
    } else if (k == "derived_from") {
      f.derived_from = &value;
    } else if (k == "namespace") {
      f.namespace_ = value.is_string() ? std::string_view(value.get_ref<const std::string&>()) : std::string_view();
    } else if (k == "valid_to") {
      f.valid_to = json_i64(value);
    }
  }
  return f;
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

namespace {

// The hash as 64 lower-case hex digits in the buffer.
std::string_view hash_text(tessor::RecordBuffer& buffer, const orrindb_core::Hash& hash) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto& bytes = hash.bytes();
  char* out = buffer.chars(2 * bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return {out, 2 * bytes.size()};
}

// The text of the record's own "namespace" field (the last of a repeated
// one, as the facts read it); empty when missing or no text.
std::string_view namespace_text(const tessor::FieldMap& fields) {
  auto it = fields.find("namespace");
  return it != fields.end() && it->second.is_string() ? it->second.text() : std::string_view();
}

}  // namespace

tessor::GrainRecord map_user_grain(const std::shared_ptr<tessor::RecordBuffer>& buffer,
                                   const orrindb_core::DeserializedGrain& g, int64_t created_at_ms) {
  tessor::GrainRecord r;
  r.hash = hash_text(*buffer, g.hash);
  r.grain_type = orrindb_core::as_str(g.grain_type);
  r.fields = buffer->fields(g.fields);
  r.namespace_ = namespace_text(r.fields);
  r.created_at_ms = created_at_ms;
  r.valid_to_ms = g.get_i64("valid_to");
  r.storage = buffer;
  return r;
}

void map_user_grain_into(tessor::GrainRecord& r, const std::shared_ptr<tessor::RecordBuffer>& buffer,
                         const orrindb_core::Hash& hash, orrindb_core::GrainType type,
                         orrindb_core::FieldList&& fields, const UserGrainFacts& facts, int64_t created_at_ms) {
  r.hash = hash_text(*buffer, hash);
  r.grain_type = orrindb_core::as_str(type);
  r.created_at_ms = created_at_ms;
  r.valid_to_ms = facts.valid_to;
  r.fields = buffer->fields(std::move(fields));
  r.namespace_ = namespace_text(r.fields);
  r.storage = buffer;
}

tessor::GrainRecord tessor_record(const std::shared_ptr<tessor::RecordBuffer>& buffer, std::string_view hash,
                                  std::string_view grain_type, int64_t created_at_ms, const tessor::JsonMap& object) {
  tessor::GrainRecord r;
  r.hash = buffer->text(hash);
  r.grain_type = grain_type;
  r.namespace_ = kEngineNamespace;
  r.created_at_ms = created_at_ms;
  if (auto it = object.find("valid_to_ms"); it != object.end()) r.valid_to_ms = json_i64(it->second);
  r.fields = buffer->fields(object);
  r.storage = buffer;
  return r;
}

}  // namespace orrindb_tessor
