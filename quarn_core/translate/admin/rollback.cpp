/*
 * Compiles ROLLBACK, SAVEPOINT and RELEASE into a single instruction each, which acts on the
 * transaction when the program runs.
 */
#include "quarn_core/translate/admin/rollback.h"

#include <string>

#include "quarn_core/vdbe/builder.h"

namespace quarn_core::translate {

using vdbe::ProgramBuilder;
using vdbe::SavepointOp;

// Going back to a savepoint leaves the transaction open, so that path returns before AutoCommit
// and the kRollback flag, which belong to a full rollback alone.
void translate_rollback(ProgramBuilder& program, std::optional<std::string_view> savepoint) {
  if (savepoint) {
    program.emit_insn(vdbe::insn::Savepoint{.op = SavepointOp::RollbackTo, .name = std::string(*savepoint)});
    return;
  }
  program.emit_insn(vdbe::insn::AutoCommit{.auto_commit = true, .rollback = true});
  program.set_flag(ProgramBuilder::kRollback, true);
}

void translate_savepoint(ProgramBuilder& program, std::string_view name) {
  program.emit_insn(vdbe::insn::Savepoint{.op = SavepointOp::Begin, .name = std::string(name)});
}

void translate_release(ProgramBuilder& program, std::string_view name) {
  program.emit_insn(vdbe::insn::Savepoint{.op = SavepointOp::Release, .name = std::string(name)});
}

}  // namespace quarn_core::translate
