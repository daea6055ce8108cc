/*
 * Converts vectors to and from their bracketed text. Reading trims, splits at commas and parses
 * each field, as doubles for Float64Dense and as floats for the other encodings, which then go
 * through vector_convert unless they are Float32Dense; an empty list is settled before that.
 * Writing picks a view of the data part by encoding and hands format_text a callback that prints
 * one element at a time. Reading accepts finite numbers only, while writing can also print NaN and
 * inf.
 */
#include "quarn_core/vector/vector_text.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "quarn_core/log.h"
#include "quarn_core/time/decimal_float.h"
#include "quarn_core/time/unicode_space.h"
#include "quarn_core/vector/vector_operations.h"

namespace quarn_core::vector {

namespace {

TolveError invalid_value() { return TolveError(TolveError::Kind::ConversionError, "Invalid vector value"); }

template <class F>
void append_float(std::string& out, F v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  // Shortest digits that read back to the same value of this precision,
  // laid out without an exponent.
  char buf[64];
  // Scientific form gives one digit before the point and an exponent, from which the plain layout
  // is built. For 0.0015 the digits are 15 and the exponent -3, so two zeros follow "0."; for 12.5
  // they are 125 and 1, so the point goes after the second digit; for 100 they are 1 and 2, so two
  // zeros are appended.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  bool neg = sci.front() == '-';
  if (neg) sci.remove_prefix(1);
  size_t epos = sci.find('e');
  // atoi needs a terminated string, which a view into buf is not, hence the copy.
  int exp = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits.push_back(c);
  if (neg) out.push_back('-');
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(exp) + 1 - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(exp) + 1);
    out.push_back('.');
    out += digits.substr(static_cast<size_t>(exp) + 1);
  }
}

template <class Seq>
std::string format_text(size_t n, Seq&& element) {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) {
    if (i) out.push_back(',');
    element(out, i);
  }
  out.push_back(']');
  return out;
}

}  // namespace

Result<Vector> vector_from_text(VectorType t, std::string_view text) {
  text = time::trim_unicode_space(text);
  // The size test has to come first: front and back are undefined on an empty view.
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return Err(invalid_value());
  std::string_view body = time::trim_unicode_space(text.substr(1, text.size() - 2));
  if (body.empty()) {
    switch (t) {
      case VectorType::Float1Bit:
        return Err(TolveError(TolveError::Kind::ConversionError, "empty vector not supported for this type"));
      case VectorType::Float8:
        // Even with no dimensions the data part holds scale and bias, since as_f8_data reads them.
        return Vector::from_f8(0, {}, 0, 0);
      case VectorType::Float32Sparse:
        return Vector::from_f32_sparse(0, {}, {});
      case VectorType::Float64Dense:
        return Vector::from_f64({});
      case VectorType::Float32Dense:
        return Vector::from_f32({});
    }
  }
  std::vector<std::string_view> fields;
  for (size_t start = 0;;) {
    size_t comma = body.find(',', start);
    fields.push_back(time::trim_unicode_space(body.substr(start, comma == std::string_view::npos ? body.npos : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (t == VectorType::Float64Dense) {
    std::vector<double> vals;
    vals.reserve(fields.size());
    for (auto p : fields) {
      auto x = time::parse_decimal_float(p);
      if (!x || !std::isfinite(*x)) return Err(invalid_value());
      vals.push_back(*x);
    }
    return Vector::from_f64(vals);
  }
  std::vector<float> vals;
  vals.reserve(fields.size());
  for (auto p : fields) {
    auto x = time::parse_decimal_float32(p);
    if (!x || !std::isfinite(*x)) return Err(invalid_value());
    vals.push_back(*x);
  }
  Vector dense = Vector::from_f32(vals);
  if (t == VectorType::Float32Dense) return dense;
  // The other encodings quantise or filter exactly as a conversion does.
  return vector_convert(std::move(dense), t);
}

std::string vector_to_text(const Vector& v) {
  switch (v.vector_type) {
    case VectorType::Float32Dense: {
      F32Slice s = v.as_f32_slice();
      return format_text(s.size(), [&](std::string& o, size_t i) { append_float(o, s[i]); });
    }
    case VectorType::Float64Dense: {
      F64Slice s = v.as_f64_slice();
      return format_text(s.size(), [&](std::string& o, size_t i) { append_float(o, s[i]); });
    }
    case VectorType::Float32Sparse: {
      VectorSparse sp = v.as_f32_sparse();
      QTRACE("sparse vector to text: {} dims, {} entries", v.dims, sp.idx.size());
      // Walks the entries alongside the dimensions instead of building a
      // dense copy; an entry out of order or past dims is not printed.
      size_t k = 0;
      // k lives across the calls, so this works only because format_text asks for indices in
      // ascending order. With 5 dims and the values 2.5 at index 1 and 4 at index 3, the result is
      // [0,2.5,0,4,0].
      return format_text(static_cast<size_t>(v.dims), [&](std::string& o, size_t i) {
        while (k < sp.idx.size() && sp.idx[k] < i) ++k;
        if (k < sp.idx.size() && sp.idx[k] == i) append_float(o, sp.values[k]);
        else o.push_back('0');
      });
    }
    case VectorType::Float1Bit: {
      std::span<const uint8_t> d = v.bin_data();
      return format_text(static_cast<size_t>(v.dims), [&](std::string& o, size_t i) {
        // Dimension i is bit i % 8 of byte i / 8, lowest bit first, and a clear bit stands for -1:
        // the byte 0b101 with 3 dims prints [1,-1,1].
        o += (d[i / 8] >> (i % 8)) & 1 ? "1" : "-1";
      });
    }
    case VectorType::Float8: {
      F8Data f = v.as_f8_data();
      return format_text(f.q.size(), [&](std::string& o, size_t i) {
        float prod = f.scale * static_cast<float>(f.q[i]);
        append_float(o, f.bias + prod);
      });
    }
  }
  return "[]";
}

}  // namespace quarn_core::vector
