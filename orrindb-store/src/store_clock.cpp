/*
 * Both other now_ms overloads pass through the time_point one, so its clamp covers injected and
 * system clocks alike.
 */
#include "orrindb-store/src/store_clock.h"

namespace orrindb_store {

WallClock system_wall_clock() {
  return [] { return std::chrono::system_clock::now(); };
}

int64_t now_ms(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  // Five seconds before 1970 gives 0, not -5000.
  if (since < std::chrono::system_clock::duration::zero()) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

int64_t now_ms(const WallClock& clock) { return now_ms(clock()); }

int64_t now_ms() { return now_ms(std::chrono::system_clock::now()); }

}  // namespace orrindb_store
