#pragma once
// Calls the implementation behind each VectorFunc with the argument values
// of a call; "vector" is the same function as "vector32".
#include <span>

#include "quarn_core/functions/func.h"
#include "quarn_core/result.h"
#include "quarn_core/value.h"

namespace quarn_core::functions {

Result<Value> exec_vector_func(VectorFunc f, std::span<const ValueRef> args);

}  // namespace quarn_core::functions
