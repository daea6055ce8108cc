#include "quarn_core/ext/call_external.h"

#include <array>
#include <vector>

#include "quarn_core/value_ffi.h"
#include "quarn_ext/types.h"

namespace quarn_core::ext {

namespace ffi = quarn_ext::types;

Result<Value> call_scalar(const functions::ExternalFunc& f, std::span<const ValueRef> args) {
  const ffi::ExtFunc* cb = f.impl.get();
  if (!cb || !cb->scalar || f.kind != functions::ExternalFunc::Kind::Scalar)
    return Err(TolveError::internal("not an extension scalar function: " + f.name));
  // Most calls have few arguments: their records stay on the stack.
  std::array<ffi::Value, 8> small;
  std::vector<ffi::Value> large;
  std::span<ffi::Value> argv = small;
  if (args.size() > small.size()) {
    large.resize(args.size());
    argv = large;
  }
  argv = argv.first(args.size());
  for (size_t i = 0; i < args.size(); ++i) argv[i] = to_ffi(args[i]);
  ffi::Value r = cb->scalar(cb->context, static_cast<int32_t>(argv.size()), argv.empty() ? nullptr : argv.data());
  for (ffi::Value& a : argv) a.__free_internal_type();
  Result<Value> out = from_ffi_ref(r);
  if (cb->value_destructor) {
    cb->value_destructor(&r);
  } else {
    r.__free_internal_type();
  }
  return out;
}

}  // namespace quarn_core::ext
