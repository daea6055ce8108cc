#pragma once
#include <cstdint>

namespace quarn_core::json {

// How a SQL value becomes JSONB: parsed as JSON text, or taken as a string.
enum class JsonConvMode : uint8_t { Strict = 0, Lenient = 1, AsString = 2 };

// What SQL value a JSONB result becomes.
enum class JsonOutputKind : uint8_t { SqlValue = 0, Binary = 1, JsonText = 2 };

}  // namespace quarn_core::json
