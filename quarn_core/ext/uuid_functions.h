#pragma once
// The UUID functions every database installs: random version-4 and
// time-ordered version-7 UUIDs, the 16-byte blob and text forms, and the
// millisecond timestamp of a version-7 UUID. Each is an exported C entry
// point with the scalar calling convention of the extension interface,
// beside a register_ entry point that registers it into an outside API
// record under its SQL name(s).
#include "quarn_ext/types.h"

// X(entry point) for every UUID scalar.
#define QUARN_UUID_SCALARS(X) X(uuid4_str) X(uuid4_blob) X(uuid7_str) X(uuid7) X(uuid7_ts) X(uuid_str) X(uuid_blob)

extern "C" {
#define QUARN_DECLARE_SCALAR(fn)                                                                              \
  quarn_ext::types::Value fn(void* ctx, int32_t argc, const quarn_ext::types::Value* argv);                    \
  quarn_ext::types::ResultCode register_##fn(const quarn_ext::types::ExtensionApi* api);
QUARN_UUID_SCALARS(QUARN_DECLARE_SCALAR)
#undef QUARN_DECLARE_SCALAR
}
