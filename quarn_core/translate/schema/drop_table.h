#pragma once
// DROP TABLE: the table's sqlite_schema rows (its own, its indexes' and its
// triggers'), its B-trees and its sqlite_sequence row go, the catalog drops
// it (DropTable) and the schema cookie rises by one.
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

Result<void> translate_drop_table(quarn_parser::ast::Stmt::DropTable stmt, Resolver& resolver,
                                  vdbe::ProgramBuilder& program, const std::shared_ptr<Connection>& connection);

}  // namespace quarn_core::translate
