#pragma once
// The times saved queries and templates carry: whole seconds since the Unix
// epoch from the system clock.
#include <cstdint>

namespace orrindb_cal {

// 0 when the clock reads earlier than the epoch.
uint64_t wall_clock_seconds();

}  // namespace orrindb_cal
