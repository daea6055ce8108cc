// json_extract, jsonb_extract and the -> and ->> operators. A path that leads
// nowhere is never an error: it gives NULL (null inside a multi-path array).
#include "quarn_core/json/cache.h"
#include "quarn_core/json/json_functions.h"
#include "quarn_core/json/json_value.h"

namespace quarn_core::json {

namespace {

// The element at `path`, or nothing; a damaged document is an error.
Result<std::optional<Jsonb>> find(Jsonb& doc, const JsonPath& path) {
  SearchOperation op;
  // An extracted element is never longer than the document around it, so this one reservation is
  // enough.
  op.result.reserve(doc.size());
  if (!QTRY(doc.try_operate_on_path(path, op))) return std::optional<Jsonb>();
  return std::optional<Jsonb>(Jsonb(std::move(op.result)));
}

// One path returns the element itself, while several build an array with one slot per path. On
// {"a":1} the paths $.a and $.x give [1,null]. A NULL path makes the whole result null, whatever
// the other paths found.
Result<std::pair<Jsonb, ElementType>> jsonb_extract_internal(Jsonb& doc, std::span<const ValueRef> paths) {
  static const std::vector<uint8_t> kNull{0x00};
  if (paths.size() == 1) {
    auto path = QTRY(json_path_from_db_value(paths[0], true));
    if (!path) return std::pair{Jsonb(kNull), ElementType::Null};
    auto found = QTRY(find(doc, *path));
    if (!found) return std::pair{Jsonb(kNull), ElementType::Null};
    auto t = found->element_type_at(0);
    if (!t) return std::pair{Jsonb(kNull), ElementType::Null};
    return std::pair{std::move(*found), *t};
  }
  Jsonb out = Jsonb::make_empty_array(doc.size());
  for (const ValueRef& p : paths) {
    auto path = QTRY(json_path_from_db_value(p, true));
    if (!path) return std::pair{Jsonb(kNull), ElementType::Null};
    auto found = QTRY(find(doc, *path));
    if (found)
      out.append_jsonb_to_end(std::move(*found));
    else
      out.data_mut().push_back(0x00);
  }
  // The header comes last because the payload size is known only now. The empty array started as a
  // single header byte, so elements of 2 and 1 bytes make a size of 4 and a payload of 3.
  QTRY(out.write_element_header(0, ElementType::Array, out.size() - 1, false));
  return std::pair{std::move(out), ElementType::Array};
}

Result<Value> extract(ValueRef doc, std::span<const ValueRef> paths, JsonCacheCell& cache) {
  // A NULL document returns before any path is parsed, so a malformed path raises no error there.
  if (doc.is_null() || paths.empty()) return Value::null();
  Jsonb j = QTRY(cache.get_or_insert_with(doc));
  auto [el, t] = QTRY(jsonb_extract_internal(j, paths));
  return json_string_to_db_type(std::move(el), t, JsonOutputKind::SqlValue);
}

// Steps shared by -> and ->>: the element found, or nothing.
Result<std::optional<Jsonb>> arrow(ValueRef doc, ValueRef path_arg, JsonCacheCell& cache) {
  if (doc.is_null()) return std::optional<Jsonb>{};
  // The non-strict reading lets the operators take a bare label or an array index as well as a
  // full path starting with "$".
  auto path = QTRY(json_path_from_db_value(path_arg, false));
  if (!path) return std::optional<Jsonb>{};
  Jsonb j = QTRY(cache.get_or_insert_with(doc));
  return find(j, *path);
}

}  // namespace

Result<Value> json_extract(ValueRef doc, std::span<const ValueRef> paths, JsonCacheCell& cache) {
  return extract(doc, paths, cache);
}

Result<Value> jsonb_extract(ValueRef doc, std::span<const ValueRef> paths, JsonCacheCell& cache) {
  return extract(doc, paths, cache);
}

// The result stays JSON: a string keeps its quotes, and a JSON null comes back as the text null.
// SQL NULL means that the document or path was NULL or that nothing was found.
Result<Value> json_arrow_extract(ValueRef doc, ValueRef path, JsonCacheCell& cache) {
  auto found = QTRY(arrow(doc, path, cache));
  if (!found) return Value::null();
  return Value::text(QTRY(found->to_string()), TextSubtype::Json);
}

// The element is turned into a plain SQL value: a string loses its quotes and a JSON null becomes
// SQL NULL. Arrays and objects remain JSON text.
Result<Value> json_arrow_shift_extract(ValueRef doc, ValueRef path, JsonCacheCell& cache) {
  auto found = QTRY(arrow(doc, path, cache));
  if (!found) return Value::null();
  auto t = found->element_type();
  if (!t) return Value::null();
  return json_string_to_db_type(std::move(*found), *t, JsonOutputKind::SqlValue);
}

}  // namespace quarn_core::json
