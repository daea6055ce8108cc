#pragma once
// DELETE: finds the rows (the one row of a rowid key, else every row of the
// WHERE, LIMIT and OFFSET collected before the first write), removes each
// row's entry from every index with keys computed from the row as stored,
// removes the row and hands out the RETURNING rows once every row is gone.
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

Result<void> translate_delete(quarn_parser::ast::Stmt::Delete stmt, Resolver& resolver, vdbe::ProgramBuilder& program,
                              const std::shared_ptr<Connection>& connection);

}  // namespace quarn_core::translate
