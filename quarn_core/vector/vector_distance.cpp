/*
 * Computes four distances between two vectors, choosing the arithmetic by encoding. Each public
 * function first runs check_same, so the branches can assume equal dims and one encoding. Dense
 * input goes mostly to the kernels as raw bytes, sparse input through merge, bit vectors through
 * popcounts, and Float8 input is either decoded per element or reduced to integer sums that are
 * combined with scale and bias. Undefined results come back as NaN inside a successful Result,
 * while mismatched inputs and L2 on bit vectors are errors.
 */
#include "quarn_core/vector/vector_distance.h"

#include <cmath>
#include <limits>

#include "quarn_core/vector/vector_kernels.h"

namespace quarn_core::vector {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Result<void> check_same(const Vector& a, const Vector& b) {
  if (a.dims != b.dims)
    return Err(TolveError(TolveError::Kind::ConversionError, "Vectors must have the same dimensions"));
  if (a.vector_type != b.vector_type)
    return Err(TolveError(TolveError::Kind::ConversionError, "Vectors must be of the same type"));
  return {};
}

// Walks two sparse vectors in ascending index order; pair(x, y) for a shared
// index, lone_a(x) / lone_b(y) otherwise.
template <class Pair, class LoneA, class LoneB>
void merge(const Vector& a, const Vector& b, Pair pair, LoneA lone_a, LoneB lone_b) {
  // With indices {1, 4} and {4, 6} the calls are lone_a for 1, pair for 4 and lone_b for 6. Both
  // index lists must already ascend, or shared indices would be missed.
  VectorSparse sa = a.as_f32_sparse(), sb = b.as_f32_sparse();
  size_t i = 0, j = 0;
  while (i < sa.idx.size() && j < sb.idx.size()) {
    uint32_t ia = sa.idx[i], ib = sb.idx[j];
    if (ia == ib) pair(sa.values[i++], sb.values[j++]);
    else if (ia < ib) lone_a(sa.values[i++]);
    else lone_b(sb.values[j++]);
  }
  for (; i < sa.idx.size(); ++i) lone_a(sa.values[i]);
  for (; j < sb.idx.size(); ++j) lone_b(sb.values[j]);
}

struct BitCounts {
  uint64_t x = 0, a_and = 0, a_or = 0;  // popcounts of XOR, AND, OR
};

BitCounts bit_counts(const Vector& a, const Vector& b) {
  std::span<const uint8_t> da = a.bin_data(), db = b.bin_data();
  BitCounts c;
  size_t n = std::min(da.size(), db.size()), i = 0;
  // Whole 8-byte words first, then single bytes: 12 bytes take one word and four byte steps.
  // memcpy avoids an unaligned read of the spans.
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, da.data() + i, 8);
    std::memcpy(&y, db.data() + i, 8);
    c.x += __builtin_popcountll(x ^ y);
    c.a_and += __builtin_popcountll(x & y);
    c.a_or += __builtin_popcountll(x | y);
  }
  for (; i < n; ++i) {
    unsigned x = da[i], y = db[i];
    c.x += __builtin_popcount(x ^ y);
    c.a_and += __builtin_popcount(x & y);
    c.a_or += __builtin_popcount(x | y);
  }
  return c;
}

struct F8Sums {
  uint64_t A = 0, B = 0, AA = 0, BB = 0, AB = 0;
};

// Sums the raw codes as integers, so the totals are exact; one product is at most 255 * 255 =
// 65025. The loop follows qa's length, so qb must be at least as long.
F8Sums f8_sums(std::span<const uint8_t> qa, std::span<const uint8_t> qb) {
  F8Sums s;
  for (size_t i = 0; i < qa.size(); ++i) {
    uint64_t x = qa[i], y = qb[i];
    s.A += x;
    s.B += y;
    s.AA += x * x;
    s.BB += y * y;
    s.AB += x * y;
  }
  return s;
}

