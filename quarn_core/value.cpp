/*
 * Prints, converts and resets values whose storage is a variant: index 0 is NULL, 1 a number, 2
 * text and 3 a blob. Conversions to numbers take text and blobs along one path: blob bytes are
 * first made valid UTF-8, then both are read as numeric text. NullableInteger::from clamps what
 * does not fit an int64, while Numeric::from_value turns it into a REAL.
 */
#include "quarn_core/value.h"

#include "quarn_core/debug_text.h"
#include "quarn_core/numeric/format_float.h"
#include "quarn_core/numeric/text_to_number.h"
#include "quarn_common/utf8_lossy.h"

namespace quarn_core::types {

std::string debug(TextSubtype st) { return st == TextSubtype::Json ? "Json" : "Text"; }

std::string Text::debug() const {
  return "Text { value: " + debug_quote(as_str()) + ", subtype: " + types::debug(subtype) + " }";
}

const char* to_string(ValueType t) {
  switch (t) {
    case ValueType::Null: return "NULL";
    case ValueType::Integer: return "INT";
    case ValueType::Float: return "REAL";
    case ValueType::Text: return "TEXT";
    case ValueType::Blob: return "BLOB";
    case ValueType::Error: return "ERROR";
  }
  return "";
}

void Value::become_numeric(numeric::Numeric n) { data_.emplace<1>(n); }

void Value::become_null() { data_.emplace<0>(); }

// A NaN becomes NULL, so callers that compute a double need no test of their own.
Value Value::real(double d) {
  auto f = numeric::NonNan::make(d);
  if (!f) return Value();
  return from_float(*f);
}

// Borrows the text or blob bytes, so the result must not outlive this value or a change to it.
// NULL and numbers both give a default ValueRef.
ValueRef Value::as_ref_bytes() const {
  switch (data_.index()) {
    case 2: {
      const Text& t = std::get<2>(data_);
      return ValueRef::text(t.as_str(), t.subtype);
    }
    case 3: return ValueRef::blob(std::get<3>(data_));
    default: return ValueRef();
  }
}

// Splits Kind::Numeric into Integer and Float; ValueType::Error is not produced here.
ValueType Value::value_type() const {
  switch (kind()) {
    case Kind::Null: return ValueType::Null;
    case Kind::Numeric: return is_integer() ? ValueType::Integer : ValueType::Float;
    case Kind::Text: return ValueType::Text;
    case Kind::Blob: return ValueType::Blob;
  }
  return ValueType::Null;
}

std::string Value::to_string() const { return as_ref().to_string(); }

std::string Value::debug() const {
  switch (kind()) {
    case Kind::Null: return "Null";
    case Kind::Numeric: return "Numeric(" + as_numeric().debug() + ")";
    case Kind::Text: return "Text(" + as_text().debug() + ")";
    case Kind::Blob: {
      std::string out = "Blob([";
      const Blob& b = as_blob();
      for (size_t i = 0; i < b.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(b[i]);
      }
      return out + "])";
    }
  }
  return {};
}

std::string debug_indexed(size_t index, const Value& v) {
  return "(" + std::to_string(index) + ", " + v.debug() + ")";
}

NullableInteger NullableInteger::from(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return {std::nullopt};
    case Value::Kind::Numeric: {
      if (v.is_integer()) return {v.as_integer()};
      double d = v.as_float();
      // saturating truncation toward zero
      if (d >= 9223372036854775807.0) return {INT64_MAX};
      // The upper literal rounds to 2^63 as a double, hence the inclusive tests; a double outside
      // the int64 range would make the cast below undefined.
      if (d <= -9223372036854775808.0) return {INT64_MIN};
      return {static_cast<int64_t>(d)};
    }
    case Value::Kind::Text:
    case Value::Kind::Blob: {
      // Declared outside the branch because s may point into it until the number is read.
      std::string lossy;
      std::string_view s;
      if (v.is_text()) {
        s = v.as_text().as_str();
      } else {
        lossy = utf8_lossy(std::span<const uint8_t>(v.as_blob()));
        s = lossy;
      }
      auto r = numeric::str_to_i64_checked(s);
      if (r) return {*r};
      // The error tells the sign, so text too large in either direction ends at the nearer limit.
      return {r.error().negative ? INT64_MIN : INT64_MAX};
    }
  }
  return {std::nullopt};
}

std::string utf8_lossy(std::string_view in) { return quarn_common::utf8_lossy(in); }

}  // namespace quarn_core::types

namespace quarn_core::numeric {

// Defined with the values rather than the number code, which knows values
// only by name and so stays below them.
std::optional<Numeric> Numeric::from_value(const types::Value& v) {
  using K = types::Value::Kind;
  switch (v.kind()) {
    case K::Null: return std::nullopt;
    case K::Numeric: return v.as_numeric();
    case K::Text:
    case K::Blob: {
      std::string lossy;
      std::string_view s;
      if (v.is_text()) {
        s = v.as_text().as_str();
      } else {
        lossy = types::utf8_lossy(std::span<const uint8_t>(v.as_blob()));
        s = lossy;
      }
      auto p = str_to_f64(s);
      // Text that holds no number counts as 0, not NULL.
      if (!p) return Numeric::integer(0);
      if (p->is_real()) return Numeric::real(p->value);
      auto i = str_to_i64_checked(s);
      if (i) return Numeric::integer(*i);
      // Integer text beyond int64 keeps its double reading: 99999999999999999999 becomes the REAL
      // 1e20.
      return Numeric::real(p->value);
    }
  }
  return std::nullopt;
}

}  // namespace quarn_core::numeric
