/*
 * Maps a name, matched exactly, to a newly made back end that still has to be opened.
 */
#include "tests/sqllogictest/runner/backends.h"

#include "tests/sqllogictest/runner/capi_backend.h"
#include "tests/sqllogictest/runner/engine_backend.h"
#include "tests/sqllogictest/runner/sqlite_backend.h"

namespace slt {

std::unique_ptr<Backend> make_backend(const std::string& name, std::string& error) {
  if (name == "sqlite") return make_sqlite_backend();
  if (name == "engine") return make_capi_backend();
  if (name == "engine-internal") return make_engine_backend();
  // Written for an unknown name alone; a match leaves `error` untouched.
  error = "unknown back end " + name + " (sqlite, engine, engine-internal)";
  return nullptr;
}

}  // namespace slt
