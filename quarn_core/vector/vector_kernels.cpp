#include "quarn_core/vector/vector_kernels.h"

#include <cmath>
#include <cstring>

namespace quarn_core::vector {

namespace {

typedef float v8f __attribute__((vector_size(32)));
typedef double v4d __attribute__((vector_size(32)));

// Vector values never cross a function boundary here: a 32-byte vector
// argument or result would differ in ABI between the AVX2 and the default
// clone. Loads and horizontal sums are macros over locals.
#define LOAD8(dst, p) std::memcpy(&(dst), (p), 32)
#define LOAD4D(dst, p) std::memcpy(&(dst), (p), 32)

inline float load1(const uint8_t* p) {
  float v;
  std::memcpy(&v, p, 4);
  return v;
}
inline double load1d(const uint8_t* p) {
  double v;
  std::memcpy(&v, p, 8);
  return v;
}
// Sum of the lanes of a vector held in memory.
inline double hsum8(const float* lanes) {
  double s = 0;
  for (int i = 0; i < 8; ++i) s += lanes[i];
  return s;
}
inline double hsum4(const double* lanes) { return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]); }
#define HSUM8(v)                  \
  ({                              \
    float l_[8];                  \
    std::memcpy(l_, &(v), 32);    \
    hsum8(l_);                    \
  })
#define HSUM4(v)                  \
  ({                              \
    double l_[4];                 \
    std::memcpy(l_, &(v), 32);    \
    hsum4(l_);                    \
  })

}  // namespace

// The clones' resolver runs while the dynamic loader relocates, before
// ThreadSanitizer's runtime starts; its instrumented entry crashes there, so
// that build keeps the portable version only.
#if defined(__SANITIZE_THREAD__)
#define QUARN_AVX2_CLONES
#else
#define QUARN_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
#endif

// Two independent 8-lane accumulators per sum hide the add latency; the
// clones let one binary use AVX2 where the processor has it.
QUARN_AVX2_CLONES
DotNorms kernel_dot_norms_f32(const uint8_t* a, const uint8_t* b, size_t n) {
  v8f ab0 = {}, ab1 = {}, aa0 = {}, aa1 = {}, bb0 = {}, bb1 = {};
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    v8f x0, y0, x1, y1;
    LOAD8(x0, a + 4 * i);
    LOAD8(y0, b + 4 * i);
    LOAD8(x1, a + 4 * i + 32);
    LOAD8(y1, b + 4 * i + 32);
    ab0 += x0 * y0;
    aa0 += x0 * x0;
    bb0 += y0 * y0;
    ab1 += x1 * y1;
    aa1 += x1 * x1;
    bb1 += y1 * y1;
  }
  v8f ab = ab0 + ab1, aa = aa0 + aa1, bb = bb0 + bb1;
  DotNorms s{HSUM8(ab), HSUM8(aa), HSUM8(bb)};
  for (; i < n; ++i) {
    double x = load1(a + 4 * i), y = load1(b + 4 * i);
    s.ab += x * y;
    s.aa += x * x;
    s.bb += y * y;
  }
  return s;
}

QUARN_AVX2_CLONES
double kernel_dot_f32(const uint8_t* a, const uint8_t* b, size_t n) {
  v8f s0 = {}, s1 = {};
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    v8f x0, y0, x1, y1;
    LOAD8(x0, a + 4 * i);
    LOAD8(y0, b + 4 * i);
    LOAD8(x1, a + 4 * i + 32);
    LOAD8(y1, b + 4 * i + 32);
    s0 += x0 * y0;
    s1 += x1 * y1;
  }
  v8f t = s0 + s1;
  double s = HSUM8(t);
  for (; i < n; ++i) s += static_cast<double>(load1(a + 4 * i)) * load1(b + 4 * i);
  return s;
}

QUARN_AVX2_CLONES
double kernel_l2_f32(const uint8_t* a, const uint8_t* b, size_t n) {
  v8f s0 = {}, s1 = {};
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    v8f x0, y0, x1, y1;
    LOAD8(x0, a + 4 * i);
    LOAD8(y0, b + 4 * i);
    LOAD8(x1, a + 4 * i + 32);
    LOAD8(y1, b + 4 * i + 32);
    v8f d0 = x0 - y0, d1 = x1 - y1;
    s0 += d0 * d0;
    s1 += d1 * d1;
  }
  v8f t = s0 + s1;
  double s = HSUM8(t);
  for (; i < n; ++i) {
    double d = static_cast<double>(load1(a + 4 * i)) - load1(b + 4 * i);
    s += d * d;
  }
  return std::sqrt(s);
}

QUARN_AVX2_CLONES
DotNorms kernel_dot_norms_f64(const uint8_t* a, const uint8_t* b, size_t n) {
  v4d ab = {}, aa = {}, bb = {};
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    v4d x, y;
    LOAD4D(x, a + 8 * i);
    LOAD4D(y, b + 8 * i);
    ab += x * y;
    aa += x * x;
    bb += y * y;
  }
  DotNorms s{HSUM4(ab), HSUM4(aa), HSUM4(bb)};
  for (; i < n; ++i) {
    double x = load1d(a + 8 * i), y = load1d(b + 8 * i);
    s.ab += x * y;
    s.aa += x * x;
    s.bb += y * y;
  }
  return s;
}

QUARN_AVX2_CLONES
double kernel_dot_f64(const uint8_t* a, const uint8_t* b, size_t n) {
  v4d s4 = {};
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    v4d x, y;
    LOAD4D(x, a + 8 * i);
    LOAD4D(y, b + 8 * i);
    s4 += x * y;
  }
  double s = HSUM4(s4);
  for (; i < n; ++i) s += load1d(a + 8 * i) * load1d(b + 8 * i);
  return s;
}

QUARN_AVX2_CLONES
double kernel_l2_f64(const uint8_t* a, const uint8_t* b, size_t n) {
  v4d s4 = {};
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    v4d x, y;
    LOAD4D(x, a + 8 * i);
    LOAD4D(y, b + 8 * i);
    v4d d = x - y;
    s4 += d * d;
  }
  double s = HSUM4(s4);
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
