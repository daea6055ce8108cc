#include "quarn_core/translate/admin/transaction.h"

#include "quarn_core/connection.h"
#include "quarn_core/ext/symbol_table.h"
#include "quarn_core/functions/func.h"
#include "quarn_core/schema.h"
#include "quarn_core/translate/dml/change_capture.h"
#include "quarn_core/translate/resolver.h"
#include "quarn_core/vdbe/builder.h"

namespace quarn_core::translate {

using quarn_parser::ast::TransactionType;
using vdbe::ProgramBuilder;

Result<void> translate_tx_begin(std::optional<TransactionType> type, const Resolver& resolver, ProgramBuilder& program,
                                const std::shared_ptr<Connection>& connection) {
  if (type == TransactionType::Immediate || type == TransactionType::Exclusive ||
      type == TransactionType::Concurrent) {
    // The write locks are taken by the program's Transaction instructions,
    // which run before the AutoCommit below leaves autocommit: BEGIN
    // IMMEDIATE that finds the database busy leaves no transaction behind.
    program.begin_write_on_database(Connection::kMainDb, resolver.schema().schema_version);
    // Only databases that exist take part: the temporary database is made
    // by its first use, not by BEGIN.
    if (connection) {
      for (const auto& [db, pager] : connection->non_main_pagers()) {
        auto s = connection->schema_of(db);
        program.begin_write_on_database(db, s ? s->schema_version : 0);
      }
    }
    if (type == TransactionType::Concurrent) program.set_txn_mode(vdbe::TransactionMode::Concurrent);
  }
  program.emit_insn(vdbe::insn::AutoCommit{.auto_commit = false, .rollback = false});
  return {};
}

Result<void> translate_tx_commit(ProgramBuilder& program, const Resolver& resolver) {
  if (program.capture && program.capture->version == CdcVersion::V2) {
    // The commit row is written only when the transaction captured a
    // change: conn_txn_id(-1) is -1 until its first change row. Such a
    // transaction holds the write lock already, which the row needs.
    auto txn_id = QTRY(functions::Func::resolve_function("conn_txn_id", 1));
    if (!txn_id && resolver.symbol_table()) {
      if (auto ext = resolver.symbol_table()->resolve_function("conn_txn_id", 1)) txn_id = functions::Func(ext);
    }
    if (!txn_id) return Err(TolveError::parse("no function conn_txn_id"));
    const size_t r1 = program.alloc_register();
    program.emit_insn(vdbe::insn::Integer{.value = -1, .dest = r1});
    const size_t r2 = program.alloc_register();
    program.emit_insn(vdbe::insn::Function{.constant_mask = 0, .start_reg = r1, .dest = r2,
                                           .func = functions::FuncCtx{.func = std::move(*txn_id), .arg_count = 1}});
    const vdbe::BranchOffset skip = program.allocate_label();
    program.emit_insn(vdbe::insn::Eq{r2, r1, skip, vdbe::CmpInsFlags{}, std::nullopt});
    if (auto cdc = QTRY(prepare_cdc_if_necessary(program, resolver.schema(), std::nullopt))) {
      QTRY_VOID(emit_cdc_commit_insns(program, resolver, *cdc));
    }
    QTRY_VOID(program.preassign_label_to_next_insn(skip));
  }
  program.emit_insn(vdbe::insn::AutoCommit{.auto_commit = true, .rollback = false});
  return {};
}

}  // namespace quarn_core::translate
