#pragma once
// The store's wall clock. It is a function so that tests can set the time
// (backwards, before 1970) and see what the hybrid logical clock makes of it.
#include <chrono>
#include <cstdint>
#include <functional>

namespace orrindb_store {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// The system clock.
WallClock system_wall_clock();

// Milliseconds since the Unix epoch, truncated; 0 for a time before it.
int64_t now_ms(std::chrono::system_clock::time_point t);
int64_t now_ms(const WallClock& clock);
// The system clock's reading.
int64_t now_ms();

}  // namespace orrindb_store
