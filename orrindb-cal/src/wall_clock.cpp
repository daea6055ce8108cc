/*
 * Truncates the system clock's offset to whole seconds, clamping negatives so the unsigned cast
 * cannot wrap to huge values.
 */
#include "orrindb-cal/src/wall_clock.h"

#include <chrono>

namespace orrindb_cal {

uint64_t wall_clock_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

}  // namespace orrindb_cal
