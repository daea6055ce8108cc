#pragma once
// CREATE VIEW and DROP VIEW. A view is one sqlite_schema row of type view
// whose text is written again from the syntax tree; CREATE reads the row
// back (ParseSchema) so the catalog derives the columns from the stored
// text, DROP deletes the row and takes the view out of the catalog
// (DropView). Both raise the schema cookie by one.
//
// A TEMP view lives in the temporary database. The IF [NOT] EXISTS forms
// that find nothing to do only read: they run on read-only files and while
// another connection writes.
#include <memory>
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

namespace quarn_core::translate {

class Resolver;

Result<void> translate_create_view(quarn_parser::ast::Stmt::CreateView stmt, Resolver& resolver,
                                   vdbe::ProgramBuilder& program, const std::shared_ptr<Connection>& connection);

Result<void> translate_drop_view(const quarn_parser::ast::Stmt::DropView& stmt, Resolver& resolver,
                                 vdbe::ProgramBuilder& program, const std::shared_ptr<Connection>& connection);

// CREATE MATERIALIZED VIEW (experimental views on, main database only): the
// view's table, its state table and that table's key index, their three
// schema rows read back at once, then the view filled from its query.
Result<void> translate_create_materialized_view(quarn_parser::ast::Stmt::CreateMaterializedView stmt,
                                                Resolver& resolver, vdbe::ProgramBuilder& program,
                                                const std::shared_ptr<Connection>& connection);

// "CREATE MATERIALIZED VIEW <name> AS <select>", with the column list as
// CREATE VIEW writes it when one was given.
Result<std::string> create_materialized_view_to_str(const quarn_parser::ast::Name& name,
                                                    const std::vector<quarn_parser::ast::IndexedColumn>& columns,
                                                    const quarn_parser::ast::Select& select);

// "CREATE VIEW <name> AS <select>", or "CREATE VIEW <name> (<a>, <b>) AS
// <select>" with a column list; the name and columns as identifiers.
Result<std::string> create_view_to_str(const quarn_parser::ast::Name& name,
                                       const std::vector<quarn_parser::ast::IndexedColumn>& columns,
                                       const quarn_parser::ast::Select& select);

}  // namespace quarn_core::translate
