#pragma once
// The text form of a vector: a bracketed, comma-separated list of numbers.
#include <string>
#include <string_view>

#include "quarn_core/result.h"
#include "quarn_core/vector/vector_types.h"

namespace quarn_core::vector {

Result<Vector> vector_from_text(VectorType t, std::string_view text);
std::string vector_to_text(const Vector& v);

}  // namespace quarn_core::vector
