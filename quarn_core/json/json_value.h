#pragma once
// The bridge between SQL values and JSONB: conversions both ways, path
// arguments, json()/json_pretty()/jsonb() and the final step of the JSON
// grouping aggregates.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_core/json/json_conv_mode.h"
#include "quarn_core/json/jsonb.h"
#include "quarn_core/json/path.h"
#include "quarn_core/result.h"
#include "quarn_core/value.h"

namespace quarn_core::json {

class JsonCacheCell;

Result<Jsonb> convert_ref_dbtype_to_jsonb(ValueRef v, JsonConvMode mode);
Result<Value> json_string_to_db_type(Jsonb j, ElementType t, JsonOutputKind kind);
// A whole number text read as a double the way the number conversion does
// (overflow gives an infinity); nothing when any of it is not a number.
std::optional<double> read_double(std::string_view s);
// A whole integer text, a leading '+' allowed; nothing when it is not one or
// does not fit in 64 bits.
std::optional<int64_t> read_i64(std::string_view s);

// json(x) without an indent; json_pretty(x, indent) with one.
Result<Value> get_json(ValueRef v, std::optional<std::string_view> indent);
// jsonb(x).
Result<Value> jsonb(ValueRef v, JsonCacheCell& cache);

// A path argument: absent for NULL. Not strict (the -> and ->> operators): a
// text not starting with '$' is one key, an integer one array index and a
// real one key. The path may borrow from `v`.
Result<std::optional<JsonPath>> json_path_from_db_value(ValueRef v, bool strict);

// Final step of json_group_array/json_group_object (binary false) and their
// jsonb twins (binary true) over the bytes their steps accumulated.
Result<Value> json_from_raw_bytes_agg(std::span<const uint8_t> bytes, bool binary);
// Step helpers of the grouping aggregates: the payload starts empty.
Result<void> json_group_array_step(std::vector<uint8_t>& payload, ValueRef v);
Result<void> json_group_object_step(std::vector<uint8_t>& payload, ValueRef label, ValueRef v);

// A finite real as JSON number text (1.0, 100.0, 1.0e+16, 1.0e-7).
std::string json_real_text(double d);

}  // namespace quarn_core::json
