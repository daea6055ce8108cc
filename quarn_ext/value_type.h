#pragma once
// The kind of a value. Extensions read and write these numbers across the C
// boundary, so they never change; the engine uses the same enumeration.
#include <cstdint>

namespace quarn_ext::types {

enum class ValueType : int32_t { Null = 0, Integer = 1, Float = 2, Text = 3, Blob = 4, Error = 5 };

}  // namespace quarn_ext::types
