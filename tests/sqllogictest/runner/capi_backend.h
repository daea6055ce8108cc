#pragma once
// The engine as an embedding program sees it: every statement and query runs
// through the exported C functions (the shared library), one database file
// per test file. Values come over the C interface as they are; the runner
// converts them for the I, R and T columns with the engine's own
// conversions.
#include <memory>

#include "tests/sqllogictest/runner/backend.h"

namespace slt {

std::unique_ptr<Backend> make_capi_backend();

}  // namespace slt
