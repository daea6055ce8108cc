/*
 * Evaluates SQL numeric functions. Most arguments first pass through one of two helpers:
 * numeric_arg accepts whatever converts, while strict_arg and strict_real turn away blobs and
 * partly numeric texts. The arithmetic then runs on doubles, with integers kept apart where a
 * double would lose digits. An unusable argument or a NaN result comes back as NULL, not as an
 * error.
 */
#include "quarn_core/functions/numeric_functions.h"

#include <cmath>
#include <cstdio>
#include <optional>

#include "quarn_core/numeric/text_to_number.h"

namespace quarn_core::functions {

namespace {

// Two to the 52nd power: from here up a double has no fraction bits left, so rounding or
// truncating cannot change it.
constexpr double kTwo52 = 4503599627370496.0;

// Numeric conversion (round): any value but NULL is a number.
std::optional<double> numeric_arg(const ValueRef& v) {
  if (v.is_null()) return std::nullopt;
  if (v.is_numeric()) return v.as_numeric().to_f64();
  auto n = numeric::Numeric::from_value(v.to_owned());
  return n ? std::optional<double>(n->to_f64()) : std::nullopt;
}

// Strict conversion: numbers, and texts that are wholly a number.
std::optional<numeric::Numeric> strict_arg(const ValueRef& v) {
  if (v.is_numeric()) return v.as_numeric();
  if (!v.is_text()) return std::nullopt;
  auto p = numeric::str_to_f64(v.as_text());
  if (!p || !p->is_whole()) return std::nullopt;
  // A whole number in text stays an integer, so '7' gives floor an integer result. Digits too
  // large for 64 bits, such as 9223372036854775808, go on as a real.
  if (!p->is_real()) {
    auto i = numeric::str_to_i64_checked(v.as_text());
    if (i) return numeric::Numeric::integer(*i);
  }
  return numeric::Numeric::real(p->value);
}

std::optional<double> strict_real(const ValueRef& v) {
  auto n = strict_arg(v);
  return n ? std::optional<double>(n->to_f64()) : std::nullopt;
}

}  // namespace

Value exec_round(const ValueRef& x, const ValueRef* digits) {
  auto xv = numeric_arg(x);
  if (!xv) return Value();
  double p = 0;
  if (digits) {
    auto d = numeric_arg(*digits);
    if (!d) return Value();
    p = *d;
  }
  double v = *xv;
  if (std::fabs(v) > kTwo52) return Value::real(v);
  // The bounds are applied while p is still a double, since casting a huge count such as 1e300 to
  // int would be undefined. Counts below 1, negative ones included, mean no decimals.
  if (p < 1) p = 0;
  if (p > 30) p = 30;
  int prec = static_cast<int>(p);
  // Halves go away from zero here: 2.5 becomes trunc(3.0) = 3 and -2.5 becomes trunc(-3.0) = -3.
  if (prec == 0) return Value::real(v >= 0 ? std::trunc(v + 0.5) : std::trunc(v - 0.5));
  // printf rounds the exact binary value correctly, halves to even.
  char buf[400];
  // At most 16 integer digits and 30 decimals reach buf, because larger values returned above.
  // 2.675 is stored slightly below that, so two decimals give 2.67.
  std::snprintf(buf, sizeof buf, "%.*f", prec, v);
  auto back = numeric::str_to_f64(buf);
  return Value::real(back ? back->value : v);
}

Result<Value> exec_abs(const ValueRef& x) {
  switch (x.kind()) {
    case ValueRef::Kind::Null: return Value();
    case ValueRef::Kind::Numeric:
      if (x.is_integer()) {
        if (x.as_integer() == INT64_MIN) return Err(TolveError(TolveError::Kind::IntegerOverflow));
        return Value::integer(x.as_integer() < 0 ? -x.as_integer() : x.as_integer());
      }
      return Value::real(std::fabs(x.as_float()));
    case ValueRef::Kind::Text:
    case ValueRef::Kind::Blob: {
      std::string_view s = x.is_text() ? x.as_text()
                                       : std::string_view(reinterpret_cast<const char*>(x.as_blob().data()),
                                                          x.as_blob().size());
      auto p = numeric::str_to_f64(s);
      // Text and blobs give a real even when they hold an integer: '-5' gives 5.0.
      return Value::real(std::fabs(p ? p->value : 0.0));
    }
  }
  return Value();
}

Value exec_sign(const ValueRef& x) {
  auto n = strict_arg(x);
  if (!n) return Value();
  if (n->is_integer()) return Value::integer(n->as_integer() > 0 ? 1 : (n->as_integer() < 0 ? -1 : 0));
  double d = n->to_f64();
  return Value::integer(d > 0 ? 1 : (d < 0 ? -1 : 0));
}

Value exec_math_log(const ValueRef& x, const ValueRef* base) {
  auto xv = strict_real(x);
  if (!xv || *xv <= 0) return Value();
  if (!base) return Value::real(std::log10(*xv));
  auto b = strict_real(*base);
  if (!b || *b <= 0 || *b == 1) return Value();
  if (*b == 2) return Value::real(std::log2(*xv));
  if (*b == 10) return Value::real(std::log10(*xv));
  double lb = std::log(*b);
  // A base between 0 and 1 has a negative logarithm and gives NULL: for 0.5, lb is about -0.69.
  if (lb <= 0) return Value();
  return Value::real(std::log(*xv) / lb);
}

Value exec_math_unary(MathFunc f, const ValueRef& x) {
  auto n = strict_arg(x);
  if (!n) return Value();
  // Integers skip the double, which could not hold one such as 9007199254740993 exactly.
  if (n->is_integer() &&
      (f == MathFunc::Ceil || f == MathFunc::Ceiling || f == MathFunc::Floor || f == MathFunc::Trunc)) {
    return Value::integer(n->as_integer());
  }
  const double v = n->to_f64();
  double r;
  switch (f) {
    case MathFunc::Acos: r = std::acos(v); break;
    case MathFunc::Acosh: r = std::acosh(v); break;
    case MathFunc::Asin: r = std::asin(v); break;
    case MathFunc::Asinh: r = std::asinh(v); break;
    case MathFunc::Atan: r = std::atan(v); break;
    // Half of ln((1+v)/(1-v)), rearranged for log1p to keep precision near zero: v = 0.5 gives 0.5
    // * ln(3), about 0.549.
    case MathFunc::Atanh: r = 0.5 * std::log1p(2 * v / (1 - v)); break;
    case MathFunc::Ceil:
    case MathFunc::Ceiling: r = std::ceil(v); break;
    case MathFunc::Cos: r = std::cos(v); break;
    case MathFunc::Cosh: r = std::cosh(v); break;
    case MathFunc::Degrees: r = v * 57.29577951308232; break;
    case MathFunc::Exp: r = std::exp(v); break;
    case MathFunc::Floor: r = std::floor(v); break;
    case MathFunc::Ln:
      // Zero needs this test: its logarithm is minus infinity, not NaN, so the conversion at the
      // end would not make it NULL.
      if (v <= 0) return Value();
      r = std::log(v);
      break;
    case MathFunc::Log10:
      if (v <= 0) return Value();
      r = std::log10(v);
      break;
    case MathFunc::Log2:
      if (v <= 0) return Value();
      r = std::log2(v);
      break;
    case MathFunc::Radians: r = v * 0.017453292519943295; break;
    case MathFunc::Sin: r = std::sin(v); break;
    case MathFunc::Sinh: r = std::sinh(v); break;
    case MathFunc::Sqrt: r = std::sqrt(v); break;
    case MathFunc::Tan: r = std::tan(v); break;
    case MathFunc::Tanh: r = std::tanh(v); break;
    case MathFunc::Trunc: r = std::fabs(v) >= kTwo52 ? v : std::trunc(v); break;
    default: return Value();
  }
  return Value::real(r);  // NaN gives NULL
}

Value exec_math_binary(MathFunc f, const ValueRef& a, const ValueRef& b) {
  auto x = strict_real(a);
  auto y = strict_real(b);
  if (!x || !y) return Value();
  switch (f) {
    case MathFunc::Atan2: return Value::real(std::atan2(*x, *y));
    case MathFunc::Pow:
    case MathFunc::Power: return Value::real(std::pow(*x, *y));
    // fmod keeps the sign of the first argument, so mod(-7, 3) is -1.0; a zero divisor gives NaN
    // and thus NULL.
    case MathFunc::Mod: return Value::real(std::fmod(*x, *y));
    default: return Value();
  }
}

}  // namespace quarn_core::functions
