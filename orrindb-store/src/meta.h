#pragma once
// The LIKE pattern that finds the keys beginning with a prefix. The engine's
// LIKE ignores the case of ASCII letters, so callers recheck each key
// bytewise.
#include <string>
#include <string_view>

namespace orrindb_store {

// Backslashes doubled first, then "%" and "_" behind a backslash, then "%"
// appended; for "LIKE ?1 ESCAPE '\'".
std::string like_prefix_pattern(std::string_view prefix);

}  // namespace orrindb_store
