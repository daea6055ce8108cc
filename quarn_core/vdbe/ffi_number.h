#pragma once
// An extension's value into a register when it is a number or NULL, what
// extension calls and module columns mostly return: stored in place,
// without building an engine value first (a NaN is NULL, as everywhere).
#include "quarn_core/numeric/non_nan.h"
#include "quarn_core/vdbe/register.h"
#include "quarn_ext/types.h"

namespace quarn_core::vdbe {

// Whether `v` was a number or NULL and is now in `dest`; otherwise `dest`
// is untouched and the caller converts `v`.
[[gnu::always_inline]] inline bool store_ffi_number(const quarn_ext::types::Value& v, Register& dest) {
  namespace ffi = quarn_ext::types;
  switch (v.value_type) {
    case ffi::ValueType::Integer: dest.set_integer(v.value.integer); return true;
    case ffi::ValueType::Float:
      if (auto f = numeric::NonNan::make(v.value.real)) dest.set_numeric(numeric::Numeric::from_float(*f));
      else dest.set_null();
      return true;
    case ffi::ValueType::Null: dest.set_null(); return true;
    default: return false;
  }
}

}  // namespace quarn_core::vdbe
