/*
 * Reads and writes field values packed end to end, and looks them up by key. A lookup first finds
 * the key's place by binary search in the sorted key list, then steps over that many packed
 * values, since they differ in width and have no index of their own. The key list and the value
 * bytes must therefore agree in order and count. Reading, skipping and sizing follow the same tag
 * layout, so a change to one kind's form has to be made in all of them.
 */
#include "tessor/src/field_map.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace tessor {

namespace packed_values {

namespace {

// Copies the bytes instead of casting the pointer, because a value starts right after a one-byte
// tag and so may lie at an address unaligned for T.
template <class T>
T load(const uint8_t* at) {
  T v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

// Seven bits a byte, lowest group first; a byte below 0x80 ends the number. The bytes AC 02 give
// 0x2C + (2 << 7) = 44 + 256 = 300. There is no end pointer, so `at` must point at a complete
// varint.
const uint8_t* read_varint(const uint8_t* at, uint64_t& n) {
  n = 0;
  for (unsigned shift = 0;; shift += 7) {
    const uint8_t b = *at++;
    n |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (b < 0x80) return at;
  }
}

const uint8_t* skip_varint(const uint8_t* at) {
  while (*at++ >= 0x80) {
  }
  return at;
}

}  // namespace

std::string_view read_text(const uint8_t* at) {
  uint64_t n = 0;
  const uint8_t* text = read_varint(at, n);
  return {reinterpret_cast<const char*>(text), static_cast<size_t>(n)};
}

size_t size(const FieldValue& v) {
  switch (v.kind()) {
    case FieldValue::Kind::Null:
    case FieldValue::Kind::Boolean: return kScalarSize;
    case FieldValue::Kind::Integer: return integer_size(v.get<int64_t>());
    case FieldValue::Kind::Unsigned: return unsigned_size(v.get<uint64_t>());
    case FieldValue::Kind::Float: return floating_size(v.get<double>());
    case FieldValue::Kind::String: return string_size(v.text());
    case FieldValue::Kind::Composite: return kCompositeSize;
  }
  return 1;
}

// `out` must have size(v) bytes free. A composite is written as its address only, so the JSON
// value has to outlive the packed bytes.
uint8_t* write(uint8_t* out, const FieldValue& v) {
  switch (v.kind()) {
    case FieldValue::Kind::Null: return write_null(out);
    case FieldValue::Kind::Boolean: return write_boolean(out, v.get<bool>());
    case FieldValue::Kind::Integer: return write_integer(out, v.get<int64_t>());
    case FieldValue::Kind::Unsigned: return write_unsigned(out, v.get<uint64_t>());
    case FieldValue::Kind::Float: return write_floating(out, v.get<double>());
    case FieldValue::Kind::String: return write_string(out, v.text());
    case FieldValue::Kind::Composite: return write_composite(out, v.composite_json());
  }
  return out;
}

FieldValue read(const uint8_t* at) {
  uint64_t u = 0;
  switch (*at) {
    case kFalse: return FieldValue::boolean(false);
    case kTrue: return FieldValue::boolean(true);
    case kInteger: read_varint(at + 1, u); return FieldValue::integer(zigzag_decode(u));
    case kUnsigned: read_varint(at + 1, u); return FieldValue::unsigned_integer(u);
    case kFloat: return FieldValue::floating(load<double>(at + 1));
    case kFloat32: return FieldValue::floating(static_cast<double>(load<float>(at + 1)));
    case kString: return FieldValue::string(read_text(at + 1));
    case kComposite: return FieldValue::composite(load<const Json*>(at + 1));
    // kNull lands here and gives a default FieldValue, which is null.
    default: return {};
  }
}

const uint8_t* skip(const uint8_t* at) {
  switch (*at) {
    case kInteger:
    case kUnsigned: return skip_varint(at + 1);
    case kFloat: return at + 1 + 8;
    case kFloat32: return at + 1 + 4;
    case kString: {
      uint64_t n = 0;
      const uint8_t* text = read_varint(at + 1, n);
      return text + n;
    }
    case kComposite: return at + 1 + sizeof(const Json*);
    // Null, false and true have no bytes after the tag.
    default: return at + 1;
  }
}

}  // namespace packed_values

size_t FieldMap::index_of(std::string_view key) const {
  // Without a key list size() is 0, so 0 already means "not found" to the callers, which compare
  // the result with size().
  if (!keys_) return 0;
  const std::string_view* first = keys_->names;
  const std::string_view* last = first + keys_->size;
  const std::string_view* it = std::lower_bound(first, last, key);
  // lower_bound gives the first key not less than `key`, which may be a different, later one, so
  // equality is still tested.
  if (it == last || *it != key) return keys_->size;
  return static_cast<size_t>(it - first);
}

size_t FieldMap::packed_size() const {
  const uint8_t* value = values_;
  // The length is not stored, so this walks all the values; a map without keys gives 0.
  for (size_t i = 0; i < size(); ++i) value = packed_values::skip(value);
  return static_cast<size_t>(value - values_);
}

FieldMap::const_iterator FieldMap::find(std::string_view key) const {
  const size_t at = index_of(key);
  if (at == size()) return end();
  const uint8_t* value = values_;
  for (size_t i = 0; i < at; ++i) value = packed_values::skip(value);
  return {keys_->names + at, value};
}

std::optional<PackedText> FieldMap::packed_text(std::string_view key) const {
  const size_t at = index_of(key);
  if (at == size()) return std::nullopt;
  return packed_text_at(at);
}

std::optional<PackedText> FieldMap::packed_text_at(size_t at) const {
  const uint8_t* value = values_;
  for (size_t i = 0; i < at; ++i) value = packed_values::skip(value);
  // Checks the tag before stepping past it, as only a string has a length and text there.
  if (*value != packed_values::kString) return std::nullopt;
  return PackedText::at(value + 1);
}

bool FieldMap::contains(std::string_view key) const { return index_of(key) != size(); }

std::optional<FieldValue> FieldMap::get(std::string_view key) const {
  auto it = find(key);
  if (it == end()) return std::nullopt;
  return it->second;
}

FieldValue FieldMap::at(std::string_view key) const {
  auto it = find(key);
  if (it == end()) throw std::out_of_range("no field " + std::string(key));
  return it->second;
}

JsonMap FieldMap::to_map() const {
  JsonMap m;
  // Keys come in ascending order, so each new entry belongs at the end, as the hint says.
  for (const auto& [k, v] : *this) m.emplace_hint(m.end(), std::string(k), v.to_json());
  return m;
}

bool operator==(const FieldMap& a, const FieldMap& b) {
  if (a.size() != b.size()) return false;
  // Both maps are sorted by key, so equal maps pair up place by place, and with the sizes equal
  // one end test serves both. Values are compared unpacked, not as bytes, so a number kept as
  // another kind can still match.
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    const auto x = *i;
    const auto y = *j;
    if (x.first != y.first || !(x.second == y.second)) return false;
  }
  return true;
}

}  // namespace tessor
