#pragma once
// The value a template variable resolves to, before and between filters, and
// its text form. Pure values; nothing here reads the clock.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace orrindb_cal {

// The progressive-disclosure level of a rendering ("summary", "headlines",
// "full").
enum class DisclosureLevel : uint8_t { Summary, Headlines, Full };
std::string_view disclosure_level_name(DisclosureLevel level);

class ResolvedValue {
 public:
  // The alternatives of `value`, in the same order.
  enum class Kind : uint8_t { Str, Float, Int, Bool, List, Null };
  using Storage = std::variant<std::string, double, int64_t, bool, std::vector<std::string>, std::monostate>;

  ResolvedValue() : value(std::monostate{}) {}
  static ResolvedValue str(std::string s) { return ResolvedValue(std::in_place_index<0>, std::move(s)); }
  static ResolvedValue real(double v) { return ResolvedValue(std::in_place_index<1>, v); }
  static ResolvedValue integer(int64_t v) { return ResolvedValue(std::in_place_index<2>, v); }
  static ResolvedValue boolean(bool v) { return ResolvedValue(std::in_place_index<3>, v); }
  static ResolvedValue list(std::vector<std::string> items) {
    return ResolvedValue(std::in_place_index<4>, std::move(items));
  }
  static ResolvedValue null() { return ResolvedValue(); }

  Kind kind() const { return static_cast<Kind>(value.index()); }
  const std::string& as_str() const { return std::get<0>(value); }
  double as_float() const { return std::get<1>(value); }
  int64_t as_int() const { return std::get<2>(value); }
  bool as_bool() const { return std::get<3>(value); }
  const std::vector<std::string>& as_list() const { return std::get<4>(value); }

  // Conditional blocks and `default` test this: a non-empty text or list, a
  // number other than zero (NaN is truthy, -0.0 is not), true. Null never.
  bool is_truthy() const;

  // The text written out: whole floats without a fraction ("2"), others
  // with exactly two decimals ("2.50"), lists joined with ", ", Null empty.
  std::string to_display() const;

  friend bool operator==(const ResolvedValue&, const ResolvedValue&) = default;

  Storage value;

 private:
  // Built in place: moving a whole variant in trips a false
  // maybe-uninitialized warning of GCC 12.
  template <size_t I, class A>
  ResolvedValue(std::in_place_index_t<I> at, A&& a) : value(at, std::forward<A>(a)) {}
};

// A float as a signed 64-bit integer: truncated toward zero, saturating at
// the ends of the range, NaN as 0.
int64_t saturating_to_i64(double v);

// The items with the separator between each two.
std::string join_texts(const std::vector<std::string>& items, std::string_view separator);

}  // namespace orrindb_cal
