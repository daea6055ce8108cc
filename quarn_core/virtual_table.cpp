/*
 * Builds the catalog's record of a virtual table, either by running a registered module's create
 * or as a placeholder when the module is absent. A module answers create with a CREATE TABLE text,
 * which the engine's own parser turns into columns. Code holding a record asks require_module
 * whether it is usable and module_table for the module's side of it.
 */
#include "quarn_core/virtual_table.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>

#include "quarn_core/create_table.h"
#include "quarn_core/ext/symbol_table.h"
#include "quarn_parser/src/ast/schema_def.h"
#include "quarn_parser/src/ast/stmt.h"
#include "quarn_parser/src/parser.h"

namespace quarn_core {

namespace ast = quarn_parser::ast;

namespace {

TolveError extension_error(std::string m) { return TolveError(TolveError::Kind::ExtensionError, std::move(m)); }

// Tables made by modules are numbered from 1 across the process.
std::atomic<uint64_t> g_next_vtab_id{1};

}  // namespace

// Reads just the first statement of the text.
Result<std::vector<schema::Column>> VirtualTable::resolve_columns(std::string_view sql) {
  quarn_parser::parser::Parser p(sql);
  auto cmd = p.next_cmd();
  if (!cmd) return Err(schema::from_parser_error(cmd.error()));
  const auto* ct = *cmd ? (*cmd)->stmt.as<ast::Stmt::CreateTable>() : nullptr;
  const auto* body = ct ? std::get_if<ast::CreateTableBody::ColumnsAndConstraints>(&ct->body.v) : nullptr;
  // A null body also results when there is no CREATE TABLE at all, so this test comes first to
  // give empty text or another statement its own message.
  if (!ct) return Err(TolveError::parse("Failed to parse schema from virtual table module"));
  if (!body) return Err(TolveError::parse("CREATE TABLE body must contain columns and constraints"));
  std::vector<schema::Column> cols;
  cols.reserve(body->columns.size());
  for (const auto& def : body->columns) cols.push_back(QTRY(schema::Column::try_from(def)));
  return cols;
}

Result<std::shared_ptr<VirtualTable>> VirtualTable::table(std::string_view name, std::string_view module_name,
                                                          const std::vector<std::string>& args,
                                                          const ext::SymbolTable& syms) {
  namespace ffi = quarn_ext::types;
  auto it = syms.vtab_modules.find(std::string(module_name));
  if (it == syms.vtab_modules.end() || !it->second || !it->second->implementation) {
    return Err(extension_error("Virtual table module not found: " + std::string(module_name)));
  }
  const auto& impl = it->second;
  // A module registered as a table-valued function is refused here: one called series gives
  // "series is not a virtual table module".
  if (impl->module_kind != ffi::VTabKind::VirtualTable) {
    return Err(extension_error(fmt::format("{} is not a {} module", module_name,
                                           ffi::vtab_kind_text(ffi::VTabKind::VirtualTable))));
  }
  const ffi::VTabModuleImpl& m = *impl->implementation;
  if (!m.create) return Err(extension_error(ffi::result_code_message(ffi::ResultCode::Error)));
  std::vector<ffi::Value> argv;
  argv.reserve(args.size());
  for (const auto& a : args) argv.push_back(ffi::Value::from_text(a));
  ffi::VTabCreateResult made = m.create(argv.data(), static_cast<int32_t>(argv.size()));
  // The argument records are freed as soon as create returns, so a module must copy what it wants
  // to keep.
  for (auto& v : argv) v.__free_internal_type();
  // Owned before the code is checked, so the text is also freed when create fails.
  std::unique_ptr<char, decltype(&std::free)> schema(made.schema, &std::free);
  if (made.code != ffi::ResultCode::OK) return Err(extension_error(ffi::result_code_message(made.code)));
  if (!schema) return Err(TolveError::parse("Failed to parse schema from virtual table module"));
  auto vt = std::make_shared<VirtualTable>();
  vt->name = std::string(name);
  // A declaration the engine cannot read leaves the module's table to its
  // destroy, as a refused create would have.
  auto columns = resolve_columns(schema.get());
  if (!columns) {
    // The result of destroy is dropped; the caller gets the declaration's error.
    if (m.destroy) (void)m.destroy(made.table);
    return Err(columns.error());
  }
  vt->columns = std::move(*columns);
  vt->kind = Kind::VirtualTable;
  // fetch_add returns the value before the addition: the first table gets 1, the next 2, and 0
  // never names a module's table.
  vt->vtab_id = g_next_vtab_id.fetch_add(1, std::memory_order_seq_cst);
  // The shared pointer keeps the module's record alive as long as this table.
  vt->implementation = ModuleTable{impl, made.table};
  return vt;
}

// Columns stay empty and the implementation unset, so module_table gives null for it.
std::shared_ptr<VirtualTable> VirtualTable::without_module(std::string_view name, std::string_view module_name) {
  auto vt = std::make_shared<VirtualTable>();
  vt->name = std::string(name);
  vt->missing_module = std::string(module_name);
  return vt;
}

Result<void> VirtualTable::require_module() const {
  if (missing_module.empty()) return {};
  return Err(TolveError::parse("no such module: " + missing_module));
}

// A non-null result guarantees that module and its implementation can be dereferenced; the table
// handle itself is not checked.
const VirtualTable::ModuleTable* VirtualTable::module_table() const {
  const auto* m = std::get_if<ModuleTable>(&implementation);
  return m && m->module && m->module->implementation ? m : nullptr;
}

}  // namespace quarn_core
