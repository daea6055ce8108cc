#pragma once
// The built-in extensions every database installs when it is opened, into
// its own symbol table, before any connection can reach it. They register
// through the same API record a loaded extension receives.
#include <shared_mutex>
#include <span>
#include <string>

#include "quarn_core/ext/symbol_table.h"

namespace quarn_core::ext {

// One built-in, in registration order: a scalar function registered under
// `name` (any argument count, not deterministic, no context), or an entry
// point that registers through the API record itself.
struct BuiltinExtension {
  const char* name = nullptr;
  quarn_ext::types::ScalarFunction scalar = nullptr;
  quarn_ext::types::ExtensionEntryPoint entry = nullptr;
};

// The engine's built-ins, in the order the database open registers them.
std::span<const BuiltinExtension> builtin_extensions();

// Installs `builtins` into a database's table: index methods under the
// table's write lock, then every built-in through an API record whose
// context names `syms`, `schema` and no prepare generation. A built-in that
// reports a failure is passed over. Only collecting the built-in file systems
// can fail; the database open then fails with "unable to register global
// extensions".
std::expected<void, std::string> register_builtin_extensions(SymbolTable& syms, std::shared_mutex& syms_lock,
                                                             TableValuedFunctionTarget* schema,
                                                             std::span<const BuiltinExtension> builtins);

// register_builtin_extensions with the engine's built-ins: what every
// database open calls.
inline std::expected<void, std::string> register_global_builtin_extensions(SymbolTable& syms,
                                                                           std::shared_mutex& syms_lock,
                                                                           TableValuedFunctionTarget* schema) {
  return register_builtin_extensions(syms, syms_lock, schema, builtin_extensions());
}

}  // namespace quarn_core::ext
