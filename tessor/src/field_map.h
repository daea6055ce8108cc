#pragma once
// A grain record's fields: text keys to field values, iterated in ascending
// byte order of the keys, each key once. A view over what a RecordBuffer
// holds, owning nothing and valid while that buffer lives.
//
// The keys and the values are kept apart: a record holds only its values,
// and its keys are a key list the buffer keeps once for every record of the
// same shape (a read of many grains of one kind holds one list, where a
// list per record doubled each record's fields).
//
// The values are packed: a tag byte each, then an integer's varint, a
// double's eight bytes (four when a float holds it exactly), a kept
// composite's address, or a length and the bytes of a text; a null or a
// boolean is its tag alone. A fact's seven values take about sixty-five
// bytes so, where a 16-byte value apiece and its texts beside them took
// 150. A value is unpacked when it is read, so the map hands out
// values rather than references to them; a value's text still views the
// buffer and lives as long as it does.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <ostream>
#include <span>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "quarn_common/leb128.h"
#include "tessor/src/field_value.h"
#include "tessor/src/json_value.h"

namespace tessor {

// The keys of one or more records, sorted, each once.
struct FieldKeys {
  const std::string_view* names = nullptr;
  size_t size = 0;
};

// The packed form of field values.
namespace packed_values {
// Bytes that `v` takes packed.
size_t size(const FieldValue& v);
// `v` packed at `out`, its text copied; the end of what was written.
uint8_t* write(uint8_t* out, const FieldValue& v);
// The value packed at `at`; its text views the packed bytes.
FieldValue read(const uint8_t* at);
// Past the value packed at `at`.
const uint8_t* skip(const uint8_t* at);
// The text whose length and bytes are at `at`.
std::string_view read_text(const uint8_t* at);

// An integer is its varint (a signed one zigzagged, so that small negative
// numbers stay short); a double that a float holds exactly takes 4 bytes.
enum Tag : uint8_t { kNull, kFalse, kTrue, kInteger, kUnsigned, kFloat, kFloat32, kString, kComposite };

// Lengths of field texts and most numbers take a byte or a few.
using quarn_common::leb128_len;
using quarn_common::put_leb128;
using quarn_common::zigzag_decode;
using quarn_common::zigzag_encode;
// Whether a float holds `d` exactly, bit for bit (so -0.0 stays -0.0).
inline bool fits_float(double d) {
  const double back = static_cast<double>(static_cast<float>(d));
  return std::memcmp(&back, &d, sizeof d) == 0;
}

// The bytes a text takes as a packed string's length and bytes (its tag
// not counted), and that text written so at `out`.
inline size_t text_size(std::string_view s) { return leb128_len(s.size()) + s.size(); }
inline uint8_t* write_text(uint8_t* out, std::string_view s) {
  out = put_leb128(out, s.size());
  if (!s.empty()) std::memcpy(out, s.data(), s.size());
  return out + s.size();
}

// Each kind's size and writing, tag included, for a reader that packs the
// values it decodes without making a FieldValue of each first; size() and
// write() agree with them.
inline size_t integer_size(int64_t i) { return 1 + leb128_len(zigzag_encode(i)); }
inline size_t unsigned_size(uint64_t u) { return 1 + leb128_len(u); }
inline size_t floating_size(double d) { return fits_float(d) ? 1 + 4 : 1 + 8; }
inline size_t string_size(std::string_view s) { return 1 + text_size(s); }
inline constexpr size_t kScalarSize = 1;  // a null or a boolean
inline constexpr size_t kCompositeSize = 1 + sizeof(const Json*);
inline uint8_t* write_null(uint8_t* out) {
  *out = kNull;
  return out + 1;
}
inline uint8_t* write_boolean(uint8_t* out, bool b) {
  *out = b ? kTrue : kFalse;
  return out + 1;
}
inline uint8_t* write_integer(uint8_t* out, int64_t i) {
  *out = kInteger;
  return put_leb128(out + 1, zigzag_encode(i));
}
inline uint8_t* write_unsigned(uint8_t* out, uint64_t u) {
  *out = kUnsigned;
  return put_leb128(out + 1, u);
}
inline uint8_t* write_floating(uint8_t* out, double d) {
  if (fits_float(d)) {
    *out = kFloat32;
    const float f = static_cast<float>(d);
    std::memcpy(out + 1, &f, sizeof f);
    return out + 1 + sizeof f;
  }
  *out = kFloat;
  std::memcpy(out + 1, &d, sizeof d);
  return out + 1 + sizeof d;
}
inline uint8_t* write_string(uint8_t* out, std::string_view s) {
  *out = kString;
  return write_text(out + 1, s);
}
inline uint8_t* write_composite(uint8_t* out, const Json* j) {
  *out = kComposite;
  std::memcpy(out + 1, &j, sizeof j);
  return out + kCompositeSize;
}
}  // namespace packed_values

// A text member that takes 8 bytes: the address of a length and the bytes
// after it, laid out as a packed string value is after its tag, so that a
// record's namespace is the address of its own "namespace" field's text.
// Any bytes, NULs included. Reads as a string view; what it points at
// must outlive it (a record's buffer, or a constant).
class PackedText {
 public:
  constexpr PackedText() = default;
  // `at` holds a length and that many bytes (packed_values::write_text).
  static PackedText at(const uint8_t* at) {
    PackedText t;
    t.at_ = at;
    return t;
  }

