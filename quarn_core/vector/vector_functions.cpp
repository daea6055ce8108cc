/*
 * Adapts SQL values to the vector code: each entry point checks its argument count, reads its
 * arguments into Vector objects, runs one operation and turns the outcome into an SQL value. The
 * constructors share construct and the distances share distance, while extract, concat and slice
 * have their own bodies. Failures along the way are passed up by QTRY as the error of the Result.
 */
#include "quarn_core/vector/vector_functions.h"

#include <cmath>

#include "quarn_core/vector/vector_distance.h"
#include "quarn_core/vector/vector_operations.h"
#include "quarn_core/vector/vector_text.h"
#include "quarn_core/vector/vector_types.h"

namespace quarn_core::vector {

namespace {

TolveError conversion(std::string m) { return TolveError(TolveError::Kind::ConversionError, std::move(m)); }

Result<Value> construct(VectorArgs args, VectorType t, const char* count_message) {
  if (args.size() != 1) return Err(conversion(count_message));
  Vector v = QTRY(parse_vector(args[0], t));
  // Makes sure the stored encoding is t; vector_convert returns v unchanged if parsing already
  // gave that encoding.
  Vector c = QTRY(vector_convert(std::move(v), t));
  return vector_serialize(std::move(c));
}

using Distance = Result<double> (*)(const Vector&, const Vector&);

Result<Value> distance(VectorArgs args, Distance f, const char* count_message) {
  if (args.size() != 2) return Err(conversion(count_message));
  // No encoding is imposed on either side, so two different ones can get this far and are refused
  // by check_same inside f.
  Vector a = QTRY(parse_vector(args[0], std::nullopt));
  Vector b = QTRY(parse_vector(args[1], std::nullopt));
  double d = QTRY(f(a, b));
  // NaN is the distance code's mark for undefined, for example the Jaccard distance of two zero
  // vectors.
  if (std::isnan(d)) return Value::null();
  return Value::real(d);
}

}  // namespace

Result<Value> vector32(VectorArgs args) {
  return construct(args, VectorType::Float32Dense, "vector32 requires exactly one argument");
}
Result<Value> vector32_sparse(VectorArgs args) {
  return construct(args, VectorType::Float32Sparse, "vector32_sparse requires exactly one argument");
}
Result<Value> vector64(VectorArgs args) {
  return construct(args, VectorType::Float64Dense, "vector64 requires exactly one argument");
}
Result<Value> vector8(VectorArgs args) {
  return construct(args, VectorType::Float8, "vector8 requires exactly one argument");
}
Result<Value> vector1bit(VectorArgs args) {
  return construct(args, VectorType::Float1Bit, "vector1bit requires exactly one argument");
}

Result<Value> vector_extract(VectorArgs args) {
  if (args.size() != 1) return Err(conversion("vector_extract requires exactly one argument"));
  if (!args[0].is_blob()) return Err(conversion("Expected blob value"));
  std::span<const uint8_t> b = args[0].as_blob();
  // An empty blob is answered here, before vector_type has to find a layout in it.
  if (b.empty()) return Value::static_text("[]");
  BlobLayout l = QTRY(vector_type(b));
  // first() requires that data_len does not exceed the blob's size.
  Vector v = QTRY(Vector::from_data_with_dims(l.type, std::nullopt, b.first(l.data_len), l.dims));
  // Every dimension prints at least one digit and a comma.
  if (v.dims > kMaxVectorOutputBytes / 2) return Err(TolveError(TolveError::Kind::TooBig));
  return Value::text(vector_to_text(v));
}

Result<Value> vector_distance_cos(VectorArgs args) {
  // The name is overloaded; conversion to the Distance pointer type selects the version taking two
  // Vectors, not this function.
  return distance(args, &vector::vector_distance_cos, "vector_distance_cos requires exactly two arguments");
}
Result<Value> vector_distance_l2(VectorArgs args) {
  return distance(args, &vector::vector_distance_l2, "distance_l2 requires exactly two arguments");
}
Result<Value> vector_distance_jaccard(VectorArgs args) {
  return distance(args, &vector::vector_distance_jaccard, "distance_jaccard requires exactly two arguments");
}
Result<Value> vector_distance_dot(VectorArgs args) {
  return distance(args, &vector::vector_distance_dot, "distance_dot requires exactly two arguments");
}

Result<Value> vector_concat(VectorArgs args) {
  if (args.size() != 2) return Err(TolveError::invalid_argument("concat requires exactly two arguments"));
  Vector a = QTRY(parse_vector(args[0], std::nullopt));
  Vector b = QTRY(parse_vector(args[1], std::nullopt));
  Vector c = QTRY(vector::vector_concat(a, b));
  return vector_serialize(std::move(c));
}

Result<Value> vector_slice(VectorArgs args) {
  if (args.size() != 3) return Err(TolveError::invalid_argument("vector_slice requires exactly three arguments"));
  Vector v = QTRY(parse_vector(args[0], std::nullopt));
  if (!args[1].is_integer()) return Err(TolveError::invalid_argument("start index must be an integer"));
  if (!args[2].is_integer()) return Err(TolveError::invalid_argument("end_index must be an integer"));
  int64_t start = args[1].as_integer(), end = args[2].as_integer();
  // Checked before the casts below, where -1 would turn into 18446744073709551615. The upper bound
  // is compared with dims in the called vector_slice.
  if (start < 0 || end < 0)
    return Err(TolveError::invalid_argument("start index and end_index must be non-negative"));
  // end is exclusive: 1 and 3 on a vector of four elements keep the second and third.
  Vector s = QTRY(vector::vector_slice(v, static_cast<uint64_t>(start), static_cast<uint64_t>(end)));
  return vector_serialize(std::move(s));
}

}  // namespace quarn_core::vector
