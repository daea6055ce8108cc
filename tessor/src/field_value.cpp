/*
 * Answers kind questions about a field value, converts it to JSON and compares it. A value may be
 * held directly or as a pointer to a kept JSON value, so the tests look through a composite to the
 * JSON inside. Comparison takes a direct path where it can and otherwise goes through to_json(),
 * which copies.
 */
#include "tessor/src/field_value.h"

namespace tessor {

bool FieldValue::is_number() const {
  switch (kind_) {
    case Kind::Integer:
    case Kind::Unsigned:
    case Kind::Float: return true;
    case Kind::Composite: return json_->is_number();
    default: return false;
  }
}

bool FieldValue::is_number_integer() const {
  return kind_ == Kind::Integer || kind_ == Kind::Unsigned || (kind_ == Kind::Composite && json_->is_number_integer());
}

bool FieldValue::is_number_unsigned() const {
  return kind_ == Kind::Unsigned || (kind_ == Kind::Composite && json_->is_number_unsigned());
}

bool FieldValue::is_number_float() const {
  return kind_ == Kind::Float || (kind_ == Kind::Composite && json_->is_number_float());
}

std::string_view FieldValue::text() const {
  if (kind_ == Kind::String) return {s_, len_};
  // A text kept as a composite is viewed in place, so the view lasts as long as that JSON value.
  if (kind_ == Kind::Composite && json_->is_string()) return json_->get_ref<const std::string&>();
  return {};
}

Json FieldValue::to_json() const {
  switch (kind_) {
    case Kind::Null: return nullptr;
    case Kind::Boolean: return b_;
    case Kind::Integer: return i_;
    case Kind::Unsigned: return u_;
    case Kind::Float: return d_;
    case Kind::String: return std::string(s_, len_);
    case Kind::Composite: return *json_;
  }
  return nullptr;
}

bool operator==(const FieldValue& a, const Json& b) {
  // Compares texts without building a JSON copy of the field.
  if (a.is_string() && b.is_string()) return a.text() == b.get_ref<const std::string&>();
  return a.to_json() == b;
}

bool operator==(const FieldValue& a, const FieldValue& b) {
  if (a.is_string() && b.is_string()) return a.text() == b.text();
  if (a.kind_ == FieldValue::Kind::Composite || b.kind_ == FieldValue::Kind::Composite ||
      a.kind_ != b.kind_)
    return a.to_json() == b.to_json();
  switch (a.kind_) {
    case FieldValue::Kind::Null: return true;
    case FieldValue::Kind::Boolean: return a.b_ == b.b_;
    case FieldValue::Kind::Integer: return a.i_ == b.i_;
    case FieldValue::Kind::Unsigned: return a.u_ == b.u_;
    // Plain double comparison: 0.0 equals -0.0, and a NaN does not equal even itself.
    case FieldValue::Kind::Float: return a.d_ == b.d_;
    default: return a.to_json() == b.to_json();
  }
}

}  // namespace tessor
