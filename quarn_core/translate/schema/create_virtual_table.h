#pragma once
// CREATE VIRTUAL TABLE name USING module(args): the module creates the
// table when the program runs (VCreate), which registers it with the
// connection; the program then writes its sqlite_schema row (root page 0),
// raises main's schema cookie and reads the row back. Virtual tables live in
// the main database.
#include <memory>
#include <string>

#include "quarn_core/result.h"
#include "quarn_parser/src/ast/schema_def.h"

namespace quarn_core {
class Connection;
}
namespace quarn_core::ext {
struct VTabImpl;
}
namespace quarn_core::vdbe {
class ProgramBuilder;
}

namespace quarn_core::translate {

class Resolver;

Result<void> translate_create_virtual_table(quarn_parser::ast::CreateVirtualTable stmt, Resolver& resolver,
                                            vdbe::ProgramBuilder& program,
                                            const std::shared_ptr<Connection>& connection);

// The stored text: the statement ("IF NOT EXISTS" kept, the arguments as
// written), then a line break, a blank and a comment holding the table name
// and the column declaration the module gives for these arguments ("()"
// when it gives none). Asks the module for that declaration with a table it
// destroys at once.
std::string create_vtable_body_to_str(const quarn_parser::ast::CreateVirtualTable& stmt, const ext::VTabImpl& module,
                                      const std::vector<std::string>& module_args);

}  // namespace quarn_core::translate
