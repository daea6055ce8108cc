/*
 * Collects the rows of the schema table in the order they are handed in and answers lookups over
 * them by linear search. A row that declares a virtual table is parsed first, to check its module
 * against the registered ones; the other rows are stored without a look at their meaning.
 */
#include "quarn_core/stored_schema.h"

#include <fmt/format.h>

#include "quarn_core/ext/symbol_table.h"
#include "quarn_parser/src/ast/stmt.h"
#include "quarn_parser/src/parser.h"

namespace quarn_core {

namespace {

// The module a CREATE VIRTUAL TABLE text names, or none for any other text
// (and for text that does not parse: the catalog reports that).
std::optional<std::string> virtual_table_module(const std::string& sql) {
  quarn_parser::parser::Parser p(sql);
  auto cmd = p.next_cmd();
  // A parse error and a text without any command both end here, so the row is still stored.
  if (!cmd || !*cmd) return std::nullopt;
  if ((*cmd)->kind != quarn_parser::ast::Cmd::Kind::Stmt) return std::nullopt;
  const auto* vt = std::get_if<quarn_parser::ast::CreateVirtualTable>(&(*cmd)->stmt.v);
  if (!vt) return std::nullopt;
  return vt->module_name.value;
}

}  // namespace

Result<void> StoredSchema::handle_schema_row(SchemaRow row, const ext::SymbolTable& syms) {
  if (row.type == "table" && row.sql) {
    // The check comes before the row is moved into objects, so a failed call leaves the schema as
    // it was.
    if (auto module = virtual_table_module(*row.sql); module && !syms.vtab_modules.contains(*module))
      return Err(TolveError(TolveError::Kind::ExtensionError, fmt::format("no such module: {}", *module)));
  }
  objects.push_back(std::move(row));
  return {};
}

// With a prefix P, a table named P + "ids" yields the sequence "ids", backed by that table and its
// root page. The prefix match is case-sensitive.
std::vector<SequenceBackingTableSource> StoredSchema::sequence_backing_tables() const {
  std::vector<SequenceBackingTableSource> out;
  for (const auto& r : objects)
    if (r.type == "table" && r.name.starts_with(schema::kSequenceTablePrefix))
      out.push_back({r.name.substr(schema::kSequenceTablePrefix.size()), r.name, r.rootpage});
  return out;
}

// Type and name must match exactly, case included. The pointer refers into objects, so adding a
// row can invalidate it.
const SchemaRow* StoredSchema::find(std::string_view type, std::string_view name) const {
  for (const auto& r : objects)
    if (r.type == type && r.name == name) return &r;
  return nullptr;
}

}  // namespace quarn_core
