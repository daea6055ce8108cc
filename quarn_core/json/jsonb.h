#pragma once
// The JSONB binary form: a tree of elements (header + payload) stored
// depth-first in one byte array. Every JSON value is held in this form; the
// text reader, the writer, path navigation and the merge patch work on it in
// place.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quarn_core/json/error.h"
#include "quarn_core/json/json_conv_mode.h"
#include "quarn_core/json/path.h"
#include "quarn_core/result.h"

namespace quarn_core::json {

enum class ElementType : uint8_t {
  Null = 0,
  True = 1,
  False = 2,
  Int = 3,
  Int5 = 4,
  Float = 5,
  Float5 = 6,
  Text = 7,
  TextJ = 8,
  Text5 = 9,
  TextRaw = 10,
  Array = 11,
  Object = 12,
  Reserved1 = 13,
  Reserved2 = 14,
  Reserved3 = 15,
};

// 0..12 give the type; 13..15 "Invalid element type: {}"; larger bytes
// "Failed to recognize jsonvalue type".
Result<ElementType> element_type_from_byte(uint8_t b);
// The SQL type name ("null", "integer", "real", "text", ...). Never called
// with a reserved type.
std::string_view element_type_name(ElementType t);
// Debug name ("NULL", "INT5", ...).
std::string_view element_type_debug(ElementType t);
inline bool is_text_type(ElementType t) {
  return t == ElementType::Text || t == ElementType::TextJ || t == ElementType::Text5 ||
         t == ElementType::TextRaw;
}

struct JsonbHeader {
  ElementType element_type = ElementType::Null;
  uint64_t payload_size = 0;

