#include "orrindb-tessor/src/grain_mapping.h"

#include <array>
#include <bit>
#include <algorithm>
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

// A user grain's parts besides its namespace: the hash as its bytes, the
// registry's type name.
tessor::RecordParts user_parts(const orrindb_core::Hash& hash, orrindb_core::GrainType type, int64_t created_at_ms,
                               std::optional<int64_t> valid_to_ms) {
  tessor::RecordParts parts;
  parts.digest = hash.bytes().data();
  parts.grain_type = orrindb_core::as_str(type);
  parts.created_at_ms = created_at_ms;
  parts.valid_to_ms = valid_to_ms;
  return parts;
}

}  // namespace

tessor::GrainRecord map_user_grain(const tessor::RecordStorage& buffer,
                                   const orrindb_core::DeserializedGrain& g, int64_t created_at_ms) {
  const tessor::FieldMap fields = buffer->fields(g.fields);
  tessor::RecordParts parts = user_parts(g.hash, g.grain_type, created_at_ms, g.get_i64("valid_to"));
  // The record's namespace is its own "namespace" field's text; one the
  // values keep otherwise (binary, as hex) is copied.
  if (auto packed = fields.packed_text("namespace")) {
    parts.namespace_in_values = static_cast<size_t>(packed->address() - fields.packed());
  } else if (auto it = fields.find("namespace"); it != fields.end() && it->second.is_string()) {
    parts.namespace_ = it->second.text();
  }
  return tessor::make_record(buffer, parts, fields);
}

namespace {

// Whether `a` sorts before `b` by key bytes: two names of the field table
// by their places, others by their texts (which agrees, the places being
// the byte order of the table's names).
bool key_before(const FieldView& a, const FieldView& b) {
  if (a.key_order != FieldView::kUnknownKey && b.key_order != FieldView::kUnknownKey) return a.key_order < b.key_order;
  return a.key < b.key;
}

bool same_key(const FieldView& a, const FieldView& b) {
  if (a.key_order != FieldView::kUnknownKey && b.key_order != FieldView::kUnknownKey) return a.key_order == b.key_order;
  return a.key == b.key;
}

// Up to this many fields a grain's are ordered by insertion.
constexpr size_t kInsertionSortMax = 32;

}  // namespace

bool order_fields(const orrindb_core::ViewedGrain& g, std::vector<uint32_t>& order) {
  const auto& f = g.fields;
  // Canonical blobs hold their fields in the order of their full names,
  // each once: one comparison per field finds that, and nothing moves.
  // Two names of the field table compare by their places alone, which is
  // the usual pair; only a pair with another name compares texts.
  bool ascending = true;
  for (size_t i = 1; i < f.size(); ++i) {
    const uint16_t a = f[i - 1].key_order, b = f[i].key_order;
    const bool before = a != FieldView::kUnknownKey && b != FieldView::kUnknownKey ? a < b : f[i - 1].key < f[i].key;
    if (!before) {
      ascending = false;
      break;
    }
  }
  if (ascending) return false;
  order.resize(f.size());
  for (size_t i = 0; i < f.size(); ++i) order[i] = static_cast<uint32_t>(i);
  if (f.size() <= kInsertionSortMax) {
    // Only a strictly earlier key moves past, so equal keys keep blob order.
    for (size_t i = 1; i < f.size(); ++i) {
      if (!key_before(f[order[i]], f[order[i - 1]])) continue;
      const uint32_t moving = order[i];
      size_t j = i;
      for (; j > 0 && key_before(f[moving], f[order[j - 1]]); --j) order[j] = order[j - 1];
      order[j] = moving;
    }
  } else {
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return key_before(f[a], f[b]); });
  }
  // Of a repeated key the last in blob order counts.
  size_t out = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    if (i + 1 < order.size() && same_key(f[order[i + 1]], f[order[i]])) continue;
    order[out++] = order[i];
  }
  order.resize(out);
  return true;
}

