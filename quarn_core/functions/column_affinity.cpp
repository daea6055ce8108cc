#include "quarn_core/functions/column_affinity.h"

#include <cmath>

namespace quarn_core::functions {

namespace {

// The integer a real equals exactly, when it fits 64 bits.
std::optional<int64_t> exact_integer(double d) {
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || d != std::trunc(d)) return std::nullopt;
  return static_cast<int64_t>(d);
}

}  // namespace

bool apply_affinity(Value& v, Affinity a) {
  if (v.is_null() || v.is_blob() || a == Affinity::Blob) return false;
  if (auto converted = convert(a, v.as_ref())) {
    v = std::move(*converted);
    if (a == Affinity::Numeric || a == Affinity::Integer) {
      if (v.is_float()) {
        if (auto i = exact_integer(v.as_float())) v = Value::integer(*i);
      }
    }
    return true;
  }
  if ((a == Affinity::Numeric || a == Affinity::Integer) && v.is_float()) {
    if (auto i = exact_integer(v.as_float())) {
      v = Value::integer(*i);
      return true;
    }
  }
  return false;
}

}  // namespace quarn_core::functions
