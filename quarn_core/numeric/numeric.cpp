/*
 * Orders and computes with numbers that are either 64-bit integers or doubles. Arithmetic on two
 * integers stays exact while the result fits and otherwise falls back to double, where
 * Numeric::real turns a NaN into an empty result. Mixed comparisons go through compare_float_int,
 * so a large integer is not rounded first.
 */
#include "quarn_core/numeric/numeric.h"

#include <cmath>

#include "quarn_core/numeric/text_to_number.h"

namespace quarn_core::numeric {

std::weak_ordering compare_float_int(double f, int64_t i) {
  // Both bounds, -2^63 and 2^63, are exact doubles. The lower one is itself a valid int64_t, hence
  // < here and >= for the upper. Infinities end here too.
  if (f < -9223372036854775808.0) return std::weak_ordering::less;
  if (f >= 9223372036854775808.0) return std::weak_ordering::greater;
  int64_t t = static_cast<int64_t>(f);  // in range: truncation is defined
  if (t != i) return t < i ? std::weak_ordering::less : std::weak_ordering::greater;
  // Equal whole parts leave the fraction to decide: -1.5 truncates to -1, yet is less than -1. The
  // conversion is exact because i equals a truncated double.
  double di = static_cast<double>(i);
  if (f < di) return std::weak_ordering::less;
  if (f > di) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

std::weak_ordering operator<=>(Numeric a, Numeric b) {
  if (a.is_integer() && b.is_integer()) {
    return a.i_ < b.i_ ? std::weak_ordering::less
                       : (a.i_ > b.i_ ? std::weak_ordering::greater : std::weak_ordering::equivalent);
  }
  if (a.is_float() && b.is_float()) return a.f_ <=> b.f_;
  if (a.is_float()) return compare_float_int(a.f_.get(), b.i_);
  // Comparing 0 with an ordering reverses it: 1 against 1.5 asks for 1.5 against 1, gets greater
  // and returns less.
  return 0 <=> compare_float_int(b.f_.get(), a.i_);
}

std::string Numeric::debug() const {
  if (is_integer()) return "Integer(" + std::to_string(i_) + ")";
  return "Float(" + f_.debug() + ")";
}

namespace {
enum class Op { Add, Sub, Mul };

std::optional<Numeric> float_op(Op op, double a, double b) {
  double r = 0;
  switch (op) {
    case Op::Add: r = a + b; break;
    case Op::Sub: r = a - b; break;
    case Op::Mul: r = a * b; break;
  }
  return Numeric::real(r);
}

// INT64_MAX + 1 overflows and is computed again in double, giving 2^63 as a real.
std::optional<Numeric> checked(Op op, Numeric a, Numeric b) {
  if (a.is_integer() && b.is_integer()) {
    int64_t r = 0;
    bool overflow = false;
    switch (op) {
      case Op::Add: overflow = __builtin_add_overflow(a.as_integer(), b.as_integer(), &r); break;
      case Op::Sub: overflow = __builtin_sub_overflow(a.as_integer(), b.as_integer(), &r); break;
      case Op::Mul: overflow = __builtin_mul_overflow(a.as_integer(), b.as_integer(), &r); break;
    }
    if (!overflow) return Numeric::integer(r);
  }
  return float_op(op, a.to_f64(), b.to_f64());
}
}  // namespace

std::optional<Numeric> Numeric::checked_add(Numeric rhs) const { return checked(Op::Add, *this, rhs); }
std::optional<Numeric> Numeric::checked_sub(Numeric rhs) const { return checked(Op::Sub, *this, rhs); }
std::optional<Numeric> Numeric::checked_mul(Numeric rhs) const { return checked(Op::Mul, *this, rhs); }

std::optional<Numeric> Numeric::checked_div(Numeric rhs) const {
  if (is_integer() && rhs.is_integer()) {
    int64_t a = as_integer(), b = rhs.as_integer();
    // 7 / 2 gives 3, truncated toward zero. INT64_MIN / -1 does not fit and becomes the real 2^63;
    // a zero divisor falls through to the check on b as a double.
    if (b != 0 && !(a == INT64_MIN && b == -1)) return Numeric::integer(a / b);
  }
  double a = to_f64(), b = rhs.to_f64();
  if (b == 0.0) return std::nullopt;
  return Numeric::real(a / b);
}

}  // namespace quarn_core::numeric
