#pragma once
// How much of the calling thread's stack is left. The compilers of nested
// SQL (subqueries, views, common table expressions, trigger bodies) and the
// runner of subprograms go one level deeper for each level of the text;
// they ask this before each level and refuse what would exhaust the stack,
// whatever size the host gave the thread (a Python thread may have 1 MiB).
#include <cstddef>

namespace quarn_common {

// Whether the stack is too nearly used up to go a level deeper: less than
// a quarter of it (at least 64 KiB, at most 512 KiB) is left below the
// caller's frame. False when the thread's stack bounds cannot be read.
bool stack_nearly_exhausted();

// The message of the error a caller returns when it stops for that reason.
inline constexpr const char* kNestedTooDeeply = "statement nested too deeply for the thread's stack";

}  // namespace quarn_common
