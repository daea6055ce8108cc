/*
 * Maps errors from the handle layer, the engine and the exception in flight to Error, all through
 * from_handle_error.
 */
#include "quarn/src/error_convert.h"

#include "quarn_core/tolve_error.h"
#include "quarn_sdk_kit/src/handle_api/quarn_error.h"

namespace quarn {

using quarn_sdk_kit::handle_api::QuarnError;

Error from_handle_error(QuarnError e) {
  if (e.kind() == QuarnError::Kind::IoError) return Error::io_error(e.io_error().error_number(), e.io_error().context());
  // The shift relies on both enums keeping the same order: handle kind 0 becomes 3, Busy.
  const auto variant = static_cast<uint8_t>(e.kind()) + 3;
  return Error(static_cast<Error::Kind>(variant), e.text());
}

Error from_engine_error(quarn_core::TolveError e) { return from_handle_error(QuarnError::from(std::move(e))); }

Error current_exception_error() noexcept {
  QuarnError e = quarn_sdk_kit::handle_api::current_exception_error();
  // Building the Error may itself allocate, and an exception leaving this noexcept function would
  // terminate the program.
  try {
    return from_handle_error(std::move(e));
  } catch (...) {
    // Short enough to need no allocation.
    return Error::general("Out of memory");
  }
}

}  // namespace quarn
