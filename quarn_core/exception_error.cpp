/*
 * Rethrows the exception being handled to sort it by type; the outer handler covers an exception
 * thrown while the message text is being built.
 */
#include "quarn_core/exception_error.h"

#include <exception>
#include <new>
#include <string>

namespace quarn_core {

TolveError current_exception_error() noexcept {
  try {
    try {
      throw;
    } catch (const std::bad_alloc&) {
      return TolveError(TolveError::Kind::OutOfMemory);
    } catch (const std::exception& e) {
      return TolveError::internal(std::string("unexpected exception: ") + e.what());
    } catch (...) {
      return TolveError::internal("unexpected exception");
    }
  } catch (...) {
    return TolveError(TolveError::Kind::OutOfMemory);
  }
}

}  // namespace quarn_core
