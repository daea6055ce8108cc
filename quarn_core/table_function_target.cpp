/*
 * Wraps a module's table in a VirtualTable and files it in the catalog, replacing an entry already
 * under that name.
 */
#include "quarn_core/table_function_target.h"

#include "quarn_core/util.h"
#include "quarn_core/virtual_table.h"

namespace quarn_core {

Result<void> TableFunctionTarget::add_table_valued_function(std::string_view module_name,
                                                            std::shared_ptr<ext::VTabImpl> module, void* table,
                                                            std::string declaration) {
  auto vt = std::make_shared<VirtualTable>();
  vt->name = std::string(module_name);
  // A declaration that cannot be resolved returns here, before the catalog is touched.
  vt->columns = QTRY(VirtualTable::resolve_columns(declaration));
  vt->kind = VirtualTable::Kind::TableValuedFunction;
  vt->registration = 1;
  vt->implementation = VirtualTable::ModuleTable{std::move(module), table};
  // The key is the normalized name, while vt->name keeps the module's own spelling.
  catalog_.tables.insert_or_assign(util::normalize_ident(module_name), schema::Table(std::move(vt)));
  return {};
}

}  // namespace quarn_core
