#pragma once
// Helpers shared by the grain tests: hex in and out, the raw entries of a
// payload's root map (keys as stored, values as bytes) and a decoded grain's
// fields as one JSON object.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orrindb-core/deserialize.h"
#include "orrindb-core/grain_common.h"

namespace grain_test {

using orrindb_core::Json;
using Bytes = std::vector<uint8_t>;

// "01 a2 ff" or "01a2ff" to bytes.
Bytes unhex(std::string_view text);
// Bytes as lower-case hex, a blank between bytes.
std::string hex(std::span<const uint8_t> bytes);

// The entries of the root map of `blob`'s payload in stored order: the key
// exactly as stored and the bytes of its value.
std::vector<std::pair<std::string, Bytes>> raw_entries(std::span<const uint8_t> blob);
std::vector<std::string> raw_keys(std::span<const uint8_t> blob);
// The bytes of the value stored under `key`, or empty when there is none.
Bytes raw_value(std::span<const uint8_t> blob, std::string_view key);

// The decoded fields as a JSON object, keys ascending.
Json fields_json(const orrindb_core::DeserializedGrain& g);

}  // namespace grain_test
