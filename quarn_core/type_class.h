#pragma once
// The type class of a declared column type, kept in three bits of a column's
// flag word: the order is part of that encoding.
#include <cstdint>

namespace quarn_core::schema {

enum class Type : uint8_t { Null, Text, Numeric, Integer, Real, Blob };

// "Null", "Text", ...
const char* debug(Type t);

}  // namespace quarn_core::schema
