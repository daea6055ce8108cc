#pragma once
// Time as the I/O back ends supply it.
#include <compare>
#include <cstdint>

namespace quarn_core::io {

// Nanoseconds since a process-wide epoch (the first monotonic reading).
struct MonotonicInstant {
  unsigned __int128 nanos = 0;
  friend auto operator<=>(const MonotonicInstant&, const MonotonicInstant&) = default;
};

// Seconds since 1970-01-01 00:00:00 UTC and the microseconds within it.
struct WallClockInstant {
  uint64_t secs = 0;
  uint32_t micros = 0;
  friend auto operator<=>(const WallClockInstant&, const WallClockInstant&) = default;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonotonicInstant current_time_monotonic() const = 0;
  virtual WallClockInstant current_time_wall_clock() const = 0;
};

// The system clocks used by the built-in back ends.
MonotonicInstant system_monotonic_now();
WallClockInstant system_wall_clock_now();

}  // namespace quarn_core::io
