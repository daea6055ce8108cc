#pragma once
// The value an embedder binds and reads back: one of five plain forms,
// owning its bytes. It converts to and from the engine's value at the edge
// of every statement operation.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quarn_core::types {
class Value;
}

namespace quarn::value {

class Value {
 public:
  // The tags are fixed: callers switch on them.
  enum class Kind : uint8_t { Null = 0, Integer = 1, Real = 2, Text = 3, Blob = 4 };
  using Blob = std::vector<uint8_t>;

  Value() = default;
  static Value null() { return Value(); }
  static Value integer(int64_t i) { return Value(i); }
  static Value real(double d) { return Value(d); }
  static Value text(std::string s) { return Value(std::move(s)); }
  static Value blob(Blob b) { return Value(std::move(b)); }

  // Conversions so that parameter tuples can hold plain C++ values.
  Value(std::nullptr_t) {}  // NOLINT
  Value(std::nullopt_t) {}  // NOLINT
  template <std::integral I>
  Value(I i) : data_(std::in_place_index<1>, static_cast<int64_t>(i)) {}  // NOLINT
  template <std::floating_point F>
  Value(F f) : data_(std::in_place_index<2>, static_cast<double>(f)) {}  // NOLINT
  Value(std::string s) : data_(std::in_place_index<3>, std::move(s)) {}  // NOLINT
  Value(std::string_view s) : data_(std::in_place_index<3>, std::string(s)) {}  // NOLINT
  Value(const char* s) : data_(std::in_place_index<3>, std::string(s)) {}  // NOLINT
  Value(Blob b) : data_(std::in_place_index<4>, std::move(b)) {}  // NOLINT
  template <class T>
    requires std::constructible_from<Value, T>
  Value(std::optional<T> o) : Value(o ? Value(std::move(*o)) : Value()) {}  // NOLINT

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return data_.index() == 0; }
  // Each is empty unless the value has that form.
  std::optional<int64_t> as_integer() const;
  std::optional<double> as_real() const;
  const std::string* as_text() const { return std::get_if<3>(&data_); }
  const Blob* as_blob() const { return std::get_if<4>(&data_); }

  // Null, Integer(5), Real(1.5), Text("a"), Blob([1, 2]).
  std::string debug() const;

  friend bool operator==(const Value& a, const Value& b) = default;

 private:
  std::variant<std::monostate, int64_t, double, std::string, Blob> data_;

  friend quarn_core::types::Value to_engine(Value&& v);
};

// For binding: a NaN becomes NULL; text is plain text; the bytes of text
// and blobs move into the engine value (taken by reference: a binding
// makes no copy of the value on the way).
quarn_core::types::Value to_engine(Value&& v);
quarn_core::types::Value to_engine(const Value& v);
// For reading: text of either subtype (JSON included) reads as Text; an
// engine float always reads as Real, an engine integer as Integer.
Value from_engine(const quarn_core::types::Value& v);

}  // namespace quarn::value

namespace quarn {
using value::Value;
}
