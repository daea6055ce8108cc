#include "quarn_core/vector/vector_kernels.h"

#include <cmath>
#include <cstring>

namespace quarn_core::vector {

namespace {

typedef float v8f __attribute__((vector_size(32)));
typedef double v4d __attribute__((vector_size(32)));

[[gnu::always_inline]] inline v8f load8(const uint8_t* p) {
  v8f v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
[[gnu::always_inline]] inline float load1(const uint8_t* p) {
  float v;
  std::memcpy(&v, p, 4);
  return v;
}
[[gnu::always_inline]] inline v4d load4d(const uint8_t* p) {
  v4d v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
[[gnu::always_inline]] inline double load1d(const uint8_t* p) {
  double v;
  std::memcpy(&v, p, 8);
  return v;
}

// Inlined into each clone: passing 32-byte vectors to an out-of-line
// function would differ in ABI between the AVX2 and the default clone.
template <class V, int N>
[[gnu::always_inline]] inline double hsum(V v) {
  double s = 0;
  for (int i = 0; i < N; ++i) s += v[i];
  return s;
}

}  // namespace

// Two independent 8-lane accumulators per sum hide the add latency; the
// clones let one binary use AVX2 where the processor has it.
__attribute__((target_clones("avx2", "default")))
DotNorms kernel_dot_norms_f32(const uint8_t* a, const uint8_t* b, size_t n) {
  v8f ab0 = {}, ab1 = {}, aa0 = {}, aa1 = {}, bb0 = {}, bb1 = {};
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    v8f x0 = load8(a + 4 * i), y0 = load8(b + 4 * i);
    v8f x1 = load8(a + 4 * i + 32), y1 = load8(b + 4 * i + 32);
    ab0 += x0 * y0;
    aa0 += x0 * x0;
    bb0 += y0 * y0;
    ab1 += x1 * y1;
    aa1 += x1 * x1;
    bb1 += y1 * y1;
  }
  DotNorms s{hsum<v8f, 8>(ab0 + ab1), hsum<v8f, 8>(aa0 + aa1), hsum<v8f, 8>(bb0 + bb1)};
  for (; i < n; ++i) {
    double x = load1(a + 4 * i), y = load1(b + 4 * i);
    s.ab += x * y;
    s.aa += x * x;
    s.bb += y * y;
  }
  return s;
}

__attribute__((target_clones("avx2", "default")))
double kernel_dot_f32(const uint8_t* a, const uint8_t* b, size_t n) {
  v8f s0 = {}, s1 = {};
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    s0 += load8(a + 4 * i) * load8(b + 4 * i);
    s1 += load8(a + 4 * i + 32) * load8(b + 4 * i + 32);
  }
  double s = hsum<v8f, 8>(s0 + s1);
  for (; i < n; ++i) s += static_cast<double>(load1(a + 4 * i)) * load1(b + 4 * i);
  return s;
}

__attribute__((target_clones("avx2", "default")))
double kernel_l2_f32(const uint8_t* a, const uint8_t* b, size_t n) {
  v8f s0 = {}, s1 = {};
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    v8f d0 = load8(a + 4 * i) - load8(b + 4 * i);
    v8f d1 = load8(a + 4 * i + 32) - load8(b + 4 * i + 32);
    s0 += d0 * d0;
    s1 += d1 * d1;
  }
  double s = hsum<v8f, 8>(s0 + s1);
  for (; i < n; ++i) {
    double d = static_cast<double>(load1(a + 4 * i)) - load1(b + 4 * i);
    s += d * d;
  }
  return std::sqrt(s);
}

__attribute__((target_clones("avx2", "default")))
DotNorms kernel_dot_norms_f64(const uint8_t* a, const uint8_t* b, size_t n) {
  v4d ab = {}, aa = {}, bb = {};
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    v4d x = load4d(a + 8 * i), y = load4d(b + 8 * i);
    ab += x * y;
    aa += x * x;
    bb += y * y;
  }
  DotNorms s{hsum<v4d, 4>(ab), hsum<v4d, 4>(aa), hsum<v4d, 4>(bb)};
  for (; i < n; ++i) {
    double x = load1d(a + 8 * i), y = load1d(b + 8 * i);
    s.ab += x * y;
    s.aa += x * x;
    s.bb += y * y;
  }
  return s;
}

__attribute__((target_clones("avx2", "default")))
double kernel_dot_f64(const uint8_t* a, const uint8_t* b, size_t n) {
  v4d s4 = {};
  size_t i = 0;
  for (; i + 4 <= n; i += 4) s4 += load4d(a + 8 * i) * load4d(b + 8 * i);
  double s = hsum<v4d, 4>(s4);
  for (; i < n; ++i) s += load1d(a + 8 * i) * load1d(b + 8 * i);
  return s;
}

__attribute__((target_clones("avx2", "default")))
double kernel_l2_f64(const uint8_t* a, const uint8_t* b, size_t n) {
  v4d s4 = {};
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    v4d d = load4d(a + 8 * i) - load4d(b + 8 * i);
    s4 += d * d;
  }
  double s = hsum<v4d, 4>(s4);
  for (; i < n; ++i) {
    double d = load1d(a + 8 * i) - load1d(b + 8 * i);
    s += d * d;
  }
  return std::sqrt(s);
}

double cosine_from(DotNorms s) {
  if (s.aa == 0 && s.bb == 0) return 0.0;
  if (s.ab == 0) return 1.0;
  double r = 1.0 - s.ab / std::sqrt(s.aa * s.bb);
  return r < 0 ? 0.0 : r;
}

}  // namespace quarn_core::vector
