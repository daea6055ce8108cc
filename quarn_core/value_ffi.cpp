#include "quarn_core/value_ffi.h"

namespace quarn_core {

namespace ext = quarn_ext::types;

ext::Value to_ffi(ValueRef v) {
  switch (v.kind()) {
    case ValueRef::Kind::Null: return ext::Value::null();
    case ValueRef::Kind::Numeric:
      if (v.is_integer()) return ext::Value::from_integer(v.as_integer());
      return ext::Value::from_float(v.as_float());
    case ValueRef::Kind::Text: return ext::Value::from_text(v.as_text(), 0);
    case ValueRef::Kind::Blob: return ext::Value::from_blob(v.as_blob());
  }
  return ext::Value::null();
}

Result<Value> from_ffi_ref(const ext::Value& v) {
  switch (v.value_type) {
    case ext::ValueType::Null: return Value::null();
    case ext::ValueType::Integer: {
      auto i = v.to_integer();
      return i ? Value::integer(*i) : Value::null();
    }
    case ext::ValueType::Float: return Value::real(v.value.real);
    case ext::ValueType::Text: {
      const ext::TextValue* t = v.text();
      if (!t) return Value::null();
      std::string s = t->text ? std::string(t->text, t->len) : std::string();
      return Value::text(std::move(s), t->subtype != 0 ? TextSubtype::Json : TextSubtype::Text);
    }
    case ext::ValueType::Blob: {
      const ext::Blob* b = v.blob();
      if (!b) return Value::null();
      if (!b->data) return Value::blob(Value::Blob{});
      return Value::blob(std::span<const uint8_t>(b->data, b->size));
    }
    default: {
      const ext::ErrValue* e = v.err();
      if (!e) return Value::null();
      std::string msg;
      if (e->message) {
        if (e->message->text && e->message->len) msg.assign(e->message->text, e->message->len);
      } else {
        msg = ext::result_code_message(e->code);
      }
      return Err(TolveError(TolveError::Kind::ExtensionError, std::move(msg)));
    }
  }
}

}  // namespace quarn_core
