#pragma once
// A borrowed SQL value: numbers copied, text and blob bytes viewed in place
// (a record payload, a register). Valid as long as what it borrows from.
#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "quarn_core/numeric/numeric.h"

namespace quarn_core::types {

class Value;

enum class TextSubtype : uint8_t { Text, Json };

class ValueRef {
 public:
  enum class Kind : uint8_t { Null, Numeric, Text, Blob };

  constexpr ValueRef() : kind_(Kind::Null), sub_(TextSubtype::Text), num_() {}
  static constexpr ValueRef null() { return ValueRef(); }
  static constexpr ValueRef numeric(numeric::Numeric n) {
    ValueRef r;
    r.kind_ = Kind::Numeric;
    r.num_ = n;
    return r;
  }
  static constexpr ValueRef integer(int64_t i) { return numeric(numeric::Numeric::integer(i)); }
  static constexpr ValueRef from_float(numeric::NonNan f) { return numeric(numeric::Numeric::from_float(f)); }
  // NULL for a NaN.
  static ValueRef real(double d);
  static constexpr ValueRef text(std::string_view s, TextSubtype st = TextSubtype::Text) {
    ValueRef r;
    r.kind_ = Kind::Text;
    r.sub_ = st;
    r.bytes_ = {s.data(), s.size()};
    return r;
  }
  static ValueRef blob(std::span<const uint8_t> b) {
    ValueRef r;
    r.kind_ = Kind::Blob;
    r.bytes_ = {reinterpret_cast<const char*>(b.data()), b.size()};
    return r;
  }

  constexpr Kind kind() const { return kind_; }
  constexpr bool is_null() const { return kind_ == Kind::Null; }
  constexpr bool is_numeric() const { return kind_ == Kind::Numeric; }
  constexpr bool is_integer() const { return kind_ == Kind::Numeric && num_.is_integer(); }
  constexpr bool is_float() const { return kind_ == Kind::Numeric && num_.is_float(); }
  constexpr bool is_text() const { return kind_ == Kind::Text; }
  constexpr bool is_blob() const { return kind_ == Kind::Blob; }

  // Valid only for the matching kind.
  constexpr numeric::Numeric as_numeric() const { return num_; }
  constexpr int64_t as_integer() const { return num_.as_integer(); }
  constexpr double as_float() const { return num_.as_float().get(); }
  constexpr std::string_view as_text() const { return {bytes_.p, bytes_.n}; }
  constexpr TextSubtype subtype() const { return sub_; }
  std::span<const uint8_t> as_blob() const { return {reinterpret_cast<const uint8_t*>(bytes_.p), bytes_.n}; }

  Value to_owned() const;

  // The same text as Value::to_string: NULL as "", REAL through
  // format_float, blobs read as UTF-8.
  std::string to_string() const;
  // The form JSON path arguments and strftime take: NULL as "NULL", REAL
  // in the shortest form that reads back to the same double.
  std::string display_text() const;
  std::string debug() const;

  // The total order of values: NULL < numbers < text < blob; integers and
  // reals compare exactly; text and blobs bytewise. Collations are not applied.
  friend std::weak_ordering operator<=>(const ValueRef& a, const ValueRef& b);
  friend bool operator==(const ValueRef& a, const ValueRef& b) { return (a <=> b) == 0; }

 private:
  struct Bytes {
    const char* p;
    size_t n;
  };
  Kind kind_;
  TextSubtype sub_;
  union {
    numeric::Numeric num_;
    Bytes bytes_;
  };
};

// Bytewise order of two byte strings, the shorter one first on a tie.
std::weak_ordering compare_bytes(std::string_view a, std::string_view b);

}  // namespace quarn_core::types

namespace quarn_core {
using types::TextSubtype;
using types::ValueRef;
}  // namespace quarn_core
