#pragma once
// regexp(pattern, subject): 1 when the pattern matches somewhere in the
// subject, else 0; the function behind the REGEXP operator. Patterns use
// RE2's syntax and run in time linear in the subject, whatever a pattern from
// SQL asks for; a pattern RE2 refuses (back-references among them) gives
// NULL. An exported C entry point with the scalar calling convention of the
// extension interface, beside register_regexp.
#include "quarn_ext/types.h"

namespace quarn_core::ext {
// How many patterns this thread has compiled (accepted or not): a query
// applying one pattern to many rows adds one.
uint64_t regexp_patterns_compiled();
}  // namespace quarn_core::ext

extern "C" {
quarn_ext::types::Value regexp(void* ctx, int32_t argc, const quarn_ext::types::Value* argv);
quarn_ext::types::ResultCode register_regexp(const quarn_ext::types::ExtensionApi* api);
}
