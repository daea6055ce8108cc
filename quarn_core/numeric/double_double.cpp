/*
 * Multiplies a value held as a high and a low double by another such pair, carrying along the
 * rounding error that a single product would lose.
 */
#include "quarn_core/numeric/double_double.h"

#include <bit>

namespace quarn_core::numeric {

namespace {
inline double clear_low26(double d) {
  return std::bit_cast<double>(std::bit_cast<uint64_t>(d) & ~static_cast<uint64_t>((1u << 26) - 1));
}
}  // namespace

void DoubleDouble::mul(double y, double yy) {
  double hx = clear_low26(hi);
  double tx = hi - hx;
  double hy = clear_low26(y);
  double ty = y - hy;
  double p = hx * hy;
  double q1 = hx * ty;
  double q2 = tx * hy;
  double q = q1 + q2;
  double c = p + q;
  double t = tx * ty;
  // (p - c) + q recovers what rounding p + q lost; regrouping the terms would destroy it.
  double cc = ((p - c) + q) + t;
  double a = hi * yy;
  double b = lo * y;
  cc = (a + b) + cc;
  hi = c + cc;
  // Needs the new hi: lo is what that sum rounded away.
  lo = (c - hi) + cc;
}

}  // namespace quarn_core::numeric
