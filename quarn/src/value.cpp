/*
 * Converts between the embedder's Value and the engine's value, and prints a Value for debugging.
 * Parameters go in through to_engine, which moves text and blob bytes out of its argument; results
 * come back through from_engine, which only reads the engine value. The variant's index doubles as
 * the kind, so each case may std::get the alternative of its own number.
 */
#include "quarn/src/value.h"

#include <fmt/format.h>

#include "quarn_core/value.h"
#include "quarn_core/vdbe/bound_value.h"

namespace quarn::value {

std::optional<double> Value::as_real() const {
  if (const auto* d = std::get_if<2>(&data_)) return *d;
  return std::nullopt;
}

std::string Value::debug() const {
  switch (kind()) {
    case Kind::Null: return "Null";
    case Kind::Integer: return fmt::format("Integer({})", std::get<1>(data_));
    case Kind::Real: return fmt::format("Real({})", std::get<2>(data_));
    // The {:?} format quotes the text and escapes special characters, so a newline prints as \n.
    case Kind::Text: return fmt::format("Text({:?})", std::get<3>(data_));
    case Kind::Blob: {
      std::string out = "Blob([";
      for (size_t i = 0; i < std::get<4>(data_).size(); i++) {
        if (i) out += ", ";
        out += std::to_string(std::get<4>(data_)[i]);
      }
      return out + "])";
    }
  }
  return "Null";
}

quarn_core::types::Value to_engine(Value&& v) {
  using EV = quarn_core::types::Value;
  switch (v.kind()) {
    case Value::Kind::Null: return EV::null();
    case Value::Kind::Integer: return EV::integer(std::get<1>(v.data_));
    // EV::real gives NULL for a NaN.
    case Value::Kind::Real: return EV::real(std::get<2>(v.data_));
    case Value::Kind::Text: return EV::text(std::move(std::get<3>(v.data_)));
    case Value::Kind::Blob: return EV::blob(std::move(std::get<4>(v.data_)));
  }
  // Reached when the variant is valueless: its index then casts to 255, which matches no case.
  return EV::null();
}

quarn_core::types::Value to_engine(const Value& v) { return to_engine(Value(v)); }

void to_engine(std::span<Arg> args, std::span<quarn_core::vdbe::BoundValue> slots) {
  // The slots set the count, so args must hold at least as many elements.
  for (size_t i = 0; i < slots.size(); ++i) {
    Arg& a = args[i];
    quarn_core::vdbe::BoundValue& slot = slots[i];
    switch (a.lent_.kind()) {
      case Value::Kind::Text:
        slot.set_lent(quarn_core::ValueRef::text(a.lent_.as_text()));
        continue;
      case Value::Kind::Blob:
        slot.set_lent(quarn_core::ValueRef::blob(a.lent_.as_blob()));
        continue;
      // An Arg made from an empty Lent lands here too; its value_ is still the default Null, so
      // NULL is bound below.
      default: break;
    }
    // A number, what most parameters are, is written in place.
    if (const std::optional<int64_t> n = a.value_.as_integer()) {
      slot.set_integer(*n);
      continue;
    }
    // This empties the text or blob in args, so the same args cannot be bound twice.
    slot.set_owned(to_engine(std::move(a.value_)));
  }
}

Value from_engine(const quarn_core::types::Value& v) {
  using EV = quarn_core::types::Value;
  switch (v.kind()) {
    case EV::Kind::Null: return Value::null();
    case EV::Kind::Numeric:
      if (v.is_integer()) return Value::integer(v.as_integer());
      return Value::real(v.as_float());
    case EV::Kind::Text: return Value::text(v.as_text().to_string());
    case EV::Kind::Blob: return Value::blob(v.as_blob());
  }
  return Value::null();
}

}  // namespace quarn::value
