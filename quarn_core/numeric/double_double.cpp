#include "quarn_core/numeric/double_double.h"

#include <bit>

namespace quarn_core::numeric {

namespace {
inline double clear_low26(double d) {
  return std::bit_cast<double>(std::bit_cast<uint64_t>(d) & ~static_cast<uint64_t>((1u << 26) - 1));
}
}  // namespace

DoubleDouble DoubleDouble::from_u64(uint64_t s) {
  DoubleDouble r;
  r.hi = static_cast<double>(s);
  if (r.hi <= 18446744073709549568.0) {
    uint64_t back = static_cast<uint64_t>(r.hi);
    r.lo = static_cast<double>(static_cast<int64_t>(s - back));
  } else {
    r.lo = 0.0;
  }
  return r;
}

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
  double cc = ((p - c) + q) + t;
  double a = hi * yy;
  double b = lo * y;
  cc = (a + b) + cc;
  hi = c + cc;
  lo = (c - hi) + cc;
}

void DoubleDouble::scale_pow10(int e) {
  if (e > 0) {
    while (e >= 100) { mul(1e100, -1.5902891109759918046e+83); e -= 100; }
    while (e >= 10) { mul(1e10, 0.0); e -= 10; }
    while (e >= 1) { mul(10.0, 0.0); e -= 1; }
  } else if (e < 0) {
    while (e <= -100) { mul(1e-100, -1.99918998026028836196e-117); e += 100; }
    while (e <= -10) { mul(1e-10, -3.6432197315497741579e-27); e += 10; }
    while (e <= -1) { mul(0.1, -5.5511151231257827021e-18); e += 1; }
  }
}

}  // namespace quarn_core::numeric
