#include "quarn_core/translate/transaction.h"

#include "quarn_core/connection.h"
#include "quarn_core/schema.h"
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

Result<void> translate_tx_commit(ProgramBuilder& program) {
  // Change capture is not built: a commit writes no commit record.
  program.emit_insn(vdbe::insn::AutoCommit{.auto_commit = true, .rollback = false});
  return {};
}

}  // namespace quarn_core::translate