namespace {

// The record's fields from the grain's fields at `at(0)`, `at(1)`, ...
// `n` of them in key order, packed into the record's entry: each value
// packed once, straight from its view, into the scratch's bytes (no value
// made of each field between), and the entry then made at their exact size
// and filled in one copy. `names`, when given, is the key list of exactly
// these keys; else it is made, and `names` learns it.
template <class At>
tessor::GrainRecord fill_record(tessor::RecordParts& parts, const tessor::RecordStorage& buffer,
                                orrindb_core::ViewedGrain& g, size_t n, At at, MappingScratch& scratch,
                                const tessor::FieldKeys*& names) {
  using Kind = FieldView::Kind;
  namespace pv = tessor::packed_values;
  tessor::RecordBuffer& b = *buffer;
  auto& keys = scratch.keys;
  auto& packed = scratch.values;
  keys.clear();
  const bool make_names = names == nullptr;
  size_t used = 0;
  uint8_t* base = packed.data();
  size_t room_left = packed.size();
  // A text too long for a string value is kept as a composite, as the
  // values' own packing does.
  auto long_text = [](const FieldView& v) { return v.kind == Kind::Text && v.text.size() > tessor::FieldValue::kMaxText; };
  for (size_t i = 0; i < n; ++i) {
    const FieldView& v = g.fields[at(i)];
    // Room for any value: its tag, a length or number of up to ten bytes,
    // and a text's bytes.
    const size_t room = 11 + (v.kind == Kind::Text ? v.text.size() : 0);
    if (room_left < room) {
      packed.resize(std::max(2 * packed.size(), used + room));
      base = packed.data();
      room_left = packed.size() - used;
    }
    uint8_t* const start = base + used;
    uint8_t* out = start;
    // The record's namespace is its field's own packed text, past the
    // value's tag; one kept as a composite (binary, as hex) gets a copy.
    const bool is_namespace = v.key == "namespace";
    const tessor::Json* kept = nullptr;
    switch (v.kind) {
      case Kind::Null: out = pv::write_null(out); break;
      case Kind::Boolean: out = pv::write_boolean(out, v.boolean); break;
      case Kind::Integer: out = pv::write_integer(out, v.integer); break;
      case Kind::Unsigned: out = pv::write_unsigned(out, v.unsigned_integer); break;
      case Kind::Float: out = pv::write_floating(out, v.floating); break;
      case Kind::Text:
        if (!long_text(v)) {
          if (is_namespace) parts.namespace_in_values = used + 1;
          out = pv::write_string(out, v.text);
          break;
        }
        kept = b.composite(tessor::Json(std::string(v.text))).composite_json();
        out = pv::write_composite(out, kept);
        break;
      case Kind::Composite:
        kept = b.composite(std::move(g.composites[v.composite])).composite_json();
        out = pv::write_composite(out, kept);
        break;
    }
    if (is_namespace && kept && kept->is_string()) parts.namespace_ = kept->get_ref<const std::string&>();
    const auto wrote = static_cast<size_t>(out - start);
    used += wrote;
    room_left -= wrote;
    // A name of the field table is the program's own text: kept as it is.
    if (make_names) keys.push_back(v.key_order != FieldView::kUnknownKey ? v.key : b.key(v.key));
  }
  tessor::RecordEntry entry(b, parts, used);
  if (used) std::memcpy(entry.values(), base, used);
  if (make_names) names = b.key_list(keys);
  return entry.finish(buffer, names);
}

// Whether the grain's fields are the remembered shape's names at its places.
bool same_shape(const orrindb_core::ViewedGrain& g, const std::vector<uint16_t>& shape) {
  if (g.fields.size() != shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i)
    if (g.fields[i].key_order != shape[i]) return false;
  return true;
}

// The grain's places as the shape to remember, or false when a name is
// not the field table's.
bool take_shape(const orrindb_core::ViewedGrain& g, std::vector<uint16_t>& shape) {
  shape.clear();
  for (const FieldView& f : g.fields) {
    if (f.key_order == FieldView::kUnknownKey) return false;
    shape.push_back(f.key_order);
  }
  return true;
}

}  // namespace

void map_user_grain_into(tessor::GrainRecord& r, const tessor::RecordStorage& buffer,
                         orrindb_core::ViewedGrain& g, const UserGrainFacts& facts, int64_t created_at_ms,
                         MappingScratch& scratch) {
  tessor::RecordParts parts = user_parts(g.hash, g.grain_type, created_at_ms, facts.valid_to);
  auto in_blob_order = [](size_t i) { return i; };
  // The shape's places ascend, so a grain of the same places is in key
  // order, each name once, and its names are the shape's texts.
  if (scratch.shape_keys && scratch.shape_buffer == buffer && same_shape(g, scratch.shape)) {
    const tessor::FieldKeys* names = scratch.shape_keys;
    r = fill_record(parts, buffer, g, g.fields.size(), in_blob_order, scratch, names);
    return;
  }
  const tessor::FieldKeys* names = nullptr;
  if (order_fields(g, scratch.order)) {
    const auto& order = scratch.order;
    r = fill_record(parts, buffer, g, order.size(), [&](size_t i) { return order[i]; }, scratch, names);
    return;
  }
  r = fill_record(parts, buffer, g, g.fields.size(), in_blob_order, scratch, names);
  if (names && take_shape(g, scratch.shape)) {
    scratch.shape_keys = names;
    if (scratch.shape_buffer != buffer) scratch.shape_buffer = buffer;
  } else {
    scratch.shape_keys = nullptr;
  }
}

tessor::GrainRecord tessor_record(const tessor::RecordStorage& buffer, std::string_view hash,
                                  std::string_view grain_type, int64_t created_at_ms, const tessor::JsonMap& object) {
  tessor::RecordParts parts;
  parts.hash = hash;
  parts.grain_type = grain_type;
  parts.created_at_ms = created_at_ms;
  parts.namespace_ = kEngineNamespace;
  if (auto it = object.find("valid_to_ms"); it != object.end()) parts.valid_to_ms = json_i64(it->second);
  return tessor::make_record(buffer, parts, buffer->fields(object));
}

}  // namespace orrindb_tessor
