/*
 * Turns both statements into register loads followed by one function call. Each entry point
 * returns a parse error before it emits anything when the database options do not enable
 * attaching. It then reserves a block of consecutive registers, fills the argument slots in order
 * and puts the call's result in the block's last register.
 */
#include "quarn_core/translate/admin/attach.h"

#include "quarn_core/connection.h"
#include "quarn_core/database.h"
#include "quarn_core/translate/expr/expr_affinity.h"
#include "quarn_core/translate/expr/expr_translator.h"
#include "quarn_core/util.h"
#include "quarn_core/vdbe/builder.h"

namespace quarn_core::translate {

namespace {

namespace ast = quarn_parser::ast;
namespace insn = vdbe::insn;

// A bare name is the name folded to lower case, a string literal its text,
// an unquoted dotted file name its two parts; anything else is computed when
// the program runs.
Result<void> operand_into(vdbe::ProgramBuilder& program, const ast::Expr& e, size_t reg, const Resolver& resolver) {
  if (const auto* id = std::get_if<ast::Expr::Id>(&e.v)) {
    program.emit_insn(insn::String8{.value = util::normalize_ident(id->name.value), .dest = reg});
    return {};
  }
  if (const auto* lit = std::get_if<ast::Literal>(&e.v)) {
    if (const auto* s = std::get_if<ast::Literal::String>(&lit->v)) {
      program.emit_insn(insn::String8{.value = sanitize_string(s->text), .dest = reg});
      return {};
    }
  }
  // The parts are joined as the parser gave them, without the case folding a bare name gets:
  // Data.DB stays Data.DB.
  if (const auto* q = std::get_if<ast::Expr::Qualified>(&e.v)) {
    program.emit_insn(insn::String8{.value = q->table.value + "." + q->column.value, .dest = reg});
    return {};
  }
  QTRY(translate_expr(program, nullptr, e, reg, resolver));
  return {};
}

// A connection without a database counts as disabled, so the pointer is tested before its options
// are read.
bool attach_enabled(const Connection& conn) { return conn.database() && conn.database()->opts.enable_attach; }

}  // namespace

Result<void> translate_attach(const ast::Stmt::Attach& stmt, const Resolver& resolver, vdbe::ProgramBuilder& program,
                              const std::shared_ptr<Connection>& connection) {
  if (!attach_enabled(*connection)) {
    return Err(TolveError::parse("ATTACH is an experimental feature. Enable with --experimental-attach flag"));
  }
  // The slots are file, schema name, key and result. The call finds its arguments by position from
  // f, so this order must hold.
  const size_t f = program.alloc_registers(4);
  QTRY_VOID(operand_into(program, *stmt.expr, f, resolver));
  QTRY_VOID(operand_into(program, *stmt.db_name, f + 1, resolver));
  // The call is emitted with three arguments either way, so a missing key fills its slot with
  // NULL.
  if (stmt.key) QTRY(translate_expr(program, nullptr, **stmt.key, f + 2, resolver));
  else program.emit_insn(insn::Null{.dest = f + 2, .dest_end = std::nullopt});
  program.emit_insn(insn::Function{.constant_mask = 0, .start_reg = f, .dest = f + 3,
                                   .func = functions::FuncCtx{functions::ScalarFunc::Attach, 3}});
  return {};
}

Result<void> translate_detach(const ast::Stmt::Detach& stmt, const Resolver& resolver, vdbe::ProgramBuilder& program,
                              const std::shared_ptr<Connection>& connection) {
  if (!attach_enabled(*connection)) {
    return Err(TolveError::parse("DETACH is an experimental feature. Enable with --experimental-attach flag"));
  }
  // One argument, then the result.
  const size_t f = program.alloc_registers(2);
  QTRY_VOID(operand_into(program, *stmt.name, f, resolver));
  program.emit_insn(insn::Function{.constant_mask = 0, .start_reg = f, .dest = f + 1,
                                   .func = functions::FuncCtx{functions::ScalarFunc::Detach, 1}});
  return {};
}

}  // namespace quarn_core::translate
