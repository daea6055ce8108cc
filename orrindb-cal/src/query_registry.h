#pragma once
// The saved-query registry's name rule, shared by the registry and by the
// parser's DEFINE QUERY. (The registry itself grows around this class.)
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orrindb-cal/src/ast.h"

namespace orrindb_cal {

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
  // True when the name may name a saved query: no white space at either end,
  // no two spaces in a row, and either a letter followed by at most 63
  // letters, digits, spaces, underscores or hyphens, or agent/<id>/<suffix>
  // (id: 2 to 64 of a-z, 0-9 and '-', not starting or ending with '-';
  // suffix: 1 to 16 of a-z and '_').
  static bool is_valid_name(std::string_view name);
};

}  // namespace orrindb_cal
