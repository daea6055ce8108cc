#pragma once
// CREATE TRIGGER and DROP TRIGGER. A trigger is stored only as text, in one
// sqlite_schema row of type trigger in its database; its body is compiled
// when a statement fires it. CREATE checks the statement, writes the row,
// raises the schema cookie and reads the row back (ParseSchema); DROP
// deletes the row and takes the trigger out of the catalog (DropTrigger).
//
// The trigger's database: temp for TEMP (it may watch a table of any
// database and read any database); else the one its name is qualified with,
// or temp when its table is a temp table and main otherwise. A trigger
// outside temp reads and watches its own database only. The IF [NOT]
// EXISTS forms that find nothing to do only read.
#include <memory>
#include <string>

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

// The one text every stored trigger has: "CREATE [TEMP] TRIGGER [IF NOT
// EXISTS] name [BEFORE |AFTER |INSTEAD OF ]event ON [db.]table [FOR EACH
// ROW] [WHEN expr] BEGIN cmd; cmd; END", names as identifiers; the trigger
// name's qualifier is never written.
Result<std::string> create_trigger_to_sql(const quarn_parser::ast::Stmt::CreateTrigger& stmt);

Result<void> translate_create_trigger(const quarn_parser::ast::Stmt::CreateTrigger& stmt, Resolver& resolver,
                                      vdbe::ProgramBuilder& program, const std::shared_ptr<Connection>& connection);

Result<void> translate_drop_trigger(const quarn_parser::ast::Stmt::DropTrigger& stmt, Resolver& resolver,
                                    vdbe::ProgramBuilder& program, const std::shared_ptr<Connection>& connection);

}  // namespace quarn_core::translate
