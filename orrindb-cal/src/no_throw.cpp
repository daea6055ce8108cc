/*
 * Turns the exception being handled into an error value by rethrowing it in a nested try to read
 * its text.
 */
#include "orrindb-cal/src/no_throw.h"

#include <exception>
#include <new>
#include <string>

namespace orrindb_cal {

orrindb_core::OrrinDbError current_exception_error(std::string_view operation) noexcept {
  try {
    std::string what;
    try {
      // Without an exception in flight, a bare throw calls std::terminate.
      throw;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
    return orrindb_core::OrrinDbError::internal(std::string(operation) + ": " + what);
  } catch (...) {
    // Short enough to need no allocation.
    return orrindb_core::OrrinDbError::internal("out of memory");
  }
}

}  // namespace orrindb_cal
