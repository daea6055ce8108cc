/*
 * Converts vectors between encodings and cuts or joins them. In vector_convert, sparse, bit and
 * Float8 input is first expanded to dense floats and a second pass then produces the target, apart
 * from two direct routes to Float64Dense. Slicing and joining work on the stored form without
 * converting, and refuse bit and Float8 vectors. Sparse results keep their indices ascending when
 * the inputs do, an order the distance code relies on.
 */
#include "quarn_core/vector/vector_operations.h"

#include <cmath>
#include <limits>

#include "quarn_core/time/date_time.h"

namespace quarn_core::vector {

namespace {

TolveError conversion(std::string m) { return TolveError(TolveError::Kind::ConversionError, std::move(m)); }

// Scatters a sparse vector into dense values; refuses indices past dims
// (checked at read time for blobs, here again for any other source).
Result<std::vector<float>> sparse_to_dense(const Vector& v, uint64_t element_bytes = 4) {
  // A sparse blob names its dims in four bytes: a few bytes of input must
  // not become gigabytes of dense output.
  if (v.dims > kMaxVectorOutputBytes / element_bytes) return Err(TolveError(TolveError::Kind::TooBig));
  // Zero filled, since a sparse vector need not store its zeros: dims 4 with indices {1, 3} and
  // values {5, 7} becomes {0, 5, 0, 7}.
  std::vector<float> out(static_cast<size_t>(v.dims), 0.0f);
  VectorSparse sp = v.as_f32_sparse();
  for (size_t k = 0; k < sp.idx.size(); ++k) {
    uint32_t i = sp.idx[k];
    if (i >= out.size()) return Err(conversion("sparse vector index out of range of its dims"));
    out[i] = sp.values[k];
  }
  return out;
}

std::vector<float> to_f32_values(const Vector& v) {
  std::vector<float> out(static_cast<size_t>(v.dims));
  switch (v.vector_type) {
    case VectorType::Float32Dense: {
      F32Slice s = v.as_f32_slice();
      for (size_t i = 0; i < out.size(); ++i) out[i] = s[i];
      break;
    }
    case VectorType::Float64Dense: {
      F64Slice s = v.as_f64_slice();
      for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(s[i]);
      break;
    }
    case VectorType::Float1Bit: {
      std::span<const uint8_t> d = v.bin_data();
      // Lowest bit first: element 10 is bit 2 of byte 1. A set bit reads as +1 and a clear one as
      // -1.
      for (size_t i = 0; i < out.size(); ++i) out[i] = (d[i / 8] >> (i % 8)) & 1 ? 1.0f : -1.0f;
      break;
    }
    case VectorType::Float8: {
      F8Data f = v.as_f8_data();
      for (size_t i = 0; i < out.size(); ++i) {
        float prod = f.scale * static_cast<float>(f.q[i]);
        out[i] = f.bias + prod;
      }
      break;
    }
    case VectorType::Float32Sparse:
      break;  // handled by sparse_to_dense
  }
  return out;
}

Vector quantise(uint64_t dims, const std::vector<float>& x) {
  // Without elements lo and hi would stay infinite and the scale would be meaningless.
  if (dims == 0) return Vector::from_f8(0, {}, 0, 0);
  float lo = std::numeric_limits<float>::infinity(), hi = -std::numeric_limits<float>::infinity();
  for (float f : x) {
    if (std::isnan(f)) continue;
    lo = std::fmin(lo, f);
    hi = std::fmax(hi, f);
  }
  // Spreads lo..hi over the codes 0 to 255, with lo kept as the bias. For {0, 101, 510} the scale
  // is 2; 101 becomes 50.5 + 0.5 = 51, which decodes to 102.
  float scale = (hi - lo) / 255.0f;
  std::vector<uint8_t> q(x.size(), 0);
  // When lo equals hi the scale is 0: dividing by it is skipped, and code 0 decodes to exactly lo.
  if (scale != 0) {
    for (size_t i = 0; i < x.size(); ++i) {
      float r = (x[i] - lo) / scale + 0.5f;
      int32_t n = time::f64_to_i32(r);
      q[i] = static_cast<uint8_t>(n < 0 ? 0 : n > 255 ? 255 : n);
    }
  }
  return Vector::from_f8(dims, std::move(q), scale, lo);
}

// Only values above 0 set their bit, so zero and NaN read back as -1; {0.5, 0, -2, 3} gives binary
// 1001, or 9. Unused bits of the last byte stay 0, which matters because bit_counts compares whole
// bytes.
Vector sign_bits(uint64_t dims, const auto& elem) {
  std::vector<uint8_t> bits(static_cast<size_t>(f1bit_data_len(dims)), 0);
  for (size_t i = 0; i < dims; ++i)
    if (elem(i) > 0) bits[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  Vector v;
  v.vector_type = VectorType::Float1Bit;
  v.dims = dims;
  v.owned = std::move(bits);
  return v;
}

}  // namespace

Result<Vector> vector_convert(Vector v, VectorType target) {
  const VectorType from = v.vector_type;
  if (from == target) return v;
  if (from == VectorType::Float32Sparse || from == VectorType::Float1Bit || from == VectorType::Float8) {
    if (from == VectorType::Float32Sparse && target == VectorType::Float64Dense) {
      // The 8 is the size of a double, so the output cap allows half as many dims as for floats.
      std::vector<float> d = QTRY(sparse_to_dense(v, 8));
      return Vector::from_f64(std::vector<double>(d.begin(), d.end()));
    }
    if (from == VectorType::Float8 && target == VectorType::Float64Dense) {
      F8Data f = v.as_f8_data();
      std::vector<double> out(f.q.size());
      for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<double>(f.scale) * f.q[i] + static_cast<double>(f.bias);
      return Vector::from_f64(out);
    }
    std::vector<float> vals;
    if (from == VectorType::Float32Sparse) vals = QTRY(sparse_to_dense(v));
    else vals = to_f32_values(v);
    Vector dense = Vector::from_f32(vals);
    if (target == VectorType::Float32Dense) return dense;
    // Recurses at most once, because the argument is now Float32Dense and takes the path below.
    return vector_convert(std::move(dense), target);
  }
  // From a dense encoding.
  const bool wide = from == VectorType::Float64Dense;
  F32Slice f32 = v.as_f32_slice();
  F64Slice f64 = v.as_f64_slice();
  switch (target) {
    case VectorType::Float32Dense:
      return Vector::from_f32(to_f32_values(v));
    case VectorType::Float64Dense: {
      std::vector<double> out(static_cast<size_t>(v.dims));
      // Only Float32Dense can arrive here: Float64Dense returned at the top and the other
      // encodings were handled above.
      for (size_t i = 0; i < out.size(); ++i) out[i] = f32[i];
      return Vector::from_f64(out);
    }
    case VectorType::Float32Sparse: {
      std::vector<float> vals;
      std::vector<uint32_t> idx;
      for (size_t i = 0; i < v.dims; ++i) {
        double e = wide ? f64[i] : static_cast<double>(f32[i]);
        // Dropped zeros are implied by dims: {0, 2.5, 0, 4} keeps indices {1, 3} with dims 4. NaN
        // is kept, since it does not compare equal to 0.
        if (e == 0) continue;
        vals.push_back(static_cast<float>(e));
        idx.push_back(static_cast<uint32_t>(i));
      }
      return Vector::from_f32_sparse(v.dims, vals, idx);
    }
    case VectorType::Float1Bit:
      if (wide) return sign_bits(v.dims, [&](size_t i) { return f64[i]; });
      return sign_bits(v.dims, [&](size_t i) { return static_cast<double>(f32[i]); });
    case VectorType::Float8:
      return quantise(v.dims, to_f32_values(v));
  }
  return v;
}

Result<Vector> vector_slice(const Vector& v, uint64_t start, uint64_t end) {
  // Keeps end - start below from wrapping; together with the next test it gives start <= end <=
  // dims. Equal bounds yield an empty vector.
  if (end < start)
    return Err(TolveError::invalid_argument("start index must not be greater than end index"));
  if (end > v.dims) return Err(conversion("vector_slice range out of bounds"));
  switch (v.vector_type) {
    case VectorType::Float1Bit:
    case VectorType::Float8:
      return Err(conversion("vector_slice is not supported for float1bit/float8 vectors"));
    case VectorType::Float32Dense:
    case VectorType::Float64Dense: {
      size_t w = v.vector_type == VectorType::Float32Dense ? 4 : 8;
      std::span<const uint8_t> d = v.bin_data();
      Vector r;
      r.vector_type = v.vector_type;
      r.dims = end - start;
      // Offsets are in bytes: start 1 and end 3 on Float32Dense copy bytes 4 up to, but not
      // including, 12.
      r.owned = std::vector<uint8_t>(d.begin() + static_cast<ptrdiff_t>(start * w),
                                     d.begin() + static_cast<ptrdiff_t>(end * w));
      return r;
    }
    case VectorType::Float32Sparse: {
      VectorSparse sp = v.as_f32_sparse();
      std::vector<float> vals;
      std::vector<uint32_t> idx;
      for (size_t k = 0; k < sp.idx.size(); ++k) {
        uint32_t i = sp.idx[k];
        if (i >= start && i < end) {
          vals.push_back(sp.values[k]);
          // Indices count from the slice's own start: with start 10, index 13 becomes 3.
          idx.push_back(static_cast<uint32_t>(i - start));
        }
      }
      return Vector::from_f32_sparse(end - start, vals, idx);
    }
  }
  return Err(conversion("vector_slice range out of bounds"));
}

Result<Vector> vector_concat(const Vector& a, const Vector& b) {
  if (a.vector_type != b.vector_type) return Err(conversion("Mismatched vector types"));
  switch (a.vector_type) {
    case VectorType::Float1Bit:
    case VectorType::Float8:
      return Err(conversion("vector_concat is not supported for float1bit/float8 vectors"));
    case VectorType::Float32Dense:
    case VectorType::Float64Dense: {
      Vector r;
      r.vector_type = a.vector_type;
      r.dims = a.dims + b.dims;
      std::vector<uint8_t> d(a.bin_data().begin(), a.bin_data().end());
      d.insert(d.end(), b.bin_data().begin(), b.bin_data().end());
      r.owned = std::move(d);
      return r;
    }
    case VectorType::Float32Sparse: {
      // Shifted indices must still fit the 32-bit index field.
      if (a.dims + b.dims > UINT32_MAX)
        return Err(conversion("concatenated sparse vector has more dims than its 32-bit field holds"));
      VectorSparse sa = a.as_f32_sparse(), sb = b.as_f32_sparse();
      std::vector<float> vals;
      std::vector<uint32_t> idx;
      for (size_t k = 0; k < sa.values.size(); ++k) vals.push_back(sa.values[k]);
      for (size_t k = 0; k < sb.values.size(); ++k) vals.push_back(sb.values[k]);
      for (size_t k = 0; k < sa.idx.size(); ++k) idx.push_back(sa.idx[k]);
      // b's entries move behind a's: with a.dims 4, index 2 becomes 6. Appending a first, for
      // values and indices alike, keeps them matched and in ascending order.
      for (size_t k = 0; k < sb.idx.size(); ++k) idx.push_back(static_cast<uint32_t>(sb.idx[k] + a.dims));
      return Vector::from_f32_sparse(a.dims + b.dims, vals, idx);
    }
  }
  return Err(conversion("Mismatched vector types"));
}

}  // namespace quarn_core::vector
