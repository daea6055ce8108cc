#pragma once
// The runner's back end over the SQLite library, the reference the corpus
// was recorded with.
#include <memory>
#include <string_view>
#include <vector>

#include "tests/sqllogictest/runner/backend.h"

namespace slt {

std::unique_ptr<Backend> make_sqlite_backend();

// Splits a script into whole statements as the SQLite library sees them
// (each ending at a semicolon outside strings, comments and triggers),
// leading white space dropped; views into `text`.
std::vector<std::string_view> split_sql_script(std::string_view text);

}  // namespace slt
