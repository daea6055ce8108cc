#pragma once
// Vectors (embeddings) held in SQL values: the five element encodings, the
// in-memory vector that owns or borrows its data part, and the vector blob.
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "quarn_core/length_limit.h"
#include "quarn_core/result.h"
#include "quarn_core/value.h"

namespace quarn_core::vector {

static_assert(std::endian::native == std::endian::little, "vector blobs are read in place as little-endian");

// The engine's limit for the texts and blobs that functions construct.
inline constexpr uint64_t kMaxVectorOutputBytes = kMaxValueLength;

enum class VectorType : uint8_t { Float32Dense, Float64Dense, Float32Sparse, Float1Bit, Float8 };

// A read-only array of T over bytes that need not be aligned for T.
template <class T>
class UnalignedSlice {
 public:
  UnalignedSlice() = default;
  UnalignedSlice(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  T operator[](size_t i) const {
    T v;
    std::memcpy(&v, p_ + i * sizeof(T), sizeof(T));
    return v;
  }
  const uint8_t* bytes() const { return p_; }

 private:
  const uint8_t* p_ = nullptr;
  size_t n_ = 0;
};

using F32Slice = UnalignedSlice<float>;
using F64Slice = UnalignedSlice<double>;
using U32Slice = UnalignedSlice<uint32_t>;

// Entry k of values belongs to index idx[k].
struct VectorSparse {
  U32Slice idx;
  F32Slice values;
};

struct F8Data {
  std::span<const uint8_t> q;  // dims quantised bytes
  float scale;
  float bias;
};

struct Vector {
  VectorType vector_type = VectorType::Float32Dense;
  uint64_t dims = 0;
  std::optional<std::vector<uint8_t>> owned;
  std::optional<std::span<const uint8_t>> refer;

  // Validates the data part for the type (dense and sparse dims come from
  // the data) and takes ownership of `owned`.
  static Result<Vector> from_data_with_dims(VectorType t, std::optional<std::vector<uint8_t>> owned,
                                            std::optional<std::span<const uint8_t>> refer, uint64_t dims);
  // Decodes an owned blob of any encoding.
  static Result<Vector> from_vec(std::vector<uint8_t> blob);
  static Vector from_f32_sparse(uint64_t dims, const std::vector<float>& values, const std::vector<uint32_t>& idx);
  static Vector from_f8(uint64_t dims, std::vector<uint8_t> q, float scale, float bias);
  static Vector from_f32(const std::vector<float>& values);
  static Vector from_f64(const std::vector<double>& values);

  // The data part (never the blob's trailer).
  std::span<const uint8_t> bin_data() const { return owned ? std::span<const uint8_t>(*owned) : *refer; }
  F32Slice as_f32_slice() const { return {bin_data().data(), static_cast<size_t>(dims)}; }
  F64Slice as_f64_slice() const { return {bin_data().data(), static_cast<size_t>(dims)}; }
  VectorSparse as_f32_sparse() const;
  F8Data as_f8_data() const;
};

struct BlobLayout {
  VectorType type;
  size_t data_len;
  uint64_t dims;  // meaningful for Float1Bit and Float8 only
};

// Classifies a vector blob by its trailer.
Result<BlobLayout> vector_type(std::span<const uint8_t> blob);
// A text (bracketed list) becomes the hinted encoding, Float32Dense without
// a hint; a blob keeps its own encoding and is borrowed, not copied.
Result<Vector> parse_vector(const ValueRef& v, std::optional<VectorType> hint);
// The vector blob. Fails when a sparse vector's dims do not fit the
// blob's 32-bit field.
Result<Value> vector_serialize(Vector v);

// Bytes of a data part: ceil(dims / 8) and round_up(dims, 4) + 8.
inline uint64_t f1bit_data_len(uint64_t dims) { return dims / 8 + (dims % 8 != 0); }

}  // namespace quarn_core::vector
