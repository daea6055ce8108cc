// json_set, json_insert, json_replace, json_remove, json_patch and their
// jsonb twins. Each call edits a private copy of the cached document.
#include "quarn_core/json/cache.h"
#include "quarn_core/json/json_functions.h"
#include "quarn_core/json/json_value.h"

namespace quarn_core::json {

namespace {

enum class Family { Set, Insert, Replace };

// A document that is just JSON null becomes SQL NULL in both the text and the binary form.
Result<Value> finish(Jsonb j, bool binary) {
  ElementType t = QTRY(j.element_type());
  if (t == ElementType::Null) return Value::null();
  if (binary) return Value::blob(std::move(j).into_bytes());
  return Value::text(QTRY(j.to_string()), TextSubtype::Json);
}

// Applies the path/value pairs from left to right to one document, so a later pair sees what
// earlier pairs changed. An error in any pair drops the whole edit, as the result is built only
// after the loop.
Result<Value> edit(std::span<const ValueRef> args, JsonCacheCell& cache, Family f, bool binary) {
  if (args.empty()) return Value::null();
  Jsonb doc = QTRY(cache.get_or_insert_with(args[0]));
  // Set may both create and overwrite, insert uses the mode for new elements, and replace looks up
  // what is already there.
  PathMode mode = f == Family::Set ? PathMode::Upsert : f == Family::Insert ? PathMode::Insert : PathMode::Lookup;
  for (size_t i = 1; i + 1 < args.size(); i += 2) {
    const ValueRef& p = args[i];
    const ValueRef& v = args[i + 1];
    if (f == Family::Set && !binary && v.is_blob())
      return Err(TolveError::constraint("JSON cannot hold BLOB values"));
    auto path = QTRY(json_path_from_db_value(p, true));
    // Plain text becomes a JSON string, and text already marked as JSON is nested as JSON: '[1]'
    // is stored as a string, json('[1]') as an array. This runs before the NULL path is skipped,
    // so a bad value is an error even then.
    Jsonb value = QTRY(convert_ref_dbtype_to_jsonb(v, JsonConvMode::Lenient));
    if (!path) continue;
    QTRY_VOID(check_edit_depth(*path, value.data()));  // refused outright, not skipped as a failed walk is
    ReplaceOperation op{value.data(), mode};
    QTRY(doc.try_operate_on_path(*path, op));  // a path that leads nowhere edits nothing
  }
  return finish(std::move(doc), binary);
}

// Paths are applied in order to the already shortened document, so removing $[0] twice from
// [1,2,3] leaves [3].
Result<Value> remove(std::span<const ValueRef> args, JsonCacheCell& cache, bool binary) {
  if (args.empty()) return Value::null();
  Jsonb doc = QTRY(cache.get_or_insert_with(args[0]));
  for (size_t i = 1; i < args.size(); ++i) {
    // Removing the root leaves no document, so the answer is NULL at once and later paths are not
    // even parsed.
    if (args[i].is_text() && args[i].as_text() == "$") return Value::null();
    auto path = QTRY(json_path_from_db_value(args[i], true));
    if (!path) continue;
    DeleteOperation op;
    QTRY(doc.try_operate_on_path(*path, op));  // a path that leads nowhere removes nothing
  }
  // The binary form skips finish(), so a document that is JSON null stays a blob here, whereas the
  // text form turns it into SQL NULL.
  if (binary) return Value::blob(std::move(doc).into_bytes());
  return finish(std::move(doc), false);
}

// Merges an object patch into the target; any other patch replaces the target outright. NULL is
// tested before blobs, so a blob target with a NULL patch gives NULL and no error.
Result<Value> patch(ValueRef target, ValueRef p, JsonCacheCell& cache, bool binary) {
  if (target.is_null() || p.is_null()) return Value::null();
  if (target.is_blob()) return Err(TolveError::constraint("blob is not supported!"));
  // The shared conversion at the end maps JSON null to SQL NULL, so this exact text is answered
  // here to come back as JSON text.
  if (!binary && p.is_text() && p.as_text() == "null") return Value::static_text("null");
  if (p.is_blob()) return Err(TolveError::constraint("blob is not supported!"));
  // The target is parsed even when the patch will replace it, so a malformed target is still an
  // error.
  Jsonb t = QTRY(cache.get_or_insert_with(target));
  Jsonb pj = QTRY(cache.get_or_insert_with(p));
  ElementType pt = QTRY(pj.element_type());
  Jsonb result;
  if (pt == ElementType::Object) {
    ElementType tt = QTRY(t.element_type());
    // A target that is not an object counts as an empty one: patching 5 with {"a":1} gives
    // {"a":1}.
    if (tt != ElementType::Object) t = Jsonb(std::vector<uint8_t>{0x0C});
    QTRY_VOID(t.patch(pj));
    result = std::move(t);
  } else {
    result = std::move(pj);
  }
  ElementType rt = QTRY(result.element_type());
  return json_string_to_db_type(std::move(result), rt, binary ? JsonOutputKind::Binary : JsonOutputKind::JsonText);
}

}  // namespace

Result<Value> json_set(std::span<const ValueRef> a, JsonCacheCell& c) { return edit(a, c, Family::Set, false); }
Result<Value> jsonb_set(std::span<const ValueRef> a, JsonCacheCell& c) { return edit(a, c, Family::Set, true); }
Result<Value> json_insert(std::span<const ValueRef> a, JsonCacheCell& c) { return edit(a, c, Family::Insert, false); }
Result<Value> jsonb_insert(std::span<const ValueRef> a, JsonCacheCell& c) { return edit(a, c, Family::Insert, true); }
Result<Value> json_replace(std::span<const ValueRef> a, JsonCacheCell& c) { return edit(a, c, Family::Replace, false); }
Result<Value> jsonb_replace(std::span<const ValueRef> a, JsonCacheCell& c) { return edit(a, c, Family::Replace, true); }
Result<Value> json_remove(std::span<const ValueRef> a, JsonCacheCell& c) { return remove(a, c, false); }
Result<Value> jsonb_remove(std::span<const ValueRef> a, JsonCacheCell& c) { return remove(a, c, true); }
Result<Value> json_patch(ValueRef t, ValueRef p, JsonCacheCell& c) { return patch(t, p, c, false); }
Result<Value> jsonb_patch(ValueRef t, ValueRef p, JsonCacheCell& c) { return patch(t, p, c, true); }

}  // namespace quarn_core::json
