#include "tessor/src/field_map.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace tessor {

namespace packed_values {

namespace {

// An integer is its varint (a signed one zigzagged, so that small negative
// numbers stay short); a double that a float holds exactly takes 4 bytes.
enum Tag : uint8_t { kNull, kFalse, kTrue, kInteger, kUnsigned, kFloat, kFloat32, kString, kComposite };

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

// Seven bits a byte, low bits first: lengths of field texts and most
// numbers take a byte or a few.
size_t varint_size(uint64_t n) {
  size_t bytes = 1;
  for (; n >= 0x80; n >>= 7) ++bytes;
  return bytes;
}

uint8_t* write_varint(uint8_t* out, uint64_t n) {
  for (; n >= 0x80; n >>= 7) *out++ = static_cast<uint8_t>(n | 0x80);
  *out++ = static_cast<uint8_t>(n);
  return out;
}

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

uint64_t zigzag(int64_t i) { return (static_cast<uint64_t>(i) << 1) ^ static_cast<uint64_t>(i >> 63); }
int64_t unzigzag(uint64_t u) { return static_cast<int64_t>(u >> 1) ^ -static_cast<int64_t>(u & 1); }

// Whether a float holds `d` exactly, bit for bit (so -0.0 stays -0.0).
bool fits_float(double d) {
  const double back = static_cast<double>(static_cast<float>(d));
  return std::memcmp(&back, &d, sizeof d) == 0;
}

}  // namespace

size_t text_size(std::string_view s) { return varint_size(s.size()) + s.size(); }

uint8_t* write_text(uint8_t* out, std::string_view s) {
  out = write_varint(out, s.size());
  if (!s.empty()) std::memcpy(out, s.data(), s.size());
  return out + s.size();
}

std::string_view read_text(const uint8_t* at) {
  uint64_t n = 0;
  const uint8_t* text = read_varint(at, n);
  return {reinterpret_cast<const char*>(text), static_cast<size_t>(n)};
}

size_t size(const FieldValue& v) {
  switch (v.kind()) {
    case FieldValue::Kind::Null:
    case FieldValue::Kind::Boolean: return 1;
    case FieldValue::Kind::Integer: return 1 + varint_size(zigzag(v.get<int64_t>()));
    case FieldValue::Kind::Unsigned: return 1 + varint_size(v.get<uint64_t>());
    case FieldValue::Kind::Float: return fits_float(v.get<double>()) ? 1 + 4 : 1 + 8;
    case FieldValue::Kind::String: return 1 + text_size(v.text());
    case FieldValue::Kind::Composite: return 1 + sizeof(const Json*);
  }
  return 1;
}

uint8_t* write(uint8_t* out, const FieldValue& v) {
  switch (v.kind()) {
    case FieldValue::Kind::Null: *out++ = kNull; return out;
    case FieldValue::Kind::Boolean: *out++ = v.get<bool>() ? kTrue : kFalse; return out;
    case FieldValue::Kind::Integer: *out++ = kInteger; return write_varint(out, zigzag(v.get<int64_t>()));
    case FieldValue::Kind::Unsigned: *out++ = kUnsigned; return write_varint(out, v.get<uint64_t>());
    case FieldValue::Kind::Float: {
      const double d = v.get<double>();
      if (fits_float(d)) {
        *out++ = kFloat32;
        return store(out, static_cast<float>(d));
      }
      *out++ = kFloat;
      return store(out, d);
    }
    case FieldValue::Kind::String: *out++ = kString; return write_text(out, v.text());
    case FieldValue::Kind::Composite: *out++ = kComposite; return store(out, v.composite_json());
  }
  return out;
}

FieldValue read(const uint8_t* at) {
  uint64_t u = 0;
  switch (*at) {
    case kFalse: return FieldValue::boolean(false);
    case kTrue: return FieldValue::boolean(true);
    case kInteger: read_varint(at + 1, u); return FieldValue::integer(unzigzag(u));
    case kUnsigned: read_varint(at + 1, u); return FieldValue::unsigned_integer(u);
    case kFloat: return FieldValue::floating(load<double>(at + 1));
    case kFloat32: return FieldValue::floating(static_cast<double>(load<float>(at + 1)));
    case kString: return FieldValue::string(read_text(at + 1));
    case kComposite: return FieldValue::composite(load<const Json*>(at + 1));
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
    default: return at + 1;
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
  return packed_text_at(at);
}

std::optional<PackedText> FieldMap::packed_text_at(size_t at) const {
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