// Expands the sum of (sa*qa + ba) * (sb*qb + bb) so that no element has to be decoded. For one
// element with sa=2, ba=1, qa=3 and sb=1, bb=-1, qb=5 the parts are -1, 5, 30 and -6, which add up
// to 28 = 7 * 4.
double f8_dot(const F8Data& a, const F8Data& b, const F8Sums& s, double n) {
  double sa = a.scale, ba = a.bias, sb = b.scale, bb = b.bias;
  return ba * bb * n + (ba * sb * static_cast<double>(s.B) +
                        (sa * sb * static_cast<double>(s.AB) + sa * bb * static_cast<double>(s.A)));
}

}  // namespace

Result<double> vector_distance_l2(const Vector& a, const Vector& b) {
  QTRY_VOID(check_same(a, b));
  const size_t d = static_cast<size_t>(a.dims);
  switch (a.vector_type) {
    case VectorType::Float32Dense:
      return kernel_l2_f32(a.bin_data().data(), b.bin_data().data(), d);
    case VectorType::Float64Dense:
      return kernel_l2_f64(a.bin_data().data(), b.bin_data().data(), d);
    case VectorType::Float32Sparse: {
      float s = 0;
      // An index stored on one side only faces a zero on the other, so its square is added whole:
      // a lone 3 and a lone 4 give sqrt(25) = 5.
      merge(a, b, [&](float x, float y) { s += (x - y) * (x - y); }, [&](float x) { s += x * x; },
            [&](float y) { s += y * y; });
      return std::sqrt(static_cast<double>(s));
    }
    case VectorType::Float1Bit:
      return Err(TolveError(TolveError::Kind::ConversionError, "L2 distance is not supported for float1bit vectors"));
    case VectorType::Float8: {
      F8Data fa = a.as_f8_data(), fb = b.as_f8_data();
      double s = 0;
      for (size_t i = 0; i < d; ++i) {
        // Equal codes can mean different numbers, since each vector has its own scale and bias, so
        // both are decoded before subtracting.
        double e = (static_cast<double>(fa.scale) * fa.q[i] + fa.bias) - (static_cast<double>(fb.scale) * fb.q[i] + fb.bias);
        s += e * e;
      }
      return std::sqrt(s);
    }
  }
  return kNaN;
}

Result<double> vector_distance_cos(const Vector& a, const Vector& b) {
  QTRY_VOID(check_same(a, b));
  const size_t d = static_cast<size_t>(a.dims);
  switch (a.vector_type) {
    case VectorType::Float32Dense:
      return cosine_from(kernel_dot_norms_f32(a.bin_data().data(), b.bin_data().data(), d));
    case VectorType::Float64Dense:
      return cosine_from(kernel_dot_norms_f64(a.bin_data().data(), b.bin_data().data(), d));
    case VectorType::Float32Sparse: {
      float dot = 0, aa = 0, bb = 0;
      merge(
          a, b,
          [&](float x, float y) {
            dot += x * y;
            aa += x * x;
            bb += y * y;
          },
          [&](float x) { aa += x * x; }, [&](float y) { bb += y * y; });
      if (aa == 0 || bb == 0) return kNaN;
      float r = 1.0f - dot / std::sqrt(aa * bb);
      return static_cast<double>(r);
    }
    case VectorType::Float1Bit:
      // Counts the differing bits rather than measuring an angle: 1011 and 0110 differ in three
      // places, giving 3.
      return static_cast<double>(bit_counts(a, b).x);
    case VectorType::Float8: {
      F8Data fa = a.as_f8_data(), fb = b.as_f8_data();
      F8Sums s = f8_sums(fa.q, fb.q);
      double n = static_cast<double>(d);
      double dot = f8_dot(fa, fb, s, n);
      double sb = fb.scale, bb = fb.bias, sa = fa.scale, ba = fa.bias;
      // The squared norms come from the same sums: (sb*q + bb)^2 added over n elements is sb^2*BB
      // + 2*sb*bb*B + bb^2*n.
      double nb = bb * bb * n + (sb * sb * static_cast<double>(s.BB) + 2 * sb * bb * static_cast<double>(s.B));
      double na = ba * ba * n + (sa * sa * static_cast<double>(s.AA) + 2 * sa * ba * static_cast<double>(s.A));
      return 1.0 - dot / std::sqrt(nb * na);
    }
  }
  return kNaN;
}

