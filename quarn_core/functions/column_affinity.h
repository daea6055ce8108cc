#pragma once
// A column affinity applied to a value about to be stored, in place.
#include "quarn_core/affinity.h"
#include "quarn_core/value.h"

namespace quarn_core::functions {

// NULL and blobs never change. TEXT turns numbers into their text; NUMERIC
// and INTEGER turn a text that reads wholly as a number into that number
// (0x texts are not read) and a real without fraction that fits 64 bits into
// an integer; REAL turns integers and numeric texts into reals. Returns
// whether the value changed.
bool apply_affinity(Value& v, Affinity a);

}  // namespace quarn_core::functions
