/*
 * Translates between vector blobs and the in-memory Vector. On the way in, vector_type reads the
 * trailer at the blob's end to find the encoding and the length of the data part, and
 * from_data_with_dims then checks that part before a Vector is handed out, over owned bytes or
 * borrowed ones. On the way out, vector_serialize appends the trailer again. The builders for
 * sparse, Float8 and dense data lay out bytes without those checks, so their callers answer for
 * the input, and the as_* readers rely on the layout.
 */
#include "quarn_core/vector/vector_types.h"

#include <fmt/format.h>

#include "quarn_core/vector/vector_text.h"

namespace quarn_core::vector {

namespace {

TolveError conversion(std::string m) { return TolveError(TolveError::Kind::ConversionError, std::move(m)); }
TolveError invalid(std::string m) { return TolveError::invalid_argument(std::move(m)); }

uint32_t read_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// round_up(dims, 4) + 8, or nothing when it does not fit 64 bits.
std::optional<uint64_t> f8_data_len(uint64_t dims) {
  // For 5 dims this gives 8 + 8 = 16. Without the overflow checks a dims value near 2^64 would
  // wrap to a small length that a short blob could match.
  uint64_t r;
  if (__builtin_add_overflow(dims, 3, &r)) return std::nullopt;
  r &= ~uint64_t{3};
  if (__builtin_add_overflow(r, 8, &r)) return std::nullopt;
  return r;
}

void append_u32(std::vector<uint8_t>& out, uint32_t v) {
  uint8_t b[4];
  std::memcpy(b, &v, 4);
  out.insert(out.end(), b, b + 4);
}

void append_f32(std::vector<uint8_t>& out, float v) {
  uint8_t b[4];
  std::memcpy(b, &v, 4);
  out.insert(out.end(), b, b + 4);
}

}  // namespace

Result<BlobLayout> vector_type(std::span<const uint8_t> b) {
  const size_t L = b.size();
  // Every trailer that vector_serialize writes makes the blob's length odd, so an even length,
  // zero included, means bare floats with no type byte. It also means that b[L - 1] below exists.
  if (L % 2 == 0) return BlobLayout{VectorType::Float32Dense, L, 0};
  const uint8_t t = b[L - 1];
  switch (t) {
    case 1: return BlobLayout{VectorType::Float32Dense, L - 1, 0};
    case 2: return BlobLayout{VectorType::Float64Dense, L - 1, 0};
    case 9: return BlobLayout{VectorType::Float32Sparse, L - 1, 0};
    case 3: {
      if (L == 1) return Err(conversion("float1bit vector blob length must be even and non-empty"));
      // Every byte but the last counts as bits, the unused count's own byte included. The 3-byte
      // blob {data, 13, 3} has 16 bits, 13 of them unused, so it holds 3 dims in 1 data byte.
      const uint64_t bits = 8 * static_cast<uint64_t>(L - 1);
      const uint8_t unused = b[L - 2];
      // Only a hand-made blob can claim more unused bits than it has.
      if (unused > bits)
        return Err(invalid(fmt::format("f1bit vector blob claims {} unused bits of {}", unused, bits)));
      const uint64_t dims = bits - unused;
      return BlobLayout{VectorType::Float1Bit, static_cast<size_t>(f1bit_data_len(dims)), dims};
    }
    case 4: {
      if (L < 3) return Err(conversion("float8 vector blob must have even length >= 2 (excluding type byte)"));
      // Three bytes follow the data: a filler, the padding count and the type. With L = 19 and a
      // count of 3, the data is 16 bytes and dims is 19 - 11 - 3 = 5, where 11 is those three
      // bytes plus scale and bias.
      const size_t data_len = L - 3;
      if (data_len < 8) return Err(invalid(fmt::format("f8 vector data too short: {}", data_len)));
      const uint8_t pad = b[L - 2];
      // Checked: a padding count past the quantised bytes must not wrap
      // into a huge dimension count.
      if (static_cast<uint64_t>(pad) + 11 > L)
        return Err(invalid(fmt::format("f8 vector padding count {} exceeds the {} quantised bytes", pad,
                                       data_len - 8)));
      return BlobLayout{VectorType::Float8, data_len, static_cast<uint64_t>(L - 11 - pad)};
    }
    case 5:
    case 6:
      return Err(conversion("unsupported vector type from Brenlo"));
    default:
      return Err(conversion(fmt::format("unknown vector type: {}", t)));
  }
}

// If both byte sources are given, owned wins and refer is ignored. A borrowed vector points into
// the caller's bytes, which have to outlive it. The dims argument matters for Float1Bit and Float8
// alone.
Result<Vector> Vector::from_data_with_dims(VectorType t, std::optional<std::vector<uint8_t>> owned,
                                           std::optional<std::span<const uint8_t>> refer, uint64_t dims) {
  if (!owned && !refer) return Err(TolveError::internal("Vector must have either owned or refer data"));
  Vector v;
  v.vector_type = t;
  if (owned) {
    v.owned = std::move(owned);
  } else {
    v.refer = refer;
  }
  std::span<const uint8_t> data = v.bin_data();
  const size_t len = data.size();
  switch (t) {
    case VectorType::Float32Dense:
      if (len % 4 != 0) return Err(invalid(fmt::format("f32 dense vector unexpected data length: {}", len)));
      v.dims = len / 4;
      break;
    case VectorType::Float64Dense:
      if (len % 8 != 0) return Err(invalid(fmt::format("f64 dense vector unexpected data length: {}", len)));
      v.dims = len / 8;
      break;
    case VectorType::Float32Sparse: {
      if (len == 0 || len % 8 != 4)
        return Err(invalid(fmt::format("f32 sparse vector unexpected data length: {}", len)));
      // The last four bytes are dims, not an entry. They are read and then cut off, so that
      // as_f32_sparse can take the entry count as size / 8: a 20-byte part becomes 16 bytes, two
      // entries.
      v.dims = read_u32(data.data() + len - 4);
      if (v.owned) v.owned->resize(len - 4);
      else v.refer = data.first(len - 4);
      // Stored indices come from outside: every later step (conversion to
      // dense, merges) relies on them ascending and below dims.
      VectorSparse sp = v.as_f32_sparse();
      for (size_t k = 0; k < sp.idx.size(); ++k) {
        uint32_t i = sp.idx[k];
        if (i >= v.dims || (k > 0 && i <= sp.idx[k - 1]))
          return Err(invalid(fmt::format(
              "f32 sparse vector index {} at entry {} is not ascending and below {} dims", i, k, v.dims)));
      }
      break;
    }
    case VectorType::Float1Bit:
      if (dims == 0 || len != f1bit_data_len(dims))
        return Err(invalid(fmt::format("f1bit vector data length mismatch: got {} expected {} for {} dims", len,
                                       f1bit_data_len(dims), dims)));
      v.dims = dims;
      break;
    case VectorType::Float8: {
      if (len < 8) return Err(invalid(fmt::format("f8 vector data too short: {}", len)));
      auto want = f8_data_len(dims);
      // The length has to match exactly, which also bounds the padding at 3 bytes: 16 bytes with a
      // claimed padding of 4 would mean 4 dims, and those need 12.
      if (dims == 0 || !want || len != *want)
        return Err(invalid(fmt::format("f8 vector data length mismatch: got {} expected {} for {} dims", len,
                                       want ? *want : 0, dims)));
      v.dims = dims;
      break;
    }
  }
  return v;
}

Result<Vector> Vector::from_vec(std::vector<uint8_t> blob) {
  BlobLayout l = QTRY(::quarn_core::vector::vector_type(blob));
  blob.resize(l.data_len);
  return from_data_with_dims(l.type, std::move(blob), std::nullopt, l.dims);
}

// Writes all values first and all indices after them, without the dims field, which
// vector_serialize adds. values and idx must be equally long, since readers split the bytes in
// half.
Vector Vector::from_f32_sparse(uint64_t dims, const std::vector<float>& values, const std::vector<uint32_t>& idx) {
  Vector v;
  v.vector_type = VectorType::Float32Sparse;
  v.dims = dims;
  std::vector<uint8_t> data;
  data.reserve(values.size() * 8);
  for (float f : values) append_f32(data, f);
  for (uint32_t i : idx) append_u32(data, i);
  v.owned = std::move(data);
  return v;
}

Vector Vector::from_f8(uint64_t dims, std::vector<uint8_t> q, float scale, float bias) {
  Vector v;
  v.vector_type = VectorType::Float8;
  v.dims = dims;
  // Pads q with zeros to a multiple of four, so scale and bias start where as_f8_data looks: at
  // offset 8 for 5 dims.
  q.resize((dims + 3) & ~uint64_t{3}, 0);
  append_f32(q, scale);
  append_f32(q, bias);
  v.owned = std::move(q);
  return v;
}

Vector Vector::from_f32(const std::vector<float>& values) {
  Vector v;
  v.vector_type = VectorType::Float32Dense;
  v.dims = values.size();
  std::vector<uint8_t> data(values.size() * 4);
  // data() may be null for an empty vector, and memcpy must not get a null pointer.
  if (!values.empty()) std::memcpy(data.data(), values.data(), data.size());
  v.owned = std::move(data);
  return v;
}

Vector Vector::from_f64(const std::vector<double>& values) {
  Vector v;
  v.vector_type = VectorType::Float64Dense;
  v.dims = values.size();
  std::vector<uint8_t> data(values.size() * 8);
  if (!values.empty()) std::memcpy(data.data(), values.data(), data.size());
  v.owned = std::move(data);
  return v;
}

VectorSparse Vector::as_f32_sparse() const {
  std::span<const uint8_t> d = bin_data();
  size_t nnz = d.size() / 8;
  return {U32Slice(d.data() + nnz * 4, nnz), F32Slice(d.data(), nnz)};
}

F8Data Vector::as_f8_data() const {
  std::span<const uint8_t> d = bin_data();
  size_t off = static_cast<size_t>((dims + 3) & ~uint64_t{3});
  F8Data r{d.first(static_cast<size_t>(dims)), 0, 0};
  std::memcpy(&r.scale, d.data() + off, 4);
  std::memcpy(&r.bias, d.data() + off + 4, 4);
  return r;
}

Result<Vector> parse_vector(const ValueRef& v, std::optional<VectorType> hint) {
  switch (v.kind()) {
    case ValueRef::Kind::Null:
    case ValueRef::Kind::Numeric:
      return Err(conversion("Invalid vector type"));
    case ValueRef::Kind::Text:
      return vector_from_text(hint.value_or(VectorType::Float32Dense), v.as_text());
    case ValueRef::Kind::Blob: {
      std::span<const uint8_t> b = v.as_blob();
      BlobLayout l = QTRY(vector_type(b));
      return Vector::from_data_with_dims(l.type, std::nullopt, b.first(l.data_len), l.dims);
    }
  }
  return Err(conversion("Invalid vector type"));
}

Result<Value> vector_serialize(Vector v) {
  std::vector<uint8_t> out;
  if (v.owned) out = std::move(*v.owned);
  else out.assign(v.refer->begin(), v.refer->end());
  switch (v.vector_type) {
    case VectorType::Float32Dense:
      break;
    case VectorType::Float64Dense:
      out.push_back(2);
      break;
    case VectorType::Float32Sparse:
      if (v.dims > UINT32_MAX)
        return Err(conversion(fmt::format("sparse vector of {} dims does not fit the blob's 32-bit field", v.dims)));
      append_u32(out, static_cast<uint32_t>(v.dims));
      out.push_back(9);
      break;
    case VectorType::Float1Bit: {
      const uint64_t n = f1bit_data_len(v.dims);
      out.resize(n);
      // vector_type needs an odd total, so an even n gets a filler byte, which counts as unused
      // bits. 12 dims take 2 data bytes plus a filler, giving L = 5 and 32 - 12 = 20 unused bits;
      // the count stays below 24 and fits its byte.
      if (n % 2 == 0) out.push_back(0);
      const uint64_t L = out.size() + 2;
      out.push_back(static_cast<uint8_t>(8 * (L - 1) - v.dims));
      out.push_back(3);
      break;
    }
    case VectorType::Float8: {
      const uint64_t padded = (v.dims + 3) & ~uint64_t{3};
      out.push_back(0);
      out.push_back(static_cast<uint8_t>(padded - v.dims));
      out.push_back(4);
      break;
    }
  }
  return Value::blob(std::move(out));
}

}  // namespace quarn_core::vector
