#pragma once
// The SQL function printf (alias format).
#include <cstdint>
#include <span>

#include "quarn_core/result.h"
#include "quarn_core/value.h"

namespace quarn_core::functions {

// The largest text or blob a function may construct.
inline constexpr size_t kMaxFunctionResultBytes = 1'000'000'000;

// args[0] is the format. Fails only with TooBig when the output would pass
// the engine's limit for constructed texts.
Result<Value> exec_printf(std::span<const ValueRef> args);
// The same with another output limit in bytes.
Result<Value> exec_printf(std::span<const ValueRef> args, size_t max_bytes);

// The lenient integer of printf's integer conversions.
int64_t coerce_to_i64(const ValueRef& v);
// NULL as "", numbers in their text form, blobs as lossy UTF-8.
std::string coerce_to_string(const ValueRef& v);

}  // namespace quarn_core::functions