Result<double> vector_distance_dot(const Vector& a, const Vector& b) {
  QTRY_VOID(check_same(a, b));
  const size_t d = static_cast<size_t>(a.dims);
  switch (a.vector_type) {
    case VectorType::Float32Dense:
      return -kernel_dot_f32(a.bin_data().data(), b.bin_data().data(), d);
    case VectorType::Float64Dense:
      return -kernel_dot_f64(a.bin_data().data(), b.bin_data().data(), d);
    case VectorType::Float32Sparse: {
      double s = 0;
      merge(a, b, [&](float x, float y) { s += static_cast<double>(x) * static_cast<double>(y); }, [](float) {},
            [](float) {});
      return -s;
    }
    case VectorType::Float1Bit:
      // Bits stand for +1 and -1, so equal bits add 1 and differing bits subtract 1: with d = 8
      // and 3 differing, the dot product is 8 - 6 = 2 and the result is -2.
      return -(static_cast<double>(d) - 2.0 * static_cast<double>(bit_counts(a, b).x));
    case VectorType::Float8: {
      F8Data fa = a.as_f8_data(), fb = b.as_f8_data();
      return -f8_dot(fa, fb, f8_sums(fa.q, fb.q), static_cast<double>(d));
    }
  }
  return kNaN;
}

Result<double> vector_distance_jaccard(const Vector& a, const Vector& b) {
  QTRY_VOID(check_same(a, b));
  const size_t d = static_cast<size_t>(a.dims);
  switch (a.vector_type) {
    case VectorType::Float32Dense: {
      if (d == 0) return kNaN;
      F32Slice x = a.as_f32_slice(), y = b.as_f32_slice();
      float smin = 0, smax = 0;
      for (size_t i = 0; i < d; ++i) {
        // The ratio is the sum of minima over the sum of maxima: (1, 3) and (2, 1) give 2 / 5, so
        // a distance of about 0.6.
        smin += std::fmin(x[i], y[i]);
        smax += std::fmax(x[i], y[i]);
      }
      if (smax == 0) return kNaN;
      return 1.0 - static_cast<double>(smin / smax);
    }
    case VectorType::Float64Dense: {
      if (d == 0) return kNaN;
      F64Slice x = a.as_f64_slice(), y = b.as_f64_slice();
      double smin = 0, smax = 0;
      for (size_t i = 0; i < d; ++i) {
        smin += std::fmin(x[i], y[i]);
        smax += std::fmax(x[i], y[i]);
      }
      if (smax == 0) return kNaN;
      return 1.0 - smin / smax;
    }
    case VectorType::Float32Sparse: {
      float smin = 0, smax = 0;
      // Pairs a lone value with the zero the other side implies, so -2 lowers smin by 2 and leaves
      // smax alone. Min and max are symmetric, so one lambda serves both sides.
      auto lone = [&](float x) {
        smin += std::fmin(x, 0.0f);
        smax += std::fmax(x, 0.0f);
      };
      merge(
          a, b,
          [&](float x, float y) {
            smin += std::fmin(x, y);
            smax += std::fmax(x, y);
          },
          lone, lone);
      if (smax == 0) return kNaN;
      return 1.0 - static_cast<double>(smin / smax);
    }
    case VectorType::Float1Bit: {
      BitCounts c = bit_counts(a, b);
      if (d == 0 || c.a_or == 0) return kNaN;
      // For bits the minima add up to the AND count and the maxima to the OR count: 1011 and 0110
      // give 1 - 1/4 = 0.75.
      return 1.0 - static_cast<double>(c.a_and) / static_cast<double>(c.a_or);
    }
    case VectorType::Float8: {
      if (d == 0) return kNaN;
      F8Data fa = a.as_f8_data(), fb = b.as_f8_data();
      double smin = 0, smax = 0;
      for (size_t i = 0; i < d; ++i) {
        double x = fa.bias + static_cast<double>(fa.scale) * fa.q[i];
        double y = fb.bias + static_cast<double>(fb.scale) * fb.q[i];
        smin += std::fmin(x, y);
        smax += std::fmax(x, y);
      }
      if (smax == 0) return kNaN;
      return 1.0 - smin / smax;
    }
  }
  return kNaN;
}

}  // namespace quarn_core::vector
