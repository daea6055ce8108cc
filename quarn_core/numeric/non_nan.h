#pragma once
// A double that is never NaN: the REAL payload of every engine value.
#include <compare>
#include <optional>
#include <string>

namespace quarn_core::numeric {

class NonNan {
 public:
  // Nothing for a NaN; infinities, -0.0 and subnormals are kept.
  static std::optional<NonNan> make(double d) {
    if (d != d) return std::nullopt;
    return NonNan(d);
  }
  // For callers that have already ruled out NaN.
  static constexpr NonNan unchecked(double d) { return NonNan(d); }

  constexpr double get() const { return v_; }

  friend constexpr bool operator==(NonNan a, NonNan b) { return a.v_ == b.v_; }
  // Total because NaN cannot occur; -0.0 equals 0.0.
  friend constexpr std::weak_ordering operator<=>(NonNan a, NonNan b) {
    if (a.v_ < b.v_) return std::weak_ordering::less;
    if (a.v_ > b.v_) return std::weak_ordering::greater;
    return std::weak_ordering::equivalent;
  }

  // Shortest round-trip decimal, positional, no fraction when integral
  // (1.0 -> "1", 1e20 -> "100000000000000000000", -0.0 -> "-0", inf).
  std::string to_string() const;
  // "NonNan(1.5)", the double in the shortest round-trip display form.
  std::string debug() const;

 private:
  constexpr explicit NonNan(double d) : v_(d) {}
  double v_;
};

// Shortest round-trip text of a double with at least one fraction digit,
// switching to exponent form (1e16, 1.5e-7) for magnitudes from 1e16 up or
// below 1e-4; infinities as inf and -inf.
std::string format_shortest(double d);

}  // namespace quarn_core::numeric
