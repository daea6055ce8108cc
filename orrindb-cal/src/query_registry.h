#pragma once
// The saved-query registry's name rule, shared by the registry and by the
// parser's DEFINE QUERY. (The registry itself grows around this class.)
#include <string_view>

namespace orrindb_cal {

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
