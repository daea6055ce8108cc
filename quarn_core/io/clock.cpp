/*
 * Reads the two system clocks and converts each reading to the instant types that the I/O back
 * ends use.
 */
#include "quarn_core/io/clock.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace quarn_core::io {

MonotonicInstant system_monotonic_now() {
  using namespace std::chrono;
  static const steady_clock::time_point epoch = steady_clock::now();
  auto now = steady_clock::now();
  // The difference is cast to unsigned, so a negative one would turn into a huge instant; such a
  // reading gives zero instead.
  if (now < epoch) return {};
  auto ns = duration_cast<nanoseconds>(now - epoch).count();
  return MonotonicInstant{static_cast<unsigned __int128>(ns)};
}

WallClockInstant system_wall_clock_now() {
  using namespace std::chrono;
  auto since = system_clock::now().time_since_epoch();
  // A clock set before 1970 reads as the epoch rather than failing its callers.
  if (since.count() < 0) return WallClockInstant{0, 0};
  auto us = duration_cast<microseconds>(since).count();
  return WallClockInstant{static_cast<uint64_t>(us / 1000000), static_cast<uint32_t>(us % 1000000)};
}

}  // namespace quarn_core::io
