#pragma once
// The saved-query registry: the eighteen built-in queries every registry
// starts with and the queries users define, held by name (byte for byte,
// letter case counts).
//
// Rules, each checked by register_full in this order: the name rule; a body
// of at most 8,192 bytes; at most 10 parameters; built-ins are never
// replaced (nor removed); at most 100 entries, built-ins included, also
// when an existing user query is replaced. Refusals are plain texts without
// a CAL code and leave the registry as it was.
//
// A plain value without a lock: its owner (the store facade) serialises
// every call. get hands out an entry borrowed from the registry.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orrindb-cal/src/ast.h"

namespace orrindb_cal {

inline constexpr size_t kMaxQueryBodyBytes = 8192;
inline constexpr size_t kMaxQueryParams = 10;
inline constexpr size_t kMaxSavedQueries = 100;

// One saved query. Times are whole seconds since the Unix epoch.
struct QueryEntry {
  std::string body;
  std::string description;  // empty when none was given
  std::vector<QueryParam> params;
  std::optional<uint64_t> last_run_at;
  std::optional<uint64_t> updated_at;
  bool builtin = false;
  friend bool operator==(const QueryEntry&, const QueryEntry&) = default;
};

// One row of a saved-query listing.
struct QueryListEntry {
  std::string name;
  std::string description;
  uint64_t param_count = 0;
  uint64_t body_size = 0;  // bytes
  bool builtin = false;
  std::optional<uint64_t> last_run_at;
  std::optional<uint64_t> updated_at;
  friend bool operator==(const QueryListEntry&, const QueryListEntry&) = default;
};

class QueryRegistry {
 public:
  // Exactly the eighteen built-in queries.
  QueryRegistry();

  // True when the name may name a saved query: no white space at either end,
  // no two spaces in a row, and either a letter followed by at most 63
  // letters, digits, spaces, underscores or hyphens, or agent/<id>/<suffix>
  // (id: 2 to 64 of a-z, 0-9 and '-', not starting or ending with '-';
  // suffix: 1 to 16 of a-z and '_').
  static bool is_valid_name(std::string_view name);

  // Registers or replaces a user query. The last-run time is stored as
  // given; an absent updated time becomes the current time. Returns the
  // refusal text, or nothing on success.
  std::optional<std::string> register_full(std::string_view name, std::string_view body,
                                           std::string_view description, std::span<const QueryParam> params,
                                           std::optional<uint64_t> last_run_at, std::optional<uint64_t> updated_at);
  // Removes a user query; the refusal text for a built-in or an unknown name.
  std::optional<std::string> remove(std::string_view name);

  const QueryEntry* get(std::string_view name) const;

  // Newest update first; the built-ins, which have none, after every user
  // query. Equal times come in name order.
  std::vector<QueryListEntry> list() const;

 private:
  std::unordered_map<std::string, QueryEntry> queries_;
};

}  // namespace orrindb_cal
