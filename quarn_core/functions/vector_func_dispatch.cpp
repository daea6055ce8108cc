/*
 * Routes a resolved vector function to its implementation in the vector namespace, passing the
 * argument span on unchanged and returning whatever value or error comes back.
 */
#include "quarn_core/functions/vector_func_dispatch.h"

#include "quarn_core/vector/vector_functions.h"

namespace quarn_core::functions {

Result<Value> exec_vector_func(VectorFunc f, std::span<const ValueRef> args) {
  namespace v = quarn_core::vector;
  // There is no default label, so a compiler that warns about unhandled enumerators can point at a
  // VectorFunc without a case; at run time such a value leaves the switch and ends in the internal
  // error below.
  switch (f) {
    case VectorFunc::Vector:
    case VectorFunc::Vector32: return v::vector32(args);
    case VectorFunc::Vector32Sparse: return v::vector32_sparse(args);
    case VectorFunc::Vector64: return v::vector64(args);
    case VectorFunc::Vector8: return v::vector8(args);
    case VectorFunc::Vector1Bit: return v::vector1bit(args);
    case VectorFunc::VectorExtract: return v::vector_extract(args);
    case VectorFunc::VectorDistanceCos: return v::vector_distance_cos(args);
    case VectorFunc::VectorDistanceL2: return v::vector_distance_l2(args);
    case VectorFunc::VectorDistanceJaccard: return v::vector_distance_jaccard(args);
    case VectorFunc::VectorDistanceDot: return v::vector_distance_dot(args);
    case VectorFunc::VectorConcat: return v::vector_concat(args);
    case VectorFunc::VectorSlice: return v::vector_slice(args);
  }
  return Err(TolveError::internal("unknown vector function"));
}

}  // namespace quarn_core::functions
