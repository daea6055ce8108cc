#include "tessor/src/field_map.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace tessor {

namespace packed_values {

namespace {

enum Tag : uint8_t { kNull, kFalse, kTrue, kInteger, kUnsigned, kFloat, kString, kComposite };

template <class T>
T load(const uint8_t* at) {
  T v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

template <class T>
uint8_t* store(uint8_t* out, T v) {
  std::memcpy(out, &v, sizeof v);
  return out + sizeof v;
}

// A text's length, seven bits a byte, low bits first: texts of fields are
// mostly short, and one byte says so.
size_t length_size(size_t n) {
  size_t bytes = 1;
  for (; n >= 0x80; n >>= 7) ++bytes;
  return bytes;
}

const uint8_t* read_length(const uint8_t* at, size_t& n) {
  n = 0;
  for (unsigned shift = 0;; shift += 7) {
    const uint8_t b = *at++;
    n |= static_cast<size_t>(b & 0x7f) << shift;
    if (b < 0x80) return at;
  }
}

}  // namespace

size_t text_size(std::string_view s) { return length_size(s.size()) + s.size(); }

uint8_t* write_text(uint8_t* out, std::string_view s) {
  size_t n = s.size();
  for (; n >= 0x80; n >>= 7) *out++ = static_cast<uint8_t>(n | 0x80);
  *out++ = static_cast<uint8_t>(n);
  if (!s.empty()) std::memcpy(out, s.data(), s.size());
  return out + s.size();
}

std::string_view read_text(const uint8_t* at) {
  size_t n = 0;
  const uint8_t* text = read_length(at, n);
  return {reinterpret_cast<const char*>(text), n};
}

size_t size(const FieldValue& v) {
  switch (v.kind()) {
    case FieldValue::Kind::Null:
    case FieldValue::Kind::Boolean: return 1;
    case FieldValue::Kind::String: return 1 + text_size(v.text());
    default: return 1 + 8;
  }
}

uint8_t* write(uint8_t* out, const FieldValue& v) {
  switch (v.kind()) {
    case FieldValue::Kind::Null: *out++ = kNull; return out;
    case FieldValue::Kind::Boolean: *out++ = v.get<bool>() ? kTrue : kFalse; return out;
    case FieldValue::Kind::Integer: *out++ = kInteger; return store(out, v.get<int64_t>());
    case FieldValue::Kind::Unsigned: *out++ = kUnsigned; return store(out, v.get<uint64_t>());
    case FieldValue::Kind::Float: *out++ = kFloat; return store(out, v.get<double>());
    case FieldValue::Kind::String: *out++ = kString; return write_text(out, v.text());
    case FieldValue::Kind::Composite: *out++ = kComposite; return store(out, v.composite_json());
  }
  return out;
}

FieldValue read(const uint8_t* at) {
  switch (*at) {
    case kFalse: return FieldValue::boolean(false);
    case kTrue: return FieldValue::boolean(true);
    case kInteger: return FieldValue::integer(load<int64_t>(at + 1));
    case kUnsigned: return FieldValue::unsigned_integer(load<uint64_t>(at + 1));
    case kFloat: return FieldValue::floating(load<double>(at + 1));
    case kString: return FieldValue::string(read_text(at + 1));
    case kComposite: return FieldValue::composite(load<const Json*>(at + 1));
    default: return {};
  }
}

const uint8_t* skip(const uint8_t* at) {
  switch (*at) {
    case kNull:
    case kFalse:
    case kTrue: return at + 1;
    case kString: {
      size_t n = 0;
      const uint8_t* text = read_length(at + 1, n);
      return text + n;
    }
    default: return at + 1 + 8;
  }
}

}  // namespace packed_values

size_t FieldMap::index_of(std::string_view key) const {
  if (!keys_) return 0;
  const std::string_view* first = keys_->names;
  const std::string_view* last = first + keys_->size;
  const std::string_view* it = std::lower_bound(first, last, key);
  if (it == last || *it != key) return keys_->size;
  return static_cast<size_t>(it - first);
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
  const uint8_t* value = values_;
  for (size_t i = 0; i < at; ++i) value = packed_values::skip(value);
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
  for (const auto& [k, v] : *this) m.emplace_hint(m.end(), std::string(k), v.to_json());
  return m;
}

bool operator==(const FieldMap& a, const FieldMap& b) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    const auto x = *i;
    const auto y = *j;
    if (x.first != y.first || !(x.second == y.second)) return false;
  }
  return true;
}

}  // namespace tessor
