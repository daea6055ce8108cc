#pragma once
// The parameters of one run of a statement and the conversion that makes
// them from what a caller passes. Positions are 1-based when bound: the
// value at list position i goes to parameter i + 1.
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "quarn/src/error.h"
#include "quarn/src/value.h"

namespace quarn::params {

class Params {
 public:
  enum class Kind : uint8_t { None = 0, Positional = 1, Named = 2, Lent = 3 };
  using Positional = std::vector<Value>;
  // Positional values that stay the caller's: numbers are read, texts and
  // blobs shown where they lie (as quarn::Lent is). The caller keeps them
  // alive and unchanged until the run ends: Statement::execute lets go of
  // them then (a query binds copies).
  using Lent = std::span<const Value>;
  // A name as the statement writes it, with its prefix (":a", "$a", "?3").
  using Named = std::vector<std::pair<std::string, Value>>;

  Params() = default;
  static Params none() { return Params(); }
  static Params positional(Positional v) { return Params(Data(std::in_place_index<1>, std::move(v))); }
  static Params named(Named v) { return Params(Data(std::in_place_index<2>, std::move(v))); }
  static Params lent(Lent v) { return Params(Data(std::in_place_index<3>, v)); }

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  Positional* as_positional() { return std::get_if<1>(&data_); }
  Named* as_named() { return std::get_if<2>(&data_); }
  const Lent* as_lent() const { return std::get_if<3>(&data_); }

 private:
  using Data = std::variant<std::monostate, Positional, Named, Lent>;
  explicit Params(Data d) : data_(std::move(d)) {}
  Data data_;
};

// IntoParams: Params as they are; the empty tuple gives None; a tuple of
// values (anything a Value converts from) gives Positional in tuple order.
// None of these fails; the Result leaves room for conversions that can.
inline Result<Params> into_params(Params p) { return p; }
inline Result<Params> into_params(std::tuple<>) { return Params::none(); }
template <class... Ts>
  requires(sizeof...(Ts) > 0 && (std::is_constructible_v<Value, Ts> && ...))
Result<Params> into_params(std::tuple<Ts...> t) {
  return std::apply(
      [](auto&&... vs) {
        Params::Positional out;
        out.reserve(sizeof...(vs));
        (out.emplace_back(std::move(vs)), ...);
        return Params::positional(std::move(out));
      },
      std::move(t));
}

template <class T>
concept IntoParams = requires(T t) {
  { into_params(std::move(t)) } -> std::same_as<Result<Params>>;
};

}  // namespace quarn::params

namespace quarn {
using params::IntoParams;
using params::Params;
}
