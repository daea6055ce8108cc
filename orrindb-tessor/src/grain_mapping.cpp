#include "orrindb-tessor/src/grain_mapping.h"

#include <array>
#include <bit>
#include <algorithm>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

std::string_view write_hash(char* out, const orrindb_core::Hash& hash) {
#if defined(__SSE2__)
  // Sixteen bytes' digits at a time: each nibble plus '0', plus the gap to
  // 'a' where it is above 9, the high nibbles interleaved before the low.
  static_assert(sizeof(hash.bytes()) == 32);
  const __m128i low_nibbles = _mm_set1_epi8(0x0f), nine = _mm_set1_epi8(9);
  const __m128i zero = _mm_set1_epi8('0'), gap = _mm_set1_epi8('a' - '0' - 10);
  auto digits = [&](__m128i n) { return _mm_add_epi8(_mm_add_epi8(n, zero), _mm_and_si128(_mm_cmpgt_epi8(n, nine), gap)); };
  for (size_t half = 0; half < 2; ++half) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hash.bytes().data() + 16 * half));
    const __m128i hi = digits(_mm_and_si128(_mm_srli_epi16(v, 4), low_nibbles));
    const __m128i lo = digits(_mm_and_si128(v, low_nibbles));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * half), _mm_unpacklo_epi8(hi, lo));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * half + 16), _mm_unpackhi_epi8(hi, lo));
  }
  return {out, kHashDigits};
#else
  // Both digits of a byte at once, as they lie in memory, and four bytes'
  // digits stored as one word: every record of a read spells its hash.
  static constexpr auto kPairs = [] {
    constexpr char kDigits[] = "0123456789abcdef";
    std::array<uint16_t, 256> t{};
    for (size_t b = 0; b < t.size(); ++b) {
      const auto first = static_cast<uint16_t>(static_cast<unsigned char>(kDigits[b >> 4]));
      const auto second = static_cast<uint16_t>(static_cast<unsigned char>(kDigits[b & 0x0f]));
      t[b] = std::endian::native == std::endian::little ? static_cast<uint16_t>(first | second << 8)
                                                        : static_cast<uint16_t>(first << 8 | second);
    }
    return t;
  }();
  const auto& bytes = hash.bytes();
  static_assert(sizeof(bytes) * 2 == kHashDigits && sizeof(bytes) % 4 == 0);
  for (size_t i = 0; i < bytes.size(); i += 4) {
    const uint64_t a = kPairs[bytes[i]], b = kPairs[bytes[i + 1]], c = kPairs[bytes[i + 2]], d = kPairs[bytes[i + 3]];
    const uint64_t word = std::endian::native == std::endian::little ? a | b << 16 | c << 32 | d << 48
                                                                     : a << 48 | b << 32 | c << 16 | d;
    std::memcpy(out + 2 * i, &word, sizeof word);
  }
  return {out, kHashDigits};
#endif
}

namespace {

// The hash as 64 lower-case hex digits in the buffer, a NUL after them.
const char* hash_text(tessor::RecordBuffer& buffer, const orrindb_core::Hash& hash) {
  char* out = buffer.chars(kHashDigits + 1);
  write_hash(out, hash);
  out[kHashDigits] = '\0';
  return out;
}

// The registry's name of a type: its names are literals, so they end at a
// NUL byte as the record's member wants.
const char* type_name(orrindb_core::GrainType t) { return orrindb_core::as_str(t).data(); }

// The text of the record's own "namespace" field (the last of a repeated
// one, as the facts read it), where it lies among the packed values or, for
// a text the values keep otherwise (binary, as hex), a copy; empty when
// missing or no text.
tessor::PackedText namespace_text(tessor::RecordBuffer& buffer, const tessor::FieldMap& fields) {
  if (auto packed = fields.packed_text("namespace")) return *packed;
  auto it = fields.find("namespace");
  return it != fields.end() && it->second.is_string() ? buffer.packed_text(it->second.text()) : tessor::PackedText();
}

// The engine's namespace as a packed text.
constexpr char kEngineNamespaceText[] = "\x06tessor";
static_assert(std::string_view(kEngineNamespaceText + 1) == kEngineNamespace);

}  // namespace

