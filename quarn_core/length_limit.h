#pragma once
// The longest text or blob the engine builds. Every function and operator
// that constructs a value (concatenation, replace, hex, quote, printf,
// group_concat, the JSON functions, zeroblob, ...) refuses a longer one with
// "string or blob too big", sqlite3's answer at its default length limit, so
// that one short statement cannot ask for gigabytes. Builders whose output
// can be many times their input check before they build; the rest are
// checked once their value exists.
#include <cstdint>

#include "quarn_core/result.h"
#include "quarn_core/value.h"

namespace quarn_core {

inline constexpr uint64_t kMaxValueLength = 1'000'000'000;

// TooBig when a value of `bytes` bytes would pass the limit.
Result<void> check_length(uint64_t bytes);
// TooBig when the sum of two lengths would pass the limit.
Result<void> check_length(uint64_t a, uint64_t b);
// `v` itself, or TooBig when it is a text or blob longer than the limit.
Result<Value> check_value_length(Value v);

}  // namespace quarn_core
