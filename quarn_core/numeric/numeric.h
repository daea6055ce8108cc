#pragma once
// The number of SQL arithmetic: a 64-bit integer or a never-NaN double.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include "quarn_core/numeric/non_nan.h"

namespace quarn_core::types {
class Value;
}

namespace quarn_core::numeric {

class Numeric {
 public:
  enum class Kind : uint8_t { Integer, Float };

  constexpr Numeric() : kind_(Kind::Integer), i_(0) {}
  static constexpr Numeric integer(int64_t i) { return Numeric(i); }
  static constexpr Numeric from_float(NonNan f) { return Numeric(f); }
  // Nothing for a NaN.
  static std::optional<Numeric> real(double d) {
    auto f = NonNan::make(d);
    if (!f) return std::nullopt;
    return Numeric(*f);
  }

  constexpr Kind kind() const { return kind_; }
  constexpr bool is_integer() const { return kind_ == Kind::Integer; }
  constexpr bool is_float() const { return kind_ == Kind::Float; }
  // Valid only for the matching kind.
  constexpr int64_t as_integer() const { return i_; }
  constexpr NonNan as_float() const { return f_; }
  // The number as a double (an integer converted to the nearest double).
  constexpr double to_f64() const { return kind_ == Kind::Integer ? static_cast<double>(i_) : f_.get(); }

  // A value as a number for arithmetic; nothing for NULL. Text (and a blob
  // read as text) takes its leading number, 0 when there is none.
  static std::optional<Numeric> from_value(const types::Value& v);

  // Nothing when the result is not a number (NaN, division by zero).
  std::optional<Numeric> checked_add(Numeric rhs) const;
  std::optional<Numeric> checked_sub(Numeric rhs) const;
  std::optional<Numeric> checked_mul(Numeric rhs) const;
  std::optional<Numeric> checked_div(Numeric rhs) const;

  // Exact order between integers and reals (1 == 1.0; 2^53+1 > 2^53 as REAL).
  friend std::weak_ordering operator<=>(Numeric a, Numeric b);
  friend bool operator==(Numeric a, Numeric b) { return (a <=> b) == 0; }

  // "Integer(5)" / "Float(NonNan(1.5))".
  std::string debug() const;

 private:
  constexpr explicit Numeric(int64_t i) : kind_(Kind::Integer), i_(i) {}
  constexpr explicit Numeric(NonNan f) : kind_(Kind::Float), f_(f) {}
  Kind kind_;
  union {
    int64_t i_;
    NonNan f_;
  };
};

// Order of a REAL against an INTEGER, exact without converting the integer.
std::weak_ordering compare_float_int(double f, int64_t i);

}  // namespace quarn_core::numeric