  std::string_view view() const { return at_ ? packed_values::read_text(at_) : std::string_view(); }
  operator std::string_view() const { return view(); }
  // Where its length lies; null for none.
  const uint8_t* address() const { return at_; }
  size_t size() const { return view().size(); }
  bool empty() const { return at_ == nullptr || *at_ == 0; }

  friend bool operator==(PackedText a, PackedText b) { return a.view() == b.view(); }
  friend bool operator==(PackedText a, std::string_view b) { return a.view() == b; }
  friend bool operator==(PackedText a, const char* b) { return a.view() == std::string_view(b); }
  friend bool operator==(PackedText a, const std::string& b) { return a.view() == std::string_view(b); }
  friend std::strong_ordering operator<=>(PackedText a, PackedText b) { return a.view() <=> b.view(); }
  friend std::strong_ordering operator<=>(PackedText a, std::string_view b) { return a.view() <=> b; }
  friend std::ostream& operator<<(std::ostream& os, PackedText t) { return os << t.view(); }

 private:
  const uint8_t* at_ = nullptr;
};

class FieldMap {
 public:
  // A key and its value as the map's entries read.
  using value_type = std::pair<std::string_view, FieldValue>;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = FieldMap::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = value_type;
    struct pointer {
      value_type entry;
      const value_type* operator->() const { return &entry; }
    };

    const_iterator() = default;
    const_iterator(const std::string_view* key, const uint8_t* value) : key_(key), value_(value) {}

    value_type operator*() const { return {*key_, packed_values::read(value_)}; }
    pointer operator->() const { return {**this}; }
    const_iterator& operator++() {
      ++key_;
      value_ = packed_values::skip(value_);
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator was = *this;
      ++*this;
      return was;
    }
    // Places in one map: the key says which.
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.key_ == b.key_; }

   private:
    const std::string_view* key_ = nullptr;
    const uint8_t* value_ = nullptr;
  };
  using iterator = const_iterator;

  FieldMap() = default;
  // `keys` sorted, each once, and one packed value per key at `values`
  // (RecordBuffer makes them); both must outlive the map.
  FieldMap(const FieldKeys* keys, const uint8_t* values) : keys_(keys), values_(values) {}

  const_iterator begin() const { return {keys_ ? keys_->names : nullptr, values_}; }
  // Not a place to read a value at: only to compare with.
  const_iterator end() const { return {keys_ ? keys_->names + keys_->size : nullptr, nullptr}; }
  size_t size() const { return keys_ ? keys_->size : 0; }
  bool empty() const { return size() == 0; }

  const_iterator find(std::string_view key) const;
  bool contains(std::string_view key) const;
  // The value under `key`; std::out_of_range when there is none, as the
  // map's `at` (callers look up keys they know are there).
  FieldValue at(std::string_view key) const;
  // The value under `key`, or none.
  std::optional<FieldValue> get(std::string_view key) const;
  // The text of a string value under `key` as it lies packed; none for a
  // missing key, another kind or a text kept as a composite.
  std::optional<PackedText> packed_text(std::string_view key) const;
  // The same for the value at place `index` (below size()) in key order.
  std::optional<PackedText> packed_text_at(size_t index) const;

  // The key list, shared with the records of the same shape.
  const FieldKeys* keys() const { return keys_; }
  // The packed values, and the bytes they take.
  const uint8_t* packed() const { return values_; }
  size_t packed_size() const;

  JsonMap to_map() const;

  friend bool operator==(const FieldMap& a, const FieldMap& b);

 private:
  // The place of `key` in the key list, or size().
  size_t index_of(std::string_view key) const;

  const FieldKeys* keys_ = nullptr;
  const uint8_t* values_ = nullptr;
};

}  // namespace tessor

template <>
struct fmt::formatter<tessor::PackedText> : fmt::formatter<std::string_view> {
  auto format(tessor::PackedText t, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(t.view(), ctx);
  }
};
