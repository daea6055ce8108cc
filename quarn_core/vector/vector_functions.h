/*
 * Declares the entry points that take SQL argument values and give back a vector blob, a number,
 * text or NULL, with failures reported through the Result.
 */
#pragma once
// The SQL vector functions. Each checks its own argument count.
#include <span>

#include "quarn_core/result.h"
#include "quarn_core/value.h"

namespace quarn_core::vector {

using VectorArgs = std::span<const ValueRef>;

Result<Value> vector32(VectorArgs args);
Result<Value> vector32_sparse(VectorArgs args);
Result<Value> vector64(VectorArgs args);
Result<Value> vector8(VectorArgs args);
Result<Value> vector1bit(VectorArgs args);
Result<Value> vector_extract(VectorArgs args);
Result<Value> vector_distance_cos(VectorArgs args);
Result<Value> vector_distance_l2(VectorArgs args);
Result<Value> vector_distance_jaccard(VectorArgs args);
Result<Value> vector_distance_dot(VectorArgs args);
Result<Value> vector_concat(VectorArgs args);
// Takes the vector, a zero-based start and an exclusive end.
Result<Value> vector_slice(VectorArgs args);

}  // namespace quarn_core::vector
