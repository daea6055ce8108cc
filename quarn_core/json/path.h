#pragma once
// JSON path text ($, .label, ."quoted label", [n], [#], [#-n], ["key"]) and its
// parsed form.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_core/result.h"

namespace quarn_core::json {

// What a walk may create.
enum class PathMode : uint8_t { Lookup = 0, Insert = 1, Upsert = 2 };

struct PathElement {
  enum class Kind : uint8_t { Root, Key, ArrayIndex, BracketKey };

  Kind kind = Kind::Root;
  // Key and BracketKey: `quoted` marks a label whose text may hold JSON
  // string escapes. The text is borrowed from the path text unless `owned`.
  bool quoted = false;
  bool is_owned = false;
  std::string_view borrowed;
  std::string owned;
  // ArrayIndex: absent for '#' (one past the last element), negative counts
  // from the end.
  std::optional<int32_t> index;

  std::string_view label() const { return is_owned ? std::string_view(owned) : borrowed; }

  static PathElement root() { return PathElement{}; }
  static PathElement key(std::string_view text, bool quoted);
  static PathElement owned_key(std::string text);
  static PathElement array_index(std::optional<int32_t> i);
};

class JsonPath {
 public:
  std::vector<PathElement> elements;

  // The path that holds only the root.
  static JsonPath root_only();
};

// Parses path text; the labels borrow from `text`. Errors are ParseError
// "Bad json path: {}" with the whole text.
Result<JsonPath> json_path(std::string_view text);

}  // namespace quarn_core::json
