#pragma once
// A back end for the time the engine compiles SELECT but not yet the
// statements that make data: statement records run through the SQLite
// library, query records through the engine, on the same file. The engine
// opens the file read-only and again after statements changed it.
#include <memory>

#include "tests/sqllogictest/runner/backend.h"

namespace slt {

std::unique_ptr<Backend> make_engine_select_backend();

}  // namespace slt
