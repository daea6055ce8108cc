#pragma once
// Distances between two vectors of the same encoding and dims. NaN means
// undefined (the SQL functions return NULL for it).
#include "quarn_core/result.h"
#include "quarn_core/vector/vector_types.h"

namespace quarn_core::vector {

Result<double> vector_distance_l2(const Vector& a, const Vector& b);
Result<double> vector_distance_cos(const Vector& a, const Vector& b);
// The negated dot product.
Result<double> vector_distance_dot(const Vector& a, const Vector& b);
// Weighted Jaccard distance.
Result<double> vector_distance_jaccard(const Vector& a, const Vector& b);

}  // namespace quarn_core::vector
