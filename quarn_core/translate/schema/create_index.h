#pragma once
// CREATE INDEX: the statement is checked completely while compiling; the
// program then makes the index's B-tree, writes its sqlite_schema row with
// the canonical text, fills it from the table's rows (index_build), raises
// the schema cookie by one and reads the row back into the catalog
// (ParseSchema). CREATE INDEX IF NOT EXISTS of an existing index only
// reads: the memory store issues it at every open, also on read-only files.
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quarn_core/result.h"
#include "quarn_core/value.h"
#include "quarn_parser/src/ast/stmt.h"

namespace quarn_core {
class Connection;
}
namespace quarn_core::vdbe {
class ProgramBuilder;
}

namespace quarn_core::translate {

class Resolver;

Result<void> translate_create_index(quarn_parser::ast::Stmt::CreateIndex stmt, Resolver& resolver,
                                    vdbe::ProgramBuilder& program, const std::shared_ptr<Connection>& connection);

// The text stored in sqlite_schema: the statement as the SQL writer prints
// it, without the index name's database qualifier.
Result<std::string> create_index_sql(const quarn_parser::ast::Stmt::CreateIndex& stmt);

// The WITH parameters of an index method: each a literal (a string keeps
// its quotes as written); a later name replaces an earlier one. ParseError
// "parameters must be constant literals" otherwise.
Result<std::map<std::string, Value>> resolve_index_method_parameters(
    const std::vector<std::pair<quarn_parser::ast::Name, quarn_parser::ast::Box<quarn_parser::ast::Expr>>>& with);

}  // namespace quarn_core::translate
