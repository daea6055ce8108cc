#pragma once
// ATTACH and DETACH compile into one call of the internal functions attach
// and detach; the connection does the work when the program runs, so a
// bound parameter can name the file.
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

Result<void> translate_attach(const quarn_parser::ast::Stmt::Attach& stmt, const Resolver& resolver,
                              vdbe::ProgramBuilder& program, const std::shared_ptr<Connection>& connection);
Result<void> translate_detach(const quarn_parser::ast::Stmt::Detach& stmt, const Resolver& resolver,
                              vdbe::ProgramBuilder& program, const std::shared_ptr<Connection>& connection);

}  // namespace quarn_core::translate
