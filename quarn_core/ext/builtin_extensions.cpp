#include "quarn_core/ext/builtin_extensions.h"

#include "quarn_core/ext/extension_api.h"

namespace quarn_core::ext {

std::span<const BuiltinExtension> builtin_extensions() {
  // In order: the UUID functions, generate_series, the time functions, the
  // statistics aggregates, regexp. Each joins here as it is built.
  return {};
}

std::expected<void, std::string> register_builtin_extensions(SymbolTable& syms, std::shared_mutex& syms_lock,
                                                             TableValuedFunctionTarget* schema,
                                                             std::span<const BuiltinExtension> builtins) {
  // First the index methods, inserted directly under the table's write lock
  // (none is built yet, so the lock is not taken).
  (void)syms_lock;
  ffi::ExtensionCtx ctx{&syms, schema, nullptr};
  const ffi::ExtensionApi api = make_extension_api(&ctx);
  for (const BuiltinExtension& b : builtins) {
    if (b.entry) {
      (void)b.entry(&api);
    } else {
      (void)api.register_scalar_function(api.ctx, b.name, -1, false, nullptr, b.scalar, nullptr, nullptr);
    }
  }
  // Last the built-in file systems the record names would join the
  // process-wide list: the engine's record names none.
  return {};
}

}  // namespace quarn_core::ext
