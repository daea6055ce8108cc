#pragma once
// What the built-in extensions' entry points share: how they count their
// arguments and how their register_ entry points register into an API
// record.
#include <initializer_list>

#include "quarn_ext/types.h"

namespace quarn_core::ext {

// A count of 0 or less, or no argument array, is a call without arguments.
inline int32_t arg_count(int32_t argc, const quarn_ext::types::Value* argv) { return argc <= 0 || !argv ? 0 : argc; }

// Registers `fn` under each name in turn (any argument count, not
// deterministic, no context): Error for a null record, else OK whatever the
// record answered, as every scalar registration entry point does.
inline quarn_ext::types::ResultCode register_scalar_names(const quarn_ext::types::ExtensionApi* api,
                                                          quarn_ext::types::ScalarFunction fn,
                                                          std::initializer_list<const char*> names) {
  if (!api) return quarn_ext::types::ResultCode::Error;
  for (const char* name : names)
    (void)api->register_scalar_function(api->ctx, name, -1, false, nullptr, fn, nullptr, nullptr);
  return quarn_ext::types::ResultCode::OK;
}

}  // namespace quarn_core::ext

// register_<fn>, registering the scalar <fn> under its own name; inside an
// extern "C" block.
#define QUARN_REGISTER_UNDER_OWN_NAME(fn)                                                          \
  quarn_ext::types::ResultCode register_##fn(const quarn_ext::types::ExtensionApi* api) {          \
    return quarn_core::ext::register_scalar_names(api, fn, {#fn});                                 \
  }
