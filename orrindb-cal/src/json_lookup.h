#pragma once
// The reads that grain building makes of a caller's JSON object of fields.
// A value of the wrong kind reads as absent, never as an error; only the
// required string read refuses, with "<type> requires non-empty '<key>'".
// Keys are compared byte for byte; texts are returned exactly as given.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orrindb-core/grain_common.h"
#include "orrindb-core/orrindb_error.h"

namespace orrindb_cal {

using orrindb_core::Json;

// The value under `key` when `fields` is an object holding it, else null.
const Json* find_field(const Json& fields, std::string_view key);

// A JSON string's text; absent for any other kind, null included. The empty
// text counts as present.
std::optional<std::string> string_field(const Json& fields, std::string_view key);
// Any JSON number as a double: unsigned and negative integers converted.
std::optional<double> number_field(const Json& fields, std::string_view key);
// A JSON integer that fits a signed 64-bit integer; a fraction, an integer
// above that range and every other kind are absent.
std::optional<int64_t> integer_field(const Json& fields, std::string_view key);
// The string read, accepted only when not blank (Unicode White_Space); the
// text comes back untrimmed.
orrindb_core::Result<std::string> required_string_field(const Json& fields, std::string_view key,
                                                        std::string_view type_name);

// The string elements of an array, in order, others passed over; empty for
// a value that is no array.
std::vector<std::string> string_list(const Json& value);
std::vector<std::string> string_list_field(const Json& fields, std::string_view key);

// A JSON integer of 0 or more as a count made of its low 32 bits (2^32 + 1
// gives 1); absent for anything else.
std::optional<uint32_t> low_u32(const Json& value);

inline std::unexpected<orrindb_core::OrrinDbError> refuse(std::string text) {
  return orrindb_core::Err(orrindb_core::OrrinDbError::validation(std::move(text)));
}

}  // namespace orrindb_cal
