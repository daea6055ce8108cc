#pragma once
// VACUUM and VACUUM INTO compile into one instruction each; the virtual
// machine does the copy. VACUUM INTO is always available, the in-place form
// only with the experimental switch.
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

Result<void> translate_vacuum(const quarn_parser::ast::Stmt::Vacuum& stmt, vdbe::ProgramBuilder& program,
                              const std::shared_ptr<Connection>& connection);

}  // namespace quarn_core::translate
