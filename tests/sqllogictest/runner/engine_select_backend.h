#pragma once
// A back end for the time the engine compiles SELECT and INSERT but not yet
// the other statements that make data: INSERT statements and query records
// run through the engine, the other statements through the SQLite library,
// on the same file (in WAL mode). The engine opens the file read-only and
// again after the library changed it; before the engine writes, the library
// closes the file, and opens it again for its next statement.
#include <memory>

#include "tests/sqllogictest/runner/backend.h"

namespace slt {

std::unique_ptr<Backend> make_engine_select_backend();

}  // namespace slt
