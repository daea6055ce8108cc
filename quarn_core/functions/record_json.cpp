/*
 * Builds JSON from a table's column names, and from a binary record paired with such names. Both
 * functions start an empty Jsonb container, append elements, then rewrite the header at offset 0
 * and render the result as an SQL value. bin_record_json_object walks names and values in step,
 * and the first mismatch or decoding error ends the call.
 */
#include "quarn_core/functions/record_json.h"

#include "quarn_core/immutable_record.h"
#include "quarn_core/json/json_value.h"

namespace quarn_core::functions {

namespace {

using json::ElementType;
using json::Jsonb;

TolveError invalid(std::string_view what) {
  return TolveError::invalid_argument(std::string("bin_record_json_object: ") + std::string(what));
}

bool is_text_element(ElementType t) {
  return t == ElementType::Text || t == ElementType::TextJ || t == ElementType::Text5 || t == ElementType::TextRaw;
}

}  // namespace

Result<Value> columns_json_array(std::span<const std::string> names) {
  Jsonb out = Jsonb::make_empty_array(names.size() * 10);
  for (const std::string& n : names) {
    out.append_jsonb_to_end(QTRY(json::convert_ref_dbtype_to_jsonb(ValueRef::text(n), json::JsonConvMode::AsString)));
  }
  // The payload size is known only once the elements are in; it is everything after the one header
  // byte.
  QTRY(out.write_element_header(0, ElementType::Array, out.size() - 1, false));
  return json::json_string_to_db_type(std::move(out), ElementType::Array, json::JsonOutputKind::SqlValue);
}

Result<Value> bin_record_json_object(ValueRef columns, ValueRef record) {
  if (!columns.is_text() || !(record.is_null() || record.is_blob())) {
    return Err(invalid("function arguments must be of type TEXT and BLOB correspondingly"));
  }
  // Tested before the names are parsed, so a NULL record gives NULL even beside malformed columns
  // text.
  if (record.is_null()) return Value::null();
  auto names = Jsonb::from_str(columns.as_text());
  if (!names) return Err(TolveError::parse(names.error().message));
  const size_t n = QTRY(names->array_len());

  // The record's own decoder: its header and varint checks are the ones
  // damaged bytes must meet.
  ValueIterator values = QTRY(ValueIterator::create(record.as_blob()));

  Jsonb out = Jsonb::make_empty_obj(n * 16);
  // With no names no value is read, though the record has still had to pass ValueIterator::create.
  if (n > 0) {
    auto it = QTRY(names->array_iterator());
    while (auto next = names->array_iterator_next(it)) {
      Jsonb& name = next->first.second;
      if (!is_text_element(QTRY(name.element_type()))) return Err(invalid("column names must be TEXT"));
      auto column = values.next();
      if (!column) return Err(invalid("binary record has fewer columns than specified in the columns argument"));
      const ValueRef value = QTRY(std::move(*column));
      if (value.is_blob()) return Err(invalid("formatting of BLOB values stored in binary record is not supported"));
      // Key first, then its value, as an object's payload pairs them. The name can be moved out
      // because it is not used again.
      out.append_jsonb_to_end(std::move(name));
      out.append_jsonb_to_end(QTRY(json::convert_ref_dbtype_to_jsonb(value, json::JsonConvMode::Lenient)));
      it = next->second;
    }
  }
  QTRY(out.write_element_header(0, ElementType::Object, out.size() - 1, false));
  return json::json_string_to_db_type(std::move(out), ElementType::Object, json::JsonOutputKind::SqlValue);
}

}  // namespace quarn_core::functions
