#pragma once
// The engine alone: every statement and query of a test file runs through
// the engine's statement entry on its own file.
#include <memory>

#include "tests/sqllogictest/runner/backend.h"

namespace slt {

std::unique_ptr<Backend> make_engine_backend();

}  // namespace slt
