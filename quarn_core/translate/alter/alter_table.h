#pragma once
// ALTER TABLE. Nothing of the catalog changes while compiling: the program
// rewrites the schema table's rows (row by row through tolve_rename_table
// for RENAME TO, by a generated UPDATE of the table's row for ADD COLUMN),
// raises the schema cookie, and ends with the instruction that brings the
// connection's catalog in line (RenameTable, AddColumn). Refusals that
// depend on the rows already stored run as checks in the program, so an
// empty table accepts what a filled one refuses.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_core/result.h"
#include "quarn_parser/src/ast/stmt.h"

namespace quarn_core {
class Connection;
}
namespace quarn_core::schema {
class BTreeTable;
}
namespace quarn_core::functions {
enum class AlterTableFunc : uint8_t;
}
namespace quarn_core::vdbe {
class ProgramBuilder;
}

namespace quarn_core::translate {

class Resolver;

Result<void> translate_alter_table(quarn_parser::ast::AlterTable stmt, Resolver& resolver,
                                   vdbe::ProgramBuilder& program, const std::shared_ptr<Connection>& connection);

// How generated SQL names database `db`'s schema table: "sqlite_schema",
// "temp.sqlite_schema", or the attached name (as an identifier) and
// ".sqlite_schema".
std::string schema_table_name_for_db(const Resolver& resolver, size_t db);

// The UPDATE that sets the stored SQL of one schema row, by kind ("table",
// "trigger", "view") and name (NOCASE), compiled into the program with
// `after` appended once the row is written.
Result<void> emit_schema_sql_update(Resolver& resolver, vdbe::ProgramBuilder& program,
                                    const std::shared_ptr<Connection>& connection, size_t db, std::string_view kind,
                                    std::string_view object_name, std::string_view sql,
                                    const std::function<Result<void>(vdbe::ProgramBuilder&)>& after);

// ADD COLUMN after the common checks; `table` is the working copy.
Result<void> translate_add_column(const quarn_parser::ast::ColumnDefinition& def, const std::string& written,
                                  size_t db, uint32_t version, const std::shared_ptr<schema::BTreeTable>& catalog_table,
                                  schema::BTreeTable& table, Resolver& resolver, vdbe::ProgramBuilder& program,
                                  const std::shared_ptr<Connection>& connection);

// RENAME COLUMN (`rename_only`: only the definition's name counts) and
// ALTER COLUMN after the common checks.
Result<void> translate_alter_column(const quarn_parser::ast::Name& old_column,
                                    const quarn_parser::ast::ColumnDefinition& def, bool rename_only,
                                    const std::string& written, size_t db, uint32_t version,
                                    const std::shared_ptr<schema::BTreeTable>& catalog_table, Resolver& resolver,
                                    vdbe::ProgramBuilder& program, const std::shared_ptr<Connection>& connection);

Result<void> translate_drop_column(const quarn_parser::ast::Name& column, const std::string& written, size_t db,
                                   uint32_t version, const std::shared_ptr<schema::BTreeTable>& catalog_table,
                                   Resolver& resolver, vdbe::ProgramBuilder& program,
                                   const std::shared_ptr<Connection>& connection);

// Raises database `db`'s schema cookie past `version`.
void emit_set_cookie(vdbe::ProgramBuilder& program, size_t db, uint32_t version);

// Every row of the schema table through the ALTER TABLE function `func`
// with the extra text arguments, written back under its rowid.
Result<void> emit_schema_rewrite_loop(vdbe::ProgramBuilder& program,
                                      const std::shared_ptr<schema::BTreeTable>& schema_table, size_t db,
                                      functions::AlterTableFunc func, const std::vector<std::string>& args,
                                      const std::string& written, const std::shared_ptr<Connection>& connection);

}  // namespace quarn_core::translate
