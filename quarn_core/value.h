#pragma once
// The owned SQL value every computation of the engine works on.
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quarn_ext/value_type.h"
#include "quarn_core/numeric/numeric.h"
#include "quarn_core/value_ref.h"

namespace quarn_core::types {

// Text with its subtype. The bytes are an owned string or a view of
// constant text that lives as long as the program; copying shares the latter.
struct Text {
  std::variant<std::string, std::string_view> value;
  TextSubtype subtype = TextSubtype::Text;

  Text() = default;
  explicit Text(std::string s, TextSubtype st = TextSubtype::Text) : value(std::move(s)), subtype(st) {}
  // The copy builds the string before the variant holds it: the variant's
  // own copy constructor, when the string's allocation throws, destroys an
  // alternative that was never built (this standard library takes a
  // variant of a string and a view for one that is never valueless).
  Text(const Text& o) : value(copy_of(o.value)), subtype(o.subtype) {}
  Text(Text&&) noexcept = default;
  Text& operator=(const Text& o) {
    if (this != &o) *this = Text(o);
    return *this;
  }
  Text& operator=(Text&&) noexcept = default;
  // `s` must outlive every copy (engine constants).
  static Text from_static(std::string_view s, TextSubtype st = TextSubtype::Text) {
    Text t;
    t.value = s;
    t.subtype = st;
    return t;
  }
  std::string_view as_str() const {
    return value.index() == 0 ? std::string_view(std::get<0>(value)) : std::get<1>(value);
  }
  bool is_json() const { return subtype == TextSubtype::Json; }
  std::string to_string() const { return std::string(as_str()); }
  // Text { value: "abc", subtype: Text }
  std::string debug() const;

 private:
  using Bytes = std::variant<std::string, std::string_view>;
  static Bytes copy_of(const Bytes& b) {
    if (b.index() == 1) return Bytes(std::in_place_index<1>, std::get<1>(b));
    return Bytes(std::in_place_index<0>, std::get<0>(b));
  }
};

std::string debug(TextSubtype st);

using ValueType = quarn_ext::types::ValueType;
// "NULL", "INT", "REAL", "TEXT", "BLOB", "ERROR".
const char* to_string(ValueType t);

class Value {
 public:
  enum class Kind : uint8_t { Null, Numeric, Text, Blob };
  using Blob = std::vector<uint8_t>;

  Value() = default;
  static Value null() { return Value(); }
  static Value numeric(numeric::Numeric n) { return Value(Data(std::in_place_index<1>, n)); }
  static Value integer(int64_t i) { return numeric(numeric::Numeric::integer(i)); }
  static Value from_float(numeric::NonNan f) { return numeric(numeric::Numeric::from_float(f)); }
  // NULL for a NaN.
  static Value real(double d);
  static Value text(std::string s, TextSubtype st = TextSubtype::Text) {
    return Value(Data(std::in_place_index<2>, Text(std::move(s), st)));
  }
  static Value text(Text t) { return Value(Data(std::in_place_index<2>, std::move(t))); }
  static Value static_text(std::string_view s, TextSubtype st = TextSubtype::Text) {
    return Value(Data(std::in_place_index<2>, Text::from_static(s, st)));
  }
  static Value blob(Blob b) { return Value(Data(std::in_place_index<3>, std::move(b))); }
  static Value blob(std::span<const uint8_t> b) { return blob(Blob(b.begin(), b.end())); }

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return data_.index() == 0; }
  bool is_numeric() const { return data_.index() == 1; }
  bool is_integer() const { return is_numeric() && std::get<1>(data_).is_integer(); }
  bool is_float() const { return is_numeric() && std::get<1>(data_).is_float(); }
  bool is_text() const { return data_.index() == 2; }
  bool is_blob() const { return data_.index() == 3; }

  // Valid only for the matching kind.
  numeric::Numeric as_numeric() const { return std::get<1>(data_); }
  int64_t as_integer() const { return std::get<1>(data_).as_integer(); }
  double as_float() const { return std::get<1>(data_).as_float().get(); }
  const Text& as_text() const { return std::get<2>(data_); }
  Text& as_text_mut() { return std::get<2>(data_); }
  const Blob& as_blob() const { return std::get<3>(data_); }
  Blob& as_blob_mut() { return std::get<3>(data_); }
  // Makes this value the number, in place when it already is one. A number
  // over a number, what accumulators and scans store row after row, is two
  // stores without a call; a change of kind (which may free text or a blob)
  // is out of line, so that the common case stays small enough to inline.
  [[gnu::always_inline]] void set_numeric(numeric::Numeric n) {
    if (auto* cur = std::get_if<1>(&data_)) [[likely]] *cur = n;
    else become_numeric(n);
  }
  [[gnu::always_inline]] void set_integer(int64_t i) { set_numeric(numeric::Numeric::integer(i)); }
  // NULL for a NaN, as real() makes it.
  [[gnu::always_inline]] void set_real(double d) {
    if (auto f = numeric::NonNan::make(d)) [[likely]] set_numeric(numeric::Numeric::from_float(*f));
    else become_null();
  }
  std::optional<int64_t> try_integer() const {
    if (is_integer()) return as_integer();
    return std::nullopt;
  }

  // Numbers and NULL, what the interpreter reads most, without a call.
  ValueRef as_ref() const {
    if (data_.index() == 1) return ValueRef::numeric(std::get<1>(data_));
    if (data_.index() == 0) return ValueRef();
    return as_ref_bytes();
  }
  ValueType value_type() const;

  // Display: NULL as "", REAL through format_float, blobs read as UTF-8.
  std::string to_string() const;
  // Null, Numeric(Integer(5)), Text(Text { value: "a", subtype: Text }), Blob([1, 2]).
  std::string debug() const;

  // SQL CAST to a type name (by the name's affinity); never fails.
  Value exec_cast(std::string_view type_name) const;

  friend std::weak_ordering operator<=>(const Value& a, const Value& b) { return a.as_ref() <=> b.as_ref(); }
  friend bool operator==(const Value& a, const Value& b) { return a.as_ref() == b.as_ref(); }

 private:
  using Data = std::variant<std::monostate, numeric::Numeric, Text, Blob>;
  ValueRef as_ref_bytes() const;
  void become_numeric(numeric::Numeric n);
  void become_null();
  explicit Value(Data d) : data_(std::move(d)) {}
  Data data_;
};

// "(3, Null)".
std::string debug_indexed(size_t index, const Value& v);

// The operand of the bitwise operators.
struct NullableInteger {
  std::optional<int64_t> value;  // nothing is NULL
  static NullableInteger from(const Value& v);
  friend bool operator==(const NullableInteger&, const NullableInteger&) = default;
};

// Bytes read as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
inline std::string utf8_lossy(std::span<const uint8_t> bytes) {
  return utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace quarn_core::types

namespace quarn_core {
using types::NullableInteger;
using types::Text;
using types::Value;
using types::ValueType;
}  // namespace quarn_core
