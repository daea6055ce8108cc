#pragma once
// A small strict JSON reader for stored records. Unlike a map-based JSON
// value it keeps every object member in order, duplicates included, so that
// the record readers can refuse a member given twice; every node remembers
// where reading stopped after it. Nesting is limited to 128 levels and the
// reader uses no recursion, so hostile input gives an error, never a crash.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orrindb_cal {

// A reader's failure: the message and the 1-based line and column at which
// reading stopped.
struct JsonReadError {
  std::string message;
  uint64_t line = 0;
  uint64_t column = 0;
  // "<message> at line L column C".
  std::string to_string() const;
  friend bool operator==(const JsonReadError&, const JsonReadError&) = default;
};

template <class T>
using JsonResult = std::expected<T, JsonReadError>;

struct JsonMember;

struct JsonNode {
  enum class Type : uint8_t { Null, Bool, Number, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  std::string text;  // String: the decoded text; Number: the literal as written
  std::vector<JsonNode> items;
  std::vector<JsonMember> members;  // in order, duplicates kept
  uint64_t line = 1;
  uint64_t column = 0;

  bool is_unsigned_integer() const;  // digits only
  bool is_integer() const;           // an optional '-' and digits only
  double as_double() const;          // the nearest double
};

struct JsonMember {
  std::string first;  // the member name
  JsonNode second;
};

static constexpr int kJsonMaxDepth = 128;

JsonResult<JsonNode> parse_json(std::string_view text);

}  // namespace orrindb_cal
