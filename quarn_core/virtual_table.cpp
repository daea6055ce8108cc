#include "quarn_core/virtual_table.h"

#include "quarn_core/create_table.h"
#include "quarn_core/ext/symbol_table.h"
#include "quarn_parser/src/ast/schema_def.h"
#include "quarn_parser/src/ast/stmt.h"
#include "quarn_parser/src/parser.h"

namespace quarn_core {

namespace ast = quarn_parser::ast;

Result<std::vector<schema::Column>> VirtualTable::resolve_columns(std::string_view sql) {
  quarn_parser::parser::Parser p(sql);
  auto cmd = p.next_cmd();
  if (!cmd) return Err(schema::from_parser_error(cmd.error()));
  const auto* ct = *cmd ? (*cmd)->stmt.as<ast::Stmt::CreateTable>() : nullptr;
  const auto* body = ct ? std::get_if<ast::CreateTableBody::ColumnsAndConstraints>(&ct->body.v) : nullptr;
  if (!body) return Err(TolveError::parse("virtual table schema is not a CREATE TABLE: " + std::string(sql)));
  std::vector<schema::Column> cols;
  cols.reserve(body->columns.size());
  for (const auto& def : body->columns) cols.push_back(QTRY(schema::Column::try_from(def)));
  return cols;
}

Result<std::shared_ptr<VirtualTable>> VirtualTable::table(std::string_view name, std::string_view module_name,
                                                          const std::vector<std::string>& args,
                                                          const ext::SymbolTable& syms) {
  auto it = syms.vtab_modules.find(std::string(module_name));
  if (it == syms.vtab_modules.end()) return Err(TolveError::parse("no such module: " + std::string(module_name)));
  const auto& impl = it->second;
  const quarn_ext::types::VTabModuleImpl& m = *impl->implementation;
  if (!m.create) return Err(TolveError(TolveError::Kind::ExtensionError, "module has no create function"));
  std::vector<quarn_ext::types::Value> argv;
  argv.reserve(args.size());
  for (const auto& a : args) argv.push_back(quarn_ext::types::Value::from_text(a));
  quarn_ext::types::VTabCreateResult made = m.create(argv.data(), static_cast<int32_t>(argv.size()));
  for (auto& v : argv) v.__free_internal_type();
  if (made.code != quarn_ext::types::ResultCode::OK || !made.schema) {
    return Err(TolveError(TolveError::Kind::ExtensionError,
                          std::string("failed to create virtual table ") + std::string(name)));
  }
  std::string declaration(made.schema);
  std::free(made.schema);
  auto vt = std::make_shared<VirtualTable>();
  vt->name = std::string(name);
  vt->columns = QTRY(resolve_columns(declaration));
  vt->kind = impl->module_kind == quarn_ext::types::VTabKind::TableValuedFunction ? Kind::TableValuedFunction
                                                                                  : Kind::VirtualTable;
  vt->implementation = ModuleTable{impl, made.table};
  return vt;
}

}  // namespace quarn_core
