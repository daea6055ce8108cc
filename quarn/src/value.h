#pragma once
// The value an embedder binds and reads back: one of five plain forms,
// owning its bytes. It converts to and from the engine's value at the edge
// of every statement operation.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quarn_core::types {
class Value;
}
namespace quarn_core::vdbe {
struct BoundValue;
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
  // Each is empty unless the value has that form. The integer inline: a
  // statement's numbers are bound through it, many a run.
  std::optional<int64_t> as_integer() const {
    if (const auto* i = std::get_if<1>(&data_)) return *i;
    return std::nullopt;
  }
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

// A text or blob lent to one run of a statement instead of moved into it,
// as SQLite's SQLITE_STATIC: the bytes stay the caller's. The caller keeps
// them alive and unchanged while the run may read them: Statement::execute
// with a tuple lets go of them when its run ends (done or failed) and, for
// a run left unfinished, when the run is dropped. A Lent of nothing binds
// NULL.
class Lent {
 public:
  Lent() = default;
  static Lent text(std::string_view s) { return Lent(Value::Kind::Text, s.data(), s.size()); }
  static Lent blob(std::span<const uint8_t> b) { return Lent(Value::Kind::Blob, b.data(), b.size()); }
  // Null, Text or Blob.
  Value::Kind kind() const { return kind_; }
  std::string_view as_text() const { return {static_cast<const char*>(bytes_), size_}; }
  std::span<const uint8_t> as_blob() const { return {static_cast<const uint8_t*>(bytes_), size_}; }

 private:
  Lent(Value::Kind k, const void* p, size_t n) : kind_(k), bytes_(p), size_(n) {}
  Value::Kind kind_ = Value::Kind::Null;
  const void* bytes_ = nullptr;
  size_t size_ = 0;
};

inline Lent lend(std::string_view s) { return Lent::text(s); }
inline Lent lend(const std::string& s) { return Lent::text(s); }
inline Lent lend(std::span<const uint8_t> b) { return Lent::blob(b); }
// A text the caller may not have: NULL without one.
inline Lent lend(const std::optional<std::string>& s) { return s ? Lent::text(*s) : Lent(); }

// One parameter of a run as the caller gives it: a Value the statement
// takes over, or bytes lent to it.
class Arg {
 public:
  template <class T>
    requires std::constructible_from<Value, T>
  Arg(T&& v) : value_(std::forward<T>(v)) {}  // NOLINT
  Arg(Lent l) : lent_(l) {}                   // NOLINT
  Arg() = default;
  bool is_lent() const { return lent_.kind() != Value::Kind::Null; }

 private:
  Value value_;
  Lent lent_;

  friend void to_engine(std::span<Arg> args, std::span<quarn_core::vdbe::BoundValue> slots);
};

// For binding: a NaN becomes NULL; text is plain text; the bytes of text
// and blobs move into the engine value (taken by reference: a binding
// makes no copy of the value on the way).
quarn_core::types::Value to_engine(Value&& v);
quarn_core::types::Value to_engine(const Value& v);
// Into the parameters' slots, from the first of `args` on: each value
// moved in as above, or its lent bytes shown where they lie.
void to_engine(std::span<Arg> args, std::span<quarn_core::vdbe::BoundValue> slots);
// For reading: text of either subtype (JSON included) reads as Text; an
// engine float always reads as Real, an engine integer as Integer.
Value from_engine(const quarn_core::types::Value& v);

}  // namespace quarn::value

namespace quarn {
using value::Arg;
using value::lend;
using value::Lent;
using value::Value;
}