tessor::GrainRecord map_user_grain(const tessor::RecordStorage& buffer,
                                   const orrindb_core::DeserializedGrain& g, int64_t created_at_ms) {
  tessor::GrainRecord r;
  r.hash = hash_text(*buffer, g.hash);
  r.grain_type = type_name(g.grain_type);
  r.fields = buffer->fields(g.fields);
  r.namespace_ = namespace_text(*buffer, r.fields);
  r.created_at_ms = created_at_ms;
  r.valid_to_ms = g.get_i64("valid_to");
  r.storage = buffer;
  return r;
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
// `n` of them in key order, packed into the buffer with the hash's digits:
// sized in one pass over the views and written straight from them in a
// second, into one allocation, with no value made of each field between.
template <class At>
void fill_record(tessor::GrainRecord& r, tessor::RecordBuffer& b, orrindb_core::ViewedGrain& g, size_t n, At at,
                 MappingScratch& scratch) {
  using Kind = FieldView::Kind;
  namespace pv = tessor::packed_values;
  r.hash = hash_text(b, g.hash);
  auto& keys = scratch.keys;
  auto& kept = scratch.composites;
  keys.clear();
  kept.clear();
  size_t namespace_at = n;
  size_t bytes = 0;
  // A text too long for a string value is kept as a composite, as the
  // values' own packing does.
  auto long_text = [](const FieldView& v) { return v.kind == Kind::Text && v.text.size() > tessor::FieldValue::kMaxText; };
  for (size_t i = 0; i < n; ++i) {
    const FieldView& v = g.fields[at(i)];
    switch (v.kind) {
      case Kind::Null:
      case Kind::Boolean: bytes += pv::kScalarSize; break;
      case Kind::Integer: bytes += pv::integer_size(v.integer); break;
      case Kind::Unsigned: bytes += pv::unsigned_size(v.unsigned_integer); break;
      case Kind::Float: bytes += pv::floating_size(v.floating); break;
      case Kind::Text:
        if (!long_text(v)) {
          bytes += pv::string_size(v.text);
          break;
        }
        kept.push_back(b.composite(tessor::Json(std::string(v.text))).composite_json());
        bytes += pv::kCompositeSize;
        break;
      case Kind::Composite:
        kept.push_back(b.composite(std::move(g.composites[v.composite])).composite_json());
        bytes += pv::kCompositeSize;
        break;
    }
    if (v.key == "namespace") namespace_at = i;
    // A name of the field table is the program's own text: kept as it is.
    keys.push_back(v.key_order != FieldView::kUnknownKey ? v.key : b.key(v.key));
  }
  r.namespace_ = tessor::PackedText();
  if (n == 0) {
    r.fields = {};
    return;
  }
  auto* const packed = reinterpret_cast<uint8_t*>(b.chars(bytes));
  uint8_t* out = packed;
  size_t next_kept = 0;
  for (size_t i = 0; i < n; ++i) {
    const FieldView& v = g.fields[at(i)];
    if (i == namespace_at) {
      // The record's namespace is its field's own packed text; one kept
      // as a composite (binary, as hex) gets a copy.
      if (v.kind == Kind::Text && !long_text(v)) {
        r.namespace_ = tessor::PackedText::at(out + 1);
      } else if (v.kind == Kind::Text || v.kind == Kind::Composite) {
        const tessor::Json* j = kept[next_kept];
        if (j->is_string()) r.namespace_ = b.packed_text(j->get_ref<const std::string&>());
      }
    }
    switch (v.kind) {
      case Kind::Null: out = pv::write_null(out); break;
      case Kind::Boolean: out = pv::write_boolean(out, v.boolean); break;
      case Kind::Integer: out = pv::write_integer(out, v.integer); break;
      case Kind::Unsigned: out = pv::write_unsigned(out, v.unsigned_integer); break;
      case Kind::Float: out = pv::write_floating(out, v.floating); break;
      case Kind::Text:
        out = long_text(v) ? pv::write_composite(out, kept[next_kept++]) : pv::write_string(out, v.text);
        break;
      case Kind::Composite: out = pv::write_composite(out, kept[next_kept++]); break;
    }
  }
  r.fields = tessor::FieldMap(b.key_list(keys), packed);
}

}  // namespace

void map_user_grain_into(tessor::GrainRecord& r, const tessor::RecordStorage& buffer,
                         orrindb_core::ViewedGrain& g, const UserGrainFacts& facts, int64_t created_at_ms,
                         MappingScratch& scratch) {
  r.grain_type = type_name(g.grain_type);
  r.created_at_ms = created_at_ms;
  r.valid_to_ms = facts.valid_to;
  if (order_fields(g, scratch.order)) {
    const auto& order = scratch.order;
    fill_record(r, *buffer, g, order.size(), [&](size_t i) { return order[i]; }, scratch);
  } else {
    fill_record(r, *buffer, g, g.fields.size(), [](size_t i) { return i; }, scratch);
  }
  r.storage = buffer;
}

tessor::GrainRecord tessor_record(const tessor::RecordStorage& buffer, std::string_view hash,
                                  std::string_view grain_type, int64_t created_at_ms, const tessor::JsonMap& object) {
  tessor::GrainRecord r;
  r.hash = buffer->c_text(hash);
  r.grain_type = buffer->c_text(grain_type);
  r.namespace_ = tessor::PackedText::at(reinterpret_cast<const uint8_t*>(kEngineNamespaceText));
  r.created_at_ms = created_at_ms;
  if (auto it = object.find("valid_to_ms"); it != object.end()) r.valid_to_ms = json_i64(it->second);
  r.fields = buffer->fields(object);
  r.storage = buffer;
  return r;
}

}  // namespace orrindb_tessor
