#pragma once
// Conversions between engine values and the extension value record.
#include "quarn_core/result.h"
#include "quarn_core/value.h"
#include "quarn_ext/types.h"

namespace quarn_core {

// A new record whose heap parts (text and blob copies) belong to it; text
// always goes out with the plain subtype.
quarn_ext::types::Value to_ffi(ValueRef v);
inline quarn_ext::types::Value to_ffi(const Value& v) { return to_ffi(v.as_ref()); }

// Reads a record the caller keeps: NaN and null payload pointers become NULL;
// an error record becomes ExtensionError with its message (or its code's text).
Result<Value> from_ffi_ref(const quarn_ext::types::Value& v);

}  // namespace quarn_core
