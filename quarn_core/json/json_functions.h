#pragma once
// The JSON SQL functions: construction, inspection, extraction and
// modification. Arguments arrive as borrowed values; documents that several
// calls read go through the program state's JSON cache.
#include <optional>
#include <span>

#include "quarn_core/result.h"
#include "quarn_core/value.h"

namespace quarn_core::json {

class JsonCacheCell;

// ---- construction and inspection ----
Result<Value> json_array(std::span<const ValueRef> args);
Result<Value> jsonb_array(std::span<const ValueRef> args);
Result<Value> json_object(std::span<const ValueRef> args);
Result<Value> jsonb_object(std::span<const ValueRef> args);
Result<Value> json_quote(ValueRef v);
Value is_json_valid(ValueRef v);
Result<Value> json_error_position(ValueRef v);
Result<Value> json_type(ValueRef v, std::optional<ValueRef> path);
Result<Value> json_array_length(ValueRef v, std::optional<ValueRef> path, JsonCacheCell& cache);

// ---- extraction ----
Result<Value> json_extract(ValueRef doc, std::span<const ValueRef> paths, JsonCacheCell& cache);
Result<Value> jsonb_extract(ValueRef doc, std::span<const ValueRef> paths, JsonCacheCell& cache);
Result<Value> json_arrow_extract(ValueRef doc, ValueRef path, JsonCacheCell& cache);        // ->
Result<Value> json_arrow_shift_extract(ValueRef doc, ValueRef path, JsonCacheCell& cache);  // ->>

// ---- modification (args: the document, then paths or path/value pairs) ----
Result<Value> json_set(std::span<const ValueRef> args, JsonCacheCell& cache);
Result<Value> jsonb_set(std::span<const ValueRef> args, JsonCacheCell& cache);
Result<Value> json_insert(std::span<const ValueRef> args, JsonCacheCell& cache);
Result<Value> jsonb_insert(std::span<const ValueRef> args, JsonCacheCell& cache);
Result<Value> json_replace(std::span<const ValueRef> args, JsonCacheCell& cache);
Result<Value> jsonb_replace(std::span<const ValueRef> args, JsonCacheCell& cache);
Result<Value> json_remove(std::span<const ValueRef> args, JsonCacheCell& cache);
Result<Value> jsonb_remove(std::span<const ValueRef> args, JsonCacheCell& cache);
Result<Value> json_patch(ValueRef target, ValueRef patch, JsonCacheCell& cache);
Result<Value> jsonb_patch(ValueRef target, ValueRef patch, JsonCacheCell& cache);

}  // namespace quarn_core::json
