#pragma once
// Calling an extension scalar with engine values, under the ownership rules
// of the interface: the arguments go out as fresh records that the engine
// releases after the call (a null array when there are none); the returned
// record is copied into an engine value and then released, with the
// function's value destructor when it registered one.
#include <span>

#include "quarn_core/functions/external_func.h"
#include "quarn_core/result.h"
#include "quarn_core/value.h"

namespace quarn_core::ext {

// An error record comes back as ExtensionError with its message (or its
// code's); a function that is not an extension scalar is an internal error.
Result<Value> call_scalar(const functions::ExternalFunc& f, std::span<const ValueRef> args);

}  // namespace quarn_core::ext
