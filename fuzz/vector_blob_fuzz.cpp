// Hostile vector blobs and texts: reading, printing, converting, slicing,
// concatenating, measuring and writing back must never crash, and a vector
// written back must read as the same encoding and dims.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quarn_core/time/time_value.h"
#include "quarn_core/vector/vector_distance.h"
#include "quarn_core/vector/vector_operations.h"
#include "quarn_core/vector/vector_text.h"
#include "quarn_core/vector/vector_types.h"

using namespace quarn_core;
using namespace quarn_core::vector;

namespace {

// Takes any vector that the entry point managed to read, from a blob or from text. Passing v as
// both operands means the two sides always agree in type and dims. Results are dropped, so only
// the round trip at the end can abort.
void exercise(const Vector& v) {
  if (v.dims <= (1u << 20)) (void)vector_to_text(v);
  (void)vector_distance_cos(v, v);
  (void)vector_distance_l2(v, v);
  (void)vector_distance_dot(v, v);
  (void)vector_distance_jaccard(v, v);
  (void)vector_slice(v, 0, v.dims < 3 ? v.dims : 3);
  (void)vector_concat(v, v);
  for (VectorType t : {VectorType::Float32Dense, VectorType::Float64Dense, VectorType::Float32Sparse,
                       VectorType::Float1Bit, VectorType::Float8}) {
    // v.dims does not change in the loop, so a vector above 1,048,576 dims leaves on the first
    // pass and no conversion is tried.
    if (v.dims > (1u << 20)) break;
    auto c = vector_convert(v, t);
    if (!c) continue;
    // Read before the move below, after which *c must not be relied on.
    const uint64_t dims = c->dims;
    auto blob = vector_serialize(std::move(*c));
    if (!blob || dims == 0) continue;
    auto back = Vector::from_vec(blob->as_blob());
    // Compares encoding and dims only; element values may differ without an abort.
    if (!back || back->vector_type != t || back->dims != dims) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  Value blob = Value::blob(bytes);
  if (auto v = parse_vector(blob.as_ref(), std::nullopt)) exercise(*v);
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The same bytes are now read as text, once per encoding, so one input can reach exercise up to
  // six times.
  for (VectorType t : {VectorType::Float32Dense, VectorType::Float64Dense, VectorType::Float32Sparse,
                       VectorType::Float1Bit, VectorType::Float8})
    if (auto v = vector_from_text(t, text)) exercise(*v);
  if (auto t = quarn_core::time::Time::try_from(bytes)) {
    (void)t->fmt_iso(0);
    (void)t->trunc_duration(3600, 0);
    (void)quarn_core::time::Time::into_blob(*t);
  }
  return 0;
}
