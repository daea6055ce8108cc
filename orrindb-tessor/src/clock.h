#pragma once
// The analysis engine's clock: the wall clock, or the instant pinned by the
// environment variable TESSOR_NOW_MS so that a pass can be replayed at a
// chosen time.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace orrindb_tessor {

// Epoch milliseconds. A TESSOR_NOW_MS that is set but is no signed 64-bit
// decimal (after trimming white space; an optional sign, then digits only)
// abandons the calling operation with the plain text
// "TESSOR_NOW_MS is set but not epoch milliseconds: "<value>"", which
// carries no engine error code. Unset, or not valid UTF-8: the wall clock.
std::expected<int64_t, std::string> now_ms();

// The pinned instant of a TESSOR_NOW_MS value, by the same rule; nothing
// when the value is refused.
std::optional<int64_t> parse_now_ms(std::string_view value);

// The wall clock in epoch milliseconds; 0 for a clock set before 1970.
int64_t wall_clock_ms();

}  // namespace orrindb_tessor
