#pragma once
// A parsed JSON document as the strict record decoder sees it: members keep
// their order and duplicates, and each node keeps the byte offset it started
// at when it was read from text. Nodes read from an in-memory JSON value have
// no offset (and cannot hold duplicate keys).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessor/src/field_map.h"
#include "tessor/src/json_value.h"

namespace tessor {

inline constexpr size_t kNoOffset = static_cast<size_t>(-1);
// Deeper nesting than this is refused, so a hostile document cannot exhaust
// the stack of the decoder or of the reader.
inline constexpr size_t kMaxJsonDepth = 128;

struct JsonNode {
  enum class Kind : uint8_t { Null, Bool, Int, UInt, Float, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  int64_t int_value = 0;     // Kind::Int: always negative
  uint64_t uint_value = 0;   // Kind::UInt
  double float_value = 0.0;  // Kind::Float
  std::string text;          // Kind::String
  std::vector<JsonNode> items;  // array elements, or object member values
  std::vector<std::string> keys;  // object member keys, parallel to items
  std::vector<size_t> key_offsets;  // offsets of the keys (text only)
  size_t offset = kNoOffset;      // where the node starts
  size_t end_offset = kNoOffset;  // where a container's closing bracket is

  bool is_object() const { return kind == Kind::Object; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_null() const { return kind == Kind::Null; }
  bool is_string() const { return kind == Kind::String; }
  bool is_integer() const { return kind == Kind::Int || kind == Kind::UInt; }
  bool is_number() const { return is_integer() || kind == Kind::Float; }
};

// A reader failure: the message, and the byte offset it concerns when the
// document came from text.
struct JsonError {
  std::string message;
  size_t offset = kNoOffset;

  // The message, followed by " at line {} column {}" when the offset is known.
  std::string describe(std::string_view text) const;
};

template <class T>
using JsonResult = std::expected<T, JsonError>;

// Reads one JSON value; white space may surround it, anything else after it
// is "trailing characters". Text must be UTF-8.
JsonResult<JsonNode> read_json_text(std::string_view text);

// The node of an in-memory value; nesting deeper than kMaxJsonDepth fails.
JsonResult<JsonNode> node_from_json(const Json& value);
// The node of an object given as its members.
JsonResult<JsonNode> node_from_members(const JsonMap& members);
JsonResult<JsonNode> node_from_members(const FieldMap& members);

// The in-memory value of a node; a key given twice keeps its last value.
Json node_to_json(const JsonNode& node);

}  // namespace tessor
