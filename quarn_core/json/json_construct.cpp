// json_array, json_object, json_quote, json_valid, json_error_position,
// json_type and json_array_length.
#include "quarn_core/json/cache.h"
#include "quarn_core/json/json_functions.h"
#include "quarn_core/json/json_value.h"
#include "quarn_core/length_limit.h"

namespace quarn_core::json {

namespace {

// Appends the converted arguments one after another behind a provisional header. No arguments give
// an empty array, and the first BLOB or failed conversion drops the whole result.
Result<Jsonb> build_array(std::span<const ValueRef> args) {
  Jsonb out = Jsonb::make_empty_array(args.size());
  for (const ValueRef& a : args) {
    if (a.is_blob()) return Err(TolveError::constraint("JSON cannot hold BLOB values"));
    out.append_jsonb_to_end(QTRY(convert_ref_dbtype_to_jsonb(a, JsonConvMode::Lenient)));
  }
  // The payload size is known only now, so the header at offset 0 is rewritten last. The empty
  // array began as one header byte, hence size() - 1.
  QTRY(out.write_element_header(0, ElementType::Array, out.size() - 1, false));
  return out;
}

Result<Jsonb> build_object(std::span<const ValueRef> args) {
  // The loop below reads args[i + 1] without a bounds check of its own and relies on this test.
  if (args.size() % 2 != 0)
    return Err(TolveError::constraint("json_object() requires an even number of arguments"));
  Jsonb out = Jsonb::make_empty_obj(args.size() * 50);
  // Arguments alternate label and value, and the pairs are stored in argument order. Repeated
  // labels are not merged: both pairs stay in the object.
  for (size_t i = 0; i < args.size(); i += 2) {
    if (!args[i].is_text()) return Err(TolveError::constraint("json_object() labels must be TEXT"));
    out.append_jsonb_to_end(QTRY(convert_ref_dbtype_to_jsonb(args[i], JsonConvMode::AsString)));
    out.append_jsonb_to_end(QTRY(convert_ref_dbtype_to_jsonb(args[i + 1], JsonConvMode::Lenient)));
  }
  QTRY(out.write_element_header(0, ElementType::Object, out.size() - 1, false));
  return out;
}

}  // namespace

Result<Value> json_array(std::span<const ValueRef> args) {
  Jsonb j = QTRY(build_array(args));
  return json_string_to_db_type(std::move(j), ElementType::Array, JsonOutputKind::SqlValue);
}

Result<Value> jsonb_array(std::span<const ValueRef> args) {
  Jsonb j = QTRY(build_array(args));
  return Value::blob(std::move(j).into_bytes());
}

Result<Value> json_object(std::span<const ValueRef> args) {
  Jsonb j = QTRY(build_object(args));
  // The Json subtype marks the text as finished JSON; json_quote, for one, returns such text
  // unchanged and does not quote it a second time.
  return Value::text(QTRY(j.to_string()), TextSubtype::Json);
}

Result<Value> jsonb_object(std::span<const ValueRef> args) {
  Jsonb j = QTRY(build_object(args));
  return Value::blob(std::move(j).into_bytes());
}

Result<Value> json_quote(ValueRef v) {
  switch (v.kind()) {
    case ValueRef::Kind::Null:
      return Value::static_text("null");
    case ValueRef::Kind::Numeric: {
      // Integers are printed directly; other numbers take the path through JSONB so that they are
      // written as its text form writes them.
      if (v.is_integer()) return Value::text(std::to_string(v.as_integer()));
      Jsonb j = QTRY(convert_ref_dbtype_to_jsonb(v, JsonConvMode::Strict));
      return Value::text(QTRY(j.to_string()));
    }
    case ValueRef::Kind::Blob:
      return Err(TolveError::constraint("JSON cannot hold BLOB values"));
    case ValueRef::Kind::Text:
      break;
  }
  if (v.subtype() == TextSubtype::Json) return Value::text(std::string(v.as_text()), TextSubtype::Json);
  // Every control character is escaped so that the result is always valid
  // JSON.
  std::string_view t = v.as_text();
  std::string out;
  out.reserve(t.size() + 2);
  out.push_back('"');
  for (char ch : t) {
    // Where char is signed, the bytes of a multi-byte UTF-8 sequence are negative and would pass
    // the test for control characters below; as unsigned they are copied unchanged.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20) {
          // Six bytes for one: the limit is watched while they are written.
          if (out.size() > kMaxValueLength) return Err(TolveError(TolveError::Kind::TooBig));
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  // The loop tests the length only at control characters, so the finished text is checked once
  // more.
  return check_value_length(Value::text(std::move(out)));
}

// Answers 1 or 0, or NULL for NULL, and turns conversion errors into 0. A blob is tried first as
// JSONB and, if that does not fit, as JSON text.
Value is_json_valid(ValueRef v) {
  if (v.is_null()) return Value::null();
  if (!v.is_blob()) return Value::integer(convert_ref_dbtype_to_jsonb(v, JsonConvMode::Strict) ? 1 : 0);
  auto b = v.as_blob();
  size_t i = 0;
  while (i < b.size() && (b[i] == '\t' || b[i] == '\n' || b[i] == '\r' || b[i] == ' ')) ++i;
  auto rest = b.subspan(i);
  if (auto h = JsonbHeader::from_slice(rest, 0)) {
    uint64_t hl = h->second, ps = h->first.payload_size;
    // The header and its payload must fill the blob exactly: a 1-byte header announcing 5 bytes
    // needs 6 in all. The first half keeps the sum from wrapping when the announced size is huge.
    if (ps <= UINT64_MAX - hl && hl + ps == rest.size()) {
      Jsonb j = Jsonb::from_raw(rest);
      bool container = h->first.element_type == ElementType::Array || h->first.element_type == ElementType::Object;
      // An array or object with 8 or more payload bytes is accepted on its header; scalars and
      // smaller containers have their element validated in full.
      bool ok = container && ps >= 8 ? j.element_type().has_value()
                                     : j.validate_element(0, rest.size(), 0).has_value();
      if (ok) return Value::integer(1);
    }
  }
  std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  size_t z = text.find('\0');
  // Text in a blob ends at its first NUL byte; what follows takes no part in the answer.
  if (z != std::string_view::npos) text = text.substr(0, z);
  auto conv = convert_ref_dbtype_to_jsonb(ValueRef::text(text), JsonConvMode::Strict);
  // Text that is not UTF-8 is refused by the parse as well.
  return Value::integer(conv ? 1 : 0);
}

// Returns 0 for text that parses and for numbers, else the position of the error counted from 1:
// an error at byte offset 0 is reported as 1. The count is in bytes, not characters.
Result<Value> json_error_position(ValueRef v) {
  if (v.is_null()) return Value::null();
  if (v.is_numeric()) return Value::integer(0);
  if (v.is_blob()) return Err(TolveError::parse("Unsupported"));
  auto j = Jsonb::from_str(v.as_text());
  if (j) return Value::integer(0);
  if (!j.error().position) return Err(TolveError::internal("failed to determine json error position"));
  return Value::integer(static_cast<int64_t>(*j.error().position) + 1);
}

Result<Value> json_type(ValueRef v, std::optional<ValueRef> path_arg) {
  if (v.is_null()) return Value::null();
  std::optional<JsonPath> path;
  if (path_arg) {
    path = QTRY(json_path_from_db_value(*path_arg, true));
    // Decided before the document is converted, so a path that yields nothing gives NULL even when
    // v is malformed.
    if (!path) return Value::null();
  }
  Jsonb j = QTRY(convert_ref_dbtype_to_jsonb(v, JsonConvMode::Strict));
  ElementType t;
  if (!path) {
    t = QTRY(j.element_type());
  } else {
    auto walk = QTRY(j.find_path(*path, PathMode::Lookup));
    // A path that leads nowhere is an SQL NULL, not an error.
    if (!walk) return Value::null();
    auto at = j.element_type_at(walk->target);
    if (!at) return Value::null();
    t = *at;
  }
  // A type name is plain text, not JSON.
  return Value::static_text(element_type_name(t));
}

Result<Value> json_array_length(ValueRef v, std::optional<ValueRef> path_arg, JsonCacheCell& cache) {
  if (v.is_null()) return Value::null();
  // The cache hands out a copy, so the path operation below may work on j without changing the
  // cached document.
  Jsonb j = QTRY(cache.get_or_insert_with(v));
  if (!path_arg) return Value::integer(static_cast<int64_t>(QTRY(j.array_len())));
  auto path = QTRY(json_path_from_db_value(*path_arg, true));
  if (!path) return Value::null();
  SearchOperation op;
  op.result.reserve(j.size() / 2);
  // The search puts the element it finds into op.result; false means that nothing matched.
  if (!QTRY(j.try_operate_on_path(*path, op))) return Value::null();
  auto n = Jsonb(std::move(op.result)).array_len();
  // With a path, an element whose length cannot be taken gives NULL, whereas without one the same
  // failure on the document itself is returned as an error.
  if (!n) return Value::null();
  return Value::integer(static_cast<int64_t>(*n));
}

}  // namespace quarn_core::json
