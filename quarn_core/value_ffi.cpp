/*
 * Carries values across the extension interface in both directions. Outgoing, to_ffi builds one
 * self-contained record, while FfiArgs::set fills slot i of an argument array whose text and blob
 * records only point at engine bytes. Incoming, from_ffi_ref copies what a record points at into a
 * Value or an error, so the record can be freed as soon as it returns.
 */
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

// Called from the constructor once n_ passes kInline. Both vectors get their final size here and
// must not grow later, because set() stores the addresses of box elements inside the records.
void FfiArgs::grow() {
  large_ = std::make_unique<Large>();
  large_->values.resize(n_);
  large_->boxes.resize(n_);
}

void FfiArgs::set(size_t i, ValueRef v) {
  ext::Value& out = values()[i];
  Box* box = boxes();
  switch (v.kind()) {
    case ValueRef::Kind::Null: out = ext::Value::null(); return;
    case ValueRef::Kind::Numeric:
      out = v.is_integer() ? ext::Value::from_integer(v.as_integer()) : ext::Value::from_float(v.as_float());
      return;
    case ValueRef::Kind::Text: {
      const std::string_view t = v.as_text();
      // Box i backs record i, so the record's pointer holds as long as this FfiArgs does. Empty
      // text goes out as a null pointer with length 0.
      box[i].text = ext::TextValue{0, t.empty() ? nullptr : t.data(), static_cast<uint32_t>(t.size())};
      out = ext::Value{ext::ValueType::Text, {.integer = 0}};
      out.value.ptr = &box[i].text;
      return;
    }
    case ValueRef::Kind::Blob: {
      const auto b = v.as_blob();
      box[i].blob = ext::Blob{b.empty() ? nullptr : b.data(), b.size()};
      out = ext::Value{ext::ValueType::Blob, {.integer = 0}};
      out.value.ptr = &box[i].blob;
      return;
    }
  }
  out = ext::Value::null();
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
      // A text record without bytes is an empty string; only a missing text record gives NULL.
      std::string s = t->text ? std::string(t->text, t->len) : std::string();
      return Value::text(std::move(s), t->subtype != 0 ? TextSubtype::Json : TextSubtype::Text);
    }
    case ext::ValueType::Blob: {
      const ext::Blob* b = v.blob();
      if (!b) return Value::null();
      if (!b->data) return Value::blob(Value::Blob{});
      return Value::blob(std::span<const uint8_t>(b->data, b->size));
    }
    // Any tag not listed above is read as an error, and gives NULL if no error record is attached.
    default: {
      const ext::ErrValue* e = v.err();
      if (!e) return Value::null();
      std::string msg;
      if (e->message) {
        // The code's own text is used only when there is no message record; a message record
        // without bytes leaves the message empty.
        if (e->message->text && e->message->len) msg.assign(e->message->text, e->message->len);
      } else {
        msg = ext::result_code_message(e->code);
      }
      return Err(TolveError(TolveError::Kind::ExtensionError, std::move(msg)));
    }
  }
}

}  // namespace quarn_core
