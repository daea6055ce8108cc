#pragma once
// DROP INDEX: the index's sqlite_schema row goes (found ignoring ASCII
// case, as sqlite3 stores names as written), the schema cookie rises by
// one, the B-tree is freed and the catalog drops the index (DropIndex).
// DROP INDEX IF EXISTS of a missing index only reads.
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

Result<void> translate_drop_index(quarn_parser::ast::Stmt::DropIndex stmt, Resolver& resolver,
                                  vdbe::ProgramBuilder& program, const std::shared_ptr<Connection>& connection);

}  // namespace quarn_core::translate
