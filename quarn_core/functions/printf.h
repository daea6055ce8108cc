#pragma once
// The SQL function printf (alias format).
#include <cstdint>
#include <span>

#include "quarn_core/length_limit.h"
#include "quarn_core/result.h"
#include "quarn_core/value.h"

namespace quarn_core::functions {

// args[0] is the format. An output that would reach the engine's length
// limit is NULL, as sqlite3 answers, and is never built: a width or a
// precision that alone reaches it is refused before any padding.
Value exec_printf(std::span<const ValueRef> args);
// The same with another limit in bytes (at most the engine's).
Value exec_printf(std::span<const ValueRef> args, size_t max_bytes);

// The lenient integer of printf's integer conversions.
int64_t coerce_to_i64(const ValueRef& v);
// NULL as "", numbers in their text form, blobs as lossy UTF-8.
std::string coerce_to_string(const ValueRef& v);

}  // namespace quarn_core::functions
