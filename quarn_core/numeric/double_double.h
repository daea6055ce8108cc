#pragma once
// Double-double arithmetic shared by the text-to-number readers and the
// REAL formatter. Each operation is rounded separately: the folder is built
// without floating-point contraction, so no fused multiply-add changes bits.
#include <cstdint>

namespace quarn_core::numeric {

struct DoubleDouble {
  double hi;
  double lo;

  // The pair for an unsigned 64-bit significand.
  static DoubleDouble from_u64(uint64_t s);
  // Multiply by one of the tabled powers of ten.
  void mul(double y, double yy);
  // Scale by 10^e with the 1e100/1e10/10 (or 1e-100/1e-10/0.1) pairs.
  void scale_pow10(int e);
  double sum() const { return hi + lo; }
};

}  // namespace quarn_core::numeric
