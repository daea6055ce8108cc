#pragma once
// The back ends by name.
#include <memory>
#include <string>

#include "tests/sqllogictest/runner/backend.h"

namespace slt {

// "sqlite", "engine" (through the exported C functions) or
// "engine-internal" (through the engine's own statement entry, with its
// query timeout); null with `error` set for any other name.
std::unique_ptr<Backend> make_backend(const std::string& name, std::string& error);

}  // namespace slt
