#pragma once
// CREATE TABLE: the definition is checked completely while compiling; the
// program then gives an empty file its format, makes the table's B-tree and
// those of its automatic indexes, writes their sqlite_schema rows, raises
// the schema cookie by one and reads the rows back into the catalog
// (ParseSchema). The table enters the catalog only from its stored text.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarn_core/result.h"
#include "quarn_parser/src/ast/stmt.h"

namespace quarn_core {
class Connection;
}
namespace quarn_core::vdbe {
class ProgramBuilder;
}
namespace quarn_core::schema {
class BTreeTable;
}

namespace quarn_core::translate {

class Resolver;
struct CaptureCursor;
struct Plan;

Result<void> translate_create_table(quarn_parser::ast::Stmt::CreateTable stmt, Resolver& resolver,
                                    vdbe::ProgramBuilder& program, const std::shared_ptr<Connection>& connection);

// A column's COLLATE names a built-in or locale collation: one the host
// registered is this connection's alone, and a stored definition must mean
// the same to every reader of the file ("custom collations are not
// supported in schema definitions"); an unknown name fails as the
// collation lookup does.
Result<void> check_column_collation(const quarn_parser::ast::ColumnDefinition& def, const Resolver& resolver);

// "CREATE TABLE <name as identifier> <body as the SQL writer prints it>";
// ParseError "CREATE TABLE AS SELECT is not supported" for a SELECT body.
Result<std::string> create_table_body_to_str(const quarn_parser::ast::Name& name,
                                             const quarn_parser::ast::CreateTableBody& body);

// Registers for the roots of the automatic indexes, in the order their
// numbers follow: single-column key sets first, then the wider ones; none
// when the table needs no automatic index.
Result<std::optional<std::vector<size_t>>> collect_autoindexes(const quarn_parser::ast::CreateTableBody& body,
                                                               vdbe::ProgramBuilder& program,
                                                               const std::string& normalized_name);

// CREATE TABLE AS SELECT, after the table's rows are read back: the
// planned SELECT inserts its rows into the table whose root is in
// `root_reg`; with `cdc` each row is captured as an insert.
Result<void> emit_ctas_insert(Plan plan, Resolver& resolver, vdbe::ProgramBuilder& program,
                              const schema::BTreeTable& table, size_t root_reg, size_t db,
                              const std::shared_ptr<Connection>& connection, const CaptureCursor* cdc = nullptr);

// A generated column calling a function an extension registered on this
// connection that is not deterministic: "non-deterministic functions
// prohibited in generated columns" (the schema's own check sees only the
// engine's functions).
Result<void> check_generated_extension_calls(const quarn_parser::ast::Expr& e, const Resolver& resolver);

}  // namespace quarn_core::translate
