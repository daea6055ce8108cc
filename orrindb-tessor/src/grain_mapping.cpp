#include "orrindb-tessor/src/grain_mapping.h"

#include <array>
#include <cstring>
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

namespace {

using orrindb_core::FieldView;

// A viewed integer within the signed 64-bit range (a composite is never a
// number: binary reads as text).
std::optional<int64_t> view_i64(const FieldView& v) {
  if (v.kind == FieldView::Kind::Unsigned) {
    if (v.unsigned_integer > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(v.unsigned_integer);
  }
  if (v.kind == FieldView::Kind::Integer) return v.integer;
  return std::nullopt;
}

}  // namespace

UserGrainFacts user_grain_facts(const orrindb_core::ViewedGrain& g) {
  UserGrainFacts f;
  // In blob order: a later member of the same name replaces an earlier one.
  for (const FieldView& v : g.fields) {
    const std::string_view k = v.key;
    if (k == "created_at") {
      f.created_at = view_i64(v);
    } else if (k == "derived_from") {
      f.derived_from = &v;
    } else if (k == "namespace") {
      f.namespace_ = {};
      if (v.kind == FieldView::Kind::Text) {
        f.namespace_ = v.text;
      } else if (v.kind == FieldView::Kind::Composite && g.composites[v.composite].is_string()) {
        f.namespace_ = g.composites[v.composite].get_ref<const std::string&>();  // binary, as hex
      }
    } else if (k == "valid_to") {
      f.valid_to = view_i64(v);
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
  // Both digits of a byte at once: every record of a read spells its hash.
  static constexpr auto kPairs = [] {
    constexpr char kDigits[] = "0123456789abcdef";
    std::array<std::array<char, 2>, 256> t{};
    for (size_t b = 0; b < t.size(); ++b) t[b] = {kDigits[b >> 4], kDigits[b & 0x0f]};
    return t;
  }();
  const auto& bytes = hash.bytes();
  char* out = buffer.chars(2 * bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) std::memcpy(out + 2 * i, kPairs[bytes[i]].data(), 2);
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
                         orrindb_core::ViewedGrain& g, const UserGrainFacts& facts, int64_t created_at_ms) {
  using Kind = FieldView::Kind;
  tessor::RecordBuffer& b = *buffer;
  r.hash = hash_text(b, g.hash);
  r.grain_type = orrindb_core::as_str(g.grain_type);
  r.created_at_ms = created_at_ms;
  r.valid_to_ms = facts.valid_to;
  const auto entries = b.field_entries(g.fields.size());
  // The last "namespace" in blob order is the one the sorted fields keep:
  // noted on the way rather than looked up afterwards.
  tessor::FieldValue ns;
  for (size_t i = 0; i < entries.size(); ++i) {
    const FieldView& v = g.fields[i];
    tessor::FieldValue value;
    switch (v.kind) {
      case Kind::Null: break;
      case Kind::Boolean: value = tessor::FieldValue::boolean(v.boolean); break;
      case Kind::Integer: value = tessor::FieldValue::integer(v.integer); break;
      case Kind::Unsigned: value = tessor::FieldValue::unsigned_integer(v.unsigned_integer); break;
      case Kind::Float: value = tessor::FieldValue::floating(v.floating); break;
      case Kind::Text: value = b.string(v.text); break;
      case Kind::Composite: value = b.value(std::move(g.composites[v.composite])); break;
    }
    if (v.key == "namespace") ns = value;
    entries[i] = {b.key(v.key), value};
  }
  r.fields = tessor::RecordBuffer::sorted_fields(entries);
  r.namespace_ = ns.is_string() ? ns.text() : std::string_view();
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
