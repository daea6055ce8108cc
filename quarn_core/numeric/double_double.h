#pragma once
// Double-double arithmetic for the REAL formatter. Each operation is rounded
// separately: the folder is built without floating-point contraction, so no
// fused multiply-add changes bits.
#include <cstdint>

namespace quarn_core::numeric {

struct DoubleDouble {
  double hi;
  double lo;

  // Multiply by one of the tabled powers of ten.
  void mul(double y, double yy);
  double sum() const { return hi + lo; }
};

}  // namespace quarn_core::numeric
