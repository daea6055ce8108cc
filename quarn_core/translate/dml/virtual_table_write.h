#pragma once
// INSERT, UPDATE and DELETE on a table made by a module. Every row goes to
// the module's update through VUpdate with the arguments (old rowid, new
// rowid, then every column, hidden ones included): an insert passes a NULL
// old rowid, a delete passes the rowid and a NULL. UPDATE and DELETE first
// collect the rows the statement writes (a write set), so no write changes
// what the module's scan still has to visit. The statement's first write
// to a table in a transaction enters it there (VBegin). Triggers,
// constraints, RETURNING and change capture do not apply.
#include <memory>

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
struct DmlTarget;

Result<void> translate_virtual_insert(quarn_parser::ast::Stmt::Insert stmt, const DmlTarget& target, Resolver& resolver,
                                      vdbe::ProgramBuilder& program, const std::shared_ptr<Connection>& connection);
Result<void> translate_virtual_update(quarn_parser::ast::Update stmt, const DmlTarget& target, Resolver& resolver,
                                      vdbe::ProgramBuilder& program, const std::shared_ptr<Connection>& connection);
Result<void> translate_virtual_delete(quarn_parser::ast::Stmt::Delete stmt, const DmlTarget& target,
                                      Resolver& resolver, vdbe::ProgramBuilder& program,
                                      const std::shared_ptr<Connection>& connection);

}  // namespace quarn_core::translate
