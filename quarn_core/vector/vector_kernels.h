#pragma once
// Distance kernels over dense float arrays given as raw little-endian bytes
// (no alignment needed). The float32 kernels run on SIMD registers, picked
// by processor capability at load time.
#include <cstddef>
#include <cstdint>

namespace quarn_core::vector {

struct DotNorms {
  double ab, aa, bb;
};

// Sums of a.b, a.a and b.b over n float32 elements.
DotNorms kernel_dot_norms_f32(const uint8_t* a, const uint8_t* b, size_t n);
double kernel_dot_f32(const uint8_t* a, const uint8_t* b, size_t n);
double kernel_l2_f32(const uint8_t* a, const uint8_t* b, size_t n);
DotNorms kernel_dot_norms_f64(const uint8_t* a, const uint8_t* b, size_t n);
double kernel_dot_f64(const uint8_t* a, const uint8_t* b, size_t n);
double kernel_l2_f64(const uint8_t* a, const uint8_t* b, size_t n);

// 0 when both are all zero, 1 when the dot product is 0, otherwise
// 1 - a.b / (|a| |b|), never below 0.
double cosine_from(DotNorms s);

}  // namespace quarn_core::vector
