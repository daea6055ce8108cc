/*
 * Runs an extension's scalar callback on engine values: it checks the function, marshals the
 * arguments, calls, and converts the answer before letting go of it.
 */
#include "quarn_core/ext/call_external.h"

#include "quarn_core/value_ffi.h"
#include "quarn_ext/types.h"

namespace quarn_core::ext {

namespace ffi = quarn_ext::types;

Result<Value> call_scalar(const functions::ExternalFunc& f, std::span<const ValueRef> args) {
  const ffi::ExtFunc* cb = f.impl.get();
  if (!cb || !cb->scalar || f.kind != functions::ExternalFunc::Kind::Scalar)
    return Err(TolveError::internal("not an extension scalar function: " + f.name));
  FfiArgs argv(args.size());
  for (size_t i = 0; i < args.size(); ++i) argv.set(i, args[i]);
  ffi::Value r = cb->scalar(cb->context, argv.size(), argv.data());
  // Converted before the release below, because text or blob storage behind r may be gone
  // afterwards.
  Result<Value> out = from_ffi_ref(r);
  if (cb->value_destructor) {
    cb->value_destructor(&r);
  } else {
    r.__free_internal_type();
  }
  return out;
}

}  // namespace quarn_core::ext
