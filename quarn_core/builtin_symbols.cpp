#include "quarn_core/builtin_symbols.h"

#include <shared_mutex>

#include "quarn_core/ext/builtin_extensions.h"
#include "quarn_core/ext/extension_api.h"
#include "quarn_core/index_method/builtin_index_methods.h"
#include "quarn_core/table_function_target.h"

namespace quarn_core {

namespace {

std::expected<std::shared_ptr<const ext::SymbolTable>, std::string> make_engine_builtin_symbols() {
  auto syms = std::make_shared<ext::SymbolTable>();
  // No catalog receives the table-valued functions here: each database's
  // gets its own tables from the modules (add_table_valued_functions).
  std::shared_mutex unused;
  if (auto r = ext::register_builtin_extensions(*syms, unused, nullptr, ext::builtin_extensions()); !r)
    return std::unexpected(std::move(r.error()));
  index_method::register_builtin_index_methods(*syms);
  return std::shared_ptr<const ext::SymbolTable>(std::move(syms));
}

}  // namespace

const std::expected<std::shared_ptr<const ext::SymbolTable>, std::string>& engine_builtin_symbols() {
  // Never freed: a statement may still hold one of its functions while the
  // process ends.
  static const auto* const made =
      new std::expected<std::shared_ptr<const ext::SymbolTable>, std::string>(make_engine_builtin_symbols());
  return *made;
}

void add_table_valued_functions(const ext::SymbolTable& syms, schema::Schema& catalog) {
  TableFunctionTarget target(catalog);
  for (const auto& [name, module] : syms.vtab_modules) {
    if (module && module->module_kind == quarn_ext::types::VTabKind::TableValuedFunction)
      (void)ext::add_table_valued_function_table(&target, name, module);
  }
}

}  // namespace quarn_core
