#pragma once
// One field value of a grain record, as 16 bytes that own nothing: null, a
// boolean, a number, a text (a view into the record's buffer), or for an
// array or object a JSON value the buffer keeps. A read of a hundred
// thousand grains then holds its texts in a few large blocks instead of a
// heap string per text field.
//
// The readers mirror the JSON value's (is_string, get<T>, ...), so a field
// is read as a JSON member is; the value is only valid while the buffer it
// came from lives (GrainRecord keeps it).
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "tessor/src/json_value.h"

namespace tessor {

class FieldValue {
 public:
  enum class Kind : uint8_t { Null, Boolean, Integer, Unsigned, Float, String, Composite };

  FieldValue() = default;  // null
  static FieldValue boolean(bool b);
  static FieldValue integer(int64_t i);
  static FieldValue unsigned_integer(uint64_t u);
  static FieldValue floating(double d);
  // The longest text a string value views; longer texts are kept as a
  // composite.
  static constexpr size_t kMaxText = UINT32_MAX;
  // `text` must stay where it is (the buffer's copy) and be at most
  // kMaxText bytes long.
  static FieldValue string(std::string_view text);
  // `json` is kept by the buffer; any JSON kind.
  static FieldValue composite(const Json* json);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null || (kind_ == Kind::Composite && json_->is_null()); }
  bool is_boolean() const { return kind_ == Kind::Boolean || (kind_ == Kind::Composite && json_->is_boolean()); }
  bool is_number() const;
  bool is_number_integer() const;   // signed or unsigned, as JSON counts them
  bool is_number_unsigned() const;
  bool is_number_float() const;
  bool is_string() const { return kind_ == Kind::String || (kind_ == Kind::Composite && json_->is_string()); }
  bool is_array() const { return kind_ == Kind::Composite && json_->is_array(); }
  bool is_object() const { return kind_ == Kind::Composite && json_->is_object(); }

  // The text of a string value; empty for every other kind.
  std::string_view text() const;
  // The kept JSON of a composite value, else null.
  const Json* composite_json() const { return kind_ == Kind::Composite ? json_ : nullptr; }

  // As the JSON value's get<T>: bool, the arithmetic types, std::string and
  // std::string_view; a value of another kind throws the JSON value's
  // type error (callers test the kind first, as with JSON).
  template <class T>
  T get() const {
    if constexpr (std::is_same_v<T, std::string_view>) {
      if (is_string()) return text();
      (void)to_json().template get<std::string>();  // throws the type error
      return {};
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (is_string()) return std::string(text());
      return to_json().template get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
      if (kind_ == Kind::Boolean) return b_;
      return to_json().template get<bool>();
    } else {
      static_assert(std::is_arithmetic_v<T>, "FieldValue::get of an unsupported type");
      switch (kind_) {
        case Kind::Integer: return static_cast<T>(i_);
        case Kind::Unsigned: return static_cast<T>(u_);
        case Kind::Float: return static_cast<T>(d_);
        default: return to_json().template get<T>();
      }
    }
  }

  // The value as an owned JSON value.
  Json to_json() const;

  // Equal as the JSON values would be.
  friend bool operator==(const FieldValue& a, const FieldValue& b);
  friend bool operator==(const FieldValue& a, const Json& b);

 private:
  union {
    bool b_;
    int64_t i_ = 0;
    uint64_t u_;
    double d_;
    const char* s_;
    const Json* json_;
  };
  uint32_t len_ = 0;
  Kind kind_ = Kind::Null;
};

// The makers are inline: a read of many grains makes several per grain.
inline FieldValue FieldValue::boolean(bool b) {
  FieldValue v;
  v.kind_ = Kind::Boolean;
  v.b_ = b;
  return v;
}

inline FieldValue FieldValue::integer(int64_t i) {
  FieldValue v;
  v.kind_ = Kind::Integer;
  v.i_ = i;
  return v;
}

inline FieldValue FieldValue::unsigned_integer(uint64_t u) {
  FieldValue v;
  v.kind_ = Kind::Unsigned;
  v.u_ = u;
  return v;
}

inline FieldValue FieldValue::floating(double d) {
  FieldValue v;
  v.kind_ = Kind::Float;
  v.d_ = d;
  return v;
}

inline FieldValue FieldValue::string(std::string_view text) {
  FieldValue v;
  v.kind_ = Kind::String;
  v.s_ = text.data();
  v.len_ = static_cast<uint32_t>(text.size());
  return v;
}

inline FieldValue FieldValue::composite(const Json* json) {
  FieldValue v;
  v.kind_ = Kind::Composite;
  v.json_ = json;
  return v;
}

static_assert(sizeof(FieldValue) == 16);
static_assert(std::is_trivially_copyable_v<FieldValue> && std::is_trivially_destructible_v<FieldValue>);

}  // namespace tessor
