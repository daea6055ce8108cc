#pragma once
// The Function instruction's dispatch for every member whose value depends
// only on its arguments (and a random source): the text, numeric, pattern,
// date/time, printf, vector, JSON, array and custom-type functions. The
// interpreter evaluates the rest itself (connection counters and settings,
// ATTACH, sequences, the catalog, full-text, extension and ALTER TABLE
// functions) and calls this for everything `is_argument_only` accepts.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "quarn_core/functions/func.h"
#include "quarn_core/result.h"
#include "quarn_core/value.h"

namespace quarn_core::json {
class JsonCacheCell;
}

namespace quarn_core::functions {

// What a call may need beyond its arguments.
struct ScalarEnv {
  // The statement's JSON parse cache (JSON members only).
  json::JsonCacheCell* json_cache = nullptr;
  // The connection's random source: random() and randomblob().
  std::function<int64_t()> random_i64;
  std::function<void(std::span<uint8_t>)> fill_random;
};

bool is_argument_only(const Func& f);

// The value to store in the destination register; nothing when the
// destination is to be left unchanged (coalesce, ifnull and iif, which the
// compiler turns into jumps). `args` holds `fc.arg_count` values.
Result<std::optional<Value>> call_scalar(const FuncCtx& fc, std::span<const ValueRef> args, const ScalarEnv& env);

}  // namespace quarn_core::functions
