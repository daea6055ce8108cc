#pragma once
// A statement reset goes on after a failure: every failure is logged with
// what the reset was doing, and the first one is what the reset reports.
#include <optional>
#include <string_view>

#include "quarn_core/tolve_error.h"

namespace quarn_core::statement {

void capture_reset_error(std::optional<TolveError>& first, TolveError error, std::string_view context);

}  // namespace quarn_core::statement
