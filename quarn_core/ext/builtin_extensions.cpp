#include "quarn_core/ext/builtin_extensions.h"

#include "quarn_core/ext/extension_api.h"
#include "quarn_core/ext/percentile.h"
#include "quarn_core/ext/regexp.h"
#include "quarn_core/ext/series.h"
#include "quarn_core/ext/time_functions.h"
#include "quarn_core/ext/uuid_functions.h"
#include "quarn_core/ext/vfs_list.h"

namespace quarn_core::ext {

std::span<const BuiltinExtension> builtin_extensions() {
  // The UUID functions, generate_series, the time functions, the statistics
  // aggregates, regexp. The other names of register_time_now and its kind
  // (now, date_add, age, date_part, date_trunc) are left to hosts that call
  // those entry points.
#define QUARN_OWN_NAME(fn) BuiltinExtension{#fn, fn, nullptr},
#define QUARN_AGGREGATE(T) BuiltinExtension{nullptr, nullptr, register_##T},
  static const BuiltinExtension kBuiltins[] = {
      {"uuid4_str", uuid4_str, nullptr},
      {"gen_random_uuid", uuid4_str, nullptr},
      {"uuid4", uuid4_blob, nullptr},
      {"uuid7_str", uuid7_str, nullptr},
      {"uuid7", uuid7, nullptr},
      {"uuid7_timestamp_ms", uuid7_ts, nullptr},
      {"uuid_str", uuid_str, nullptr},
      {"uuid_blob", uuid_blob, nullptr},
      {nullptr, nullptr, register_GenerateSeriesVTabModule},
      QUARN_TIME_SCALARS(QUARN_OWN_NAME)
      QUARN_STATISTICS_AGGREGATES(QUARN_AGGREGATE)
      {"regexp", regexp, nullptr},
  };
#undef QUARN_OWN_NAME
#undef QUARN_AGGREGATE
  return kBuiltins;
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
  // Last the built-in file systems the record names join the process-wide
  // list (the engine's record names none).
  auto vfs = add_builtin_vfs_extensions(&api);
  if (!vfs) return std::unexpected(vfs.error().to_string());
  for (auto& [name, module] : *vfs) add_vfs_module(std::move(name), std::move(module));
  return {};
}

}  // namespace quarn_core::ext
