#pragma once
// Conversion between the five encodings, slicing and concatenation.
#include <cstdint>

#include "quarn_core/result.h"
#include "quarn_core/vector/vector_types.h"

namespace quarn_core::vector {

// Never fails for vectors whose sparse indices are in range.
Result<Vector> vector_convert(Vector v, VectorType target);
// The half-open dimension range [start, end).
Result<Vector> vector_slice(const Vector& v, uint64_t start, uint64_t end);
Result<Vector> vector_concat(const Vector& a, const Vector& b);

}  // namespace quarn_core::vector
