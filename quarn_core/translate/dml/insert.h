#pragma once
// INSERT: binds the target and its columns, compiles the rows (one row into
// registers, several rows or a SELECT through a coroutine, copied into an
// ephemeral table first when the SELECT reads the target), generates or
// checks the rowid, keeps AUTOINCREMENT's sqlite_sequence row, checks NOT
// NULL, CHECK and every PRIMARY KEY and UNIQUE constraint before anything
// of the row is written, applies each constraint's conflict action, writes
// the row with an entry in every index of the table and hands out the
// RETURNING rows once every row was written.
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

Result<void> translate_insert(quarn_parser::ast::Stmt::Insert stmt, Resolver& resolver, vdbe::ProgramBuilder& program,
                              const std::shared_ptr<Connection>& connection);

}  // namespace quarn_core::translate