  // Decodes the header at `pos`; yields it and its length in bytes. The
  // payload is not checked against the data.
  static Result<std::pair<JsonbHeader, size_t>> from_slice(std::span<const uint8_t> data, size_t pos);
  // The smallest encoding (1, 2, 3 or 5 bytes); sizes of 2^32 or more are
  // refused.
  Result<std::pair<std::array<uint8_t, 5>, size_t>> into_bytes() const;
};

struct ArrayIteratorState {
  size_t cursor = 0;
  size_t end = 0;
  size_t index = 0;
};
struct ObjectIteratorState {
  size_t cursor = 0;
  size_t end = 0;
  size_t index = 0;
};
using IteratorState = std::variant<ArrayIteratorState, ObjectIteratorState>;

class Jsonb;

// Where a path walk ended: the target element and every container around it.
struct PathWalk {
  size_t target = 0;                // start of the target element
  std::optional<size_t> key_pos;    // the member's key when the target is a member value
  bool in_array = false;            // the target is an array element
  // Header positions of the enclosing containers, outermost first, and the
  // bytes the walk inserted inside each of them.
  std::vector<size_t> containers;
  std::vector<int64_t> inserted;
};

// Operations run at the end of a walk.
struct SearchOperation {
  std::vector<uint8_t> result;
  PathMode mode = PathMode::Lookup;
};
struct ReplaceOperation {
  std::span<const uint8_t> value;
  PathMode mode = PathMode::Lookup;
};
struct DeleteOperation {};

// An edit that puts `value` (one element) at the end of `path` must leave no
// container deeper than the walkers accept, else the result could not be read
// back: "JSON nested too deep". A path that does not exist is not an excuse,
// since Insert and Upsert create it.
Result<void> check_edit_depth(const JsonPath& path, std::span<const uint8_t> value);

class Jsonb {
 public:
  Jsonb() = default;
  explicit Jsonb(std::vector<uint8_t> bytes) : data_(std::move(bytes)) {}
  static Jsonb from_raw(std::span<const uint8_t> bytes) {
    return Jsonb(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  }

  const std::vector<uint8_t>& data() const { return data_; }
  std::vector<uint8_t>& data_mut() { return data_; }
  std::vector<uint8_t> into_bytes() && { return std::move(data_); }
  size_t size() const { return data_.size(); }

  // ---- accessors ----
  Result<std::pair<JsonbHeader, size_t>> read_header(size_t pos) const {
    return JsonbHeader::from_slice(data_, pos);
  }
  // Type of the root; "malformed JSON" when the root does not fit the data.
  Result<ElementType> element_type() const;
  Result<ElementType> element_type_at(size_t pos) const;
  Result<size_t> skip_element(size_t pos) const;
  Result<size_t> array_len() const;

  // ---- builders ----
  static Jsonb make_empty_array(size_t capacity);
  static Jsonb make_empty_obj(size_t capacity);
  void append_jsonb_to_end(Jsonb other);
  Result<void> finalize_unsafe(ElementType t);
  Result<size_t> write_element_header(size_t cursor, ElementType t, uint64_t payload_size, bool replace);

  // ---- iterators ----
  Result<ArrayIteratorState> array_iterator() const;
  Result<ObjectIteratorState> object_iterator() const;
  std::optional<std::pair<std::pair<size_t, Jsonb>, ArrayIteratorState>> array_iterator_next(
      ArrayIteratorState s) const;
  struct Member;
  std::optional<std::pair<Member, ObjectIteratorState>> object_iterator_next(ObjectIteratorState s) const;
  std::optional<IteratorState> container_property_iterator(const IteratorState& s) const;

  // ---- validation ----
  Result<void> validate_element(size_t start, size_t end, size_t depth) const;

  // ---- text reader ----
  static std::expected<Jsonb, Error> from_str(std::string_view text);
  static std::expected<Jsonb, Error> from_str_with_mode(std::string_view text, JsonConvMode mode);

  // ---- text writer ----
  Result<std::string> to_string() const;
  // `indent` absent: four spaces.
  Result<std::string> to_string_pretty(std::optional<std::string_view> indent) const;
  // As to_string, but an infinity element is written in its short form
  // (9e999, -9e999).
  Result<std::string> to_string_short_infinity(std::optional<std::string_view> indent) const;

  // ---- paths ----
  // Walks the value along `path`, creating what `mode` allows. A failed walk
  // leaves the value exactly as it was.
  Result<PathWalk> navigate_path(const JsonPath& path, PathMode mode);
  Result<void> operate_on_path(const JsonPath& path, SearchOperation& op);
  Result<void> operate_on_path(const JsonPath& path, ReplaceOperation& op);
  Result<void> operate_on_path(const JsonPath& path, DeleteOperation& op);
  // As navigate_path and operate_on_path, but a path that leads nowhere in
  // its mode (a missing key, an index past the end, a step into a scalar) is
  // a plain outcome: nothing, or false. A damaged value or a refused depth
  // stays an error.
  Result<std::optional<PathWalk>> find_path(const JsonPath& path, PathMode mode);
  Result<bool> try_operate_on_path(const JsonPath& path, SearchOperation& op);
  Result<bool> try_operate_on_path(const JsonPath& path, ReplaceOperation& op);
  Result<bool> try_operate_on_path(const JsonPath& path, DeleteOperation& op);
  Result<void> execute(PathWalk walk, SearchOperation& op) const;
  Result<void> execute(PathWalk walk, const ReplaceOperation& op);
  Result<void> execute(PathWalk walk, DeleteOperation& op);

  // ---- merge patch (RFC 7396) ----
  Result<void> patch(const Jsonb& patch);

  // Deepest container nesting the walkers accept.
  static constexpr size_t kMaxDepth = 1000;

 private:
  Result<void> update_parent_references(const PathWalk& walk, int64_t change);
  // `missed` tells a path that leads nowhere from a damaged value.
  Result<PathWalk> navigate(const JsonPath& path, PathMode mode, bool& missed);
  std::vector<uint8_t> data_;
};

struct Jsonb::Member {
  Jsonb key;
  Jsonb value;
  size_t index;
};

// Decodes the escapes of a string element's content, JSON5's included, into
// plain text. Never fails.
std::string unescape_string(std::string_view content);

// Character classes shared by the reader and the writer.
extern const std::array<uint8_t, 256> WS_TABLE;
extern const std::array<uint8_t, 256> CHARACTER_TYPE;
extern const std::array<uint8_t, 256> CHARACTER_TYPE_OK;

}  // namespace quarn_core::json
