/*
 * Logs a failure, then keeps it if none is held; logging comes first because storing moves it.
 */
#include "quarn_core/statement/reset_error.h"

#include "quarn_core/log.h"

namespace quarn_core::statement {

void capture_reset_error(std::optional<TolveError>& first, TolveError error, std::string_view context) {
  QERROR("{}: {}", context, error.to_string());
  if (!first) first = std::move(error);
}

}  // namespace quarn_core::statement
