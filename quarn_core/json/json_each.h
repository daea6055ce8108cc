#pragma once
// Row iteration of the table functions json_each (the children of one
// element) and json_tree (the element and everything below it, depth first).
// The walk keeps an explicit stack of iterator states, so the depth of the
// document costs no call stack.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quarn_core/json/jsonb.h"
#include "quarn_core/result.h"
#include "quarn_core/value.h"
#include "quarn_core/virtual_index_info.h"

namespace quarn_core::json {

// The path of the element being visited, edited in place.
class InPlaceJsonPath {
 public:
  std::string path = "$";
  std::vector<size_t> element_lengths{1};

  void push(std::string_view segment) {
    path += segment;
    element_lengths.push_back(segment.size());
  }
  void pop();
  size_t cursor_before_last_element() const;
  std::string_view read(size_t end) const { return std::string_view(path).substr(0, end); }
};

struct TraversalState {
  std::optional<int64_t> parent;
  std::optional<int64_t> id;
  std::variant<ArrayIteratorState, ObjectIteratorState, Jsonb> iterator;
  size_t path_len = 0;
};

class JsonEachCursor {
 public:
  explicit JsonEachCursor(bool is_tree) : is_tree_(is_tree) {}

  // Starts a walk over args[0] (optionally below the root path args[1]);
  // true when a row is available.
  Result<bool> filter(std::span<const ValueRef> args);
  Result<bool> next();
  // Columns: key, value, type, atom, id, parent, fullkey, path; the hidden
  // json and root columns read NULL.
  Result<Value> column(size_t n) const;
  int64_t rowid() const { return rowid_; }

 private:
  using Key = std::variant<std::monostate, std::string, int64_t>;
  struct Columns {
    std::optional<int64_t> parent;
    Jsonb value;
    std::string fullkey;
    std::string path;
    Key key;
  };
  void push_state(std::variant<ArrayIteratorState, ObjectIteratorState, Jsonb> it, size_t path_len);
  std::optional<int64_t> top_id() const;

  bool is_tree_;
  Columns columns_;
  Jsonb json_;
  InPlaceJsonPath path_;
  Key current_key_;
  Key root_key_;
  std::vector<TraversalState> stack_;
  int64_t rowid_ = 0;
};

class JsonVirtualTable {
 public:
  // Equality on the hidden json column (8) makes it argument 1, on root (9)
  // argument 2; without a usable json equality the plan costs the most. An
  // equality on either that is not usable refuses the plan
  // (ConstraintViolation).
  static std::expected<VirtualIndexInfo, quarn_ext::types::ResultCode> best_index(
      std::span<const VirtualConstraint> constraints);
  explicit JsonVirtualTable(bool is_tree) : is_tree_(is_tree) {}
  std::string_view name() const { return is_tree_ ? "json_tree" : "json_each"; }
  static std::string_view sql();
  std::unique_ptr<JsonEachCursor> open() const { return std::make_unique<JsonEachCursor>(is_tree_); }

 private:
  bool is_tree_;
};

}  // namespace quarn_core::json
