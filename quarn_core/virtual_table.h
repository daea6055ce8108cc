#pragma once
// A virtual table or table-valued function as the catalog holds it: its
// name, its columns and what implements it (a module's table, or one of the
// engine's own table functions).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quarn_core/column.h"
#include "quarn_core/pragma_registry.h"
#include "quarn_core/result.h"

namespace quarn_core::ext {
class SymbolTable;
struct VTabImpl;
}  // namespace quarn_core::ext
namespace quarn_core::json {
class JsonVirtualTable;
}

namespace quarn_core {

struct VirtualTable {
  enum class Kind : uint8_t { VirtualTable, TableValuedFunction, Internal };
  // A table made by a module's create.
  struct ModuleTable {
    std::shared_ptr<ext::VTabImpl> module;
    void* table = nullptr;  // the module's handle, owned by the module
  };
  // A pragma offered as a table-valued function: its rows are those of a
  // nested PRAGMA statement.
  using Pragma = pragma::PragmaVirtualTable;
  using Implementation =
      std::variant<std::monostate, ModuleTable, std::shared_ptr<const json::JsonVirtualTable>, Pragma>;

  std::string name;
  std::vector<schema::Column> columns;
  Kind kind = Kind::VirtualTable;
  // Identity of a module's table instance, the key of the connection's set
  // of tables in a transaction; 0 for the engine's own tables.
  uint64_t vtab_id = 0;
  // A stored table whose module is not registered here: its row keeps the
  // file readable, and any use of the table is refused with
  // "no such module: {}". Empty for every usable table.
  std::string missing_module;
  // 0 for tables made from CREATE VIRTUAL TABLE text or arguments; non-zero
  // for tables the engine registers in a catalog itself.
  uint32_t registration = 0;
  Implementation implementation;

  // The columns of a CREATE TABLE declaration.
  static Result<std::vector<schema::Column>> resolve_columns(std::string_view create_table_sql);
  // The table a registered module makes for CREATE VIRTUAL TABLE name USING
  // module(args).
  static Result<std::shared_ptr<VirtualTable>> table(std::string_view name, std::string_view module_name,
                                                     const std::vector<std::string>& args,
                                                     const ext::SymbolTable& syms);
  // The stand-in for a stored table whose module is not registered.
  static std::shared_ptr<VirtualTable> without_module(std::string_view name, std::string_view module_name);
  // "no such module: {}" for such a stand-in.
  Result<void> require_module() const;
  // The module's table, when a module made this one.
  const ModuleTable* module_table() const;
};

}  // namespace quarn_core
