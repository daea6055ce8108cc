#include "quarn_core/vdbe/halt.h"

#include <fmt/format.h>

#include "quarn_core/connection.h"
#include "quarn_core/exception_error.h"
#include "quarn_core/io/io.h"
#include "quarn_core/log.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/vdbe/execute_index_method.h"
#include "quarn_core/vdbe/program_state.h"

namespace quarn_core::vdbe {

namespace {

using K = TolveError::Kind;

bool fk_enforced(const Connection& c) { return c.foreign_keys_enabled.load(std::memory_order_acquire); }

TolveError immediate_fk_error() {
  return TolveError(K::ForeignKeyConstraint, "immediate foreign key constraint failed");
}

// The statement's end in autocommit mode: its undo scope closes and the
// implicit transaction commits (IO while the commit waits).
Result<InsnStep> end_and_commit(const Program& program, ProgramState& state,
                                const std::shared_ptr<storage::Pager>& pager) {
  if (pager) QTRY_VOID(state.end_statement(*program.connection, *pager, false));
  auto r = QTRY(program.commit_txn(pager, state, false));
  if (r.is_io()) return InsnStep::io(state, std::move(r.completions().single));
  program.connection->cdc_txn_id.store(-1);
  return InsnStep::done();
}

// A pragma table's cursor holds a nested statement, which counts as a
// statement running inside this one for as long as it lives: the cursors
// go before the end of this program decides whether it ends the
// transaction (`release`: a program that is not a trigger's). No
// instruction runs after the end. The same pass tells whether an index
// method's cursor is open, whose buffered work the end must finish.
bool release_virtual_cursors(ProgramState& state, bool release) {
  bool index_methods = false;
  for (auto& c : state.cursors) {
    if (!c) continue;
    if (c->virtual_if()) {
      if (release) c.reset();
    } else if (c->index_method_if()) {
      index_methods = true;
    }
  }
  return index_methods;
}

// A change-capture setting chosen by the program reaches the connection
// only when the program ends well.
InsnStep apply_pending_capture(Connection& conn, ProgramState& state, InsnStep step) {
  ProgramExtras* x = state.extras_if();
  if (step.kind == InsnStep::Kind::Done && x && x->pending_cdc_info) {
    if (!conn.auto_commit.load(std::memory_order_acquire)) conn.capture_changed_in_transaction();
    conn.set_capture_data_changes_info(std::move(*x->pending_cdc_info));
    x->pending_cdc_info.reset();
  }
  return step;
}

}  // namespace

TolveError halt_error(size_t err_code, const std::string& description) {
  switch (err_code) {
    case 1: return TolveError(K::InternalError, description);
    case 11: return TolveError(K::Corrupt, description);
    // A constraint of the engine's own that has no narrower code.
    case 19: return TolveError(K::Constraint, fmt::format("{} (19)", description));
    case 13: return TolveError(K::DatabaseFull, description);
    case 275: return TolveError(K::Constraint, fmt::format("CHECK constraint failed: {} (19)", description));
    case 787: return TolveError(K::ForeignKeyConstraint, description);
    case 1299: return TolveError(K::Constraint, fmt::format("NOT NULL constraint failed: {} (19)", description));
    case 1555:
    case 2067: return TolveError(K::Constraint, fmt::format("UNIQUE constraint failed: {} (19)", description));
    case 1811: return TolveError(K::Constraint, description);
    default: break;
  }
  return TolveError(K::Constraint, fmt::format("undocumented halt error code {}", err_code));
}

Result<InsnStep> halt(const Program& program, ProgramState& state, const std::shared_ptr<storage::Pager>& pager,
                      size_t err_code, const std::string& description, std::optional<ResolveType> on_error) {
  Connection& conn = *program.connection;
  const bool subprogram = program.is_subprogram();
  const bool index_methods = !state.cursors.empty() && release_virtual_cursors(state, !subprogram);
  const bool auto_commit = conn.auto_commit.load(std::memory_order_acquire);
  // A statement that neither began the transaction nor is committing it
  // (the end of one inside an explicit transaction) commits nothing: asked
  // here without the call.
  const bool can_commit = state.commit_state == CommitState::Ready && state.tx_role != StatementTxRole::Autocommit
                              ? false
                              : QTRY(state.can_autocommit_now(conn));

  // A FAIL statement's error parked while its commit waited for I/O.
  if (ProgramExtras* x = state.extras_if(); x && x->pending_halt_error) {
    TolveError pending = std::move(*x->pending_halt_error);
    x->pending_halt_error.reset();
    auto r = QTRY(program.commit_txn(pager, state, false));
    if (r.is_io()) {
      state.extras().pending_halt_error = std::move(pending);
      return InsnStep::io(state, std::move(r.completions().single));
    }
    return Err(std::move(pending));
  }

  if (err_code == 0) {
    if (on_error == ResolveType::Ignore) return Err(TolveError(K::RaiseIgnore));
    QTRACE("halt(auto_commit={}, can_autocommit_now={})", auto_commit, can_commit);
    // Index methods finish their buffered work as their statement ends, a
    // trigger's or one inside an explicit transaction too: a failure fails
    // the statement, while a cursor released later could only log it.
    if (pager && index_methods) QTRY_VOID(index_method_pre_commit_all(state, *pager->io()));
    if (subprogram) return InsnStep::done();
    if (fk_enforced(conn) && state.fk_statement_violations > 0) return Err(immediate_fk_error());
    if (auto_commit && can_commit) {
      if (fk_enforced(conn) && conn.deferred_fk_violations.exchange(0) > 0) {
        if (pager) conn.rollback_current_txn_state(*pager);
        conn.set_tx_state(TransactionState::none());
        return Err(TolveError(K::ForeignKeyConstraint, "deferred foreign key constraint failed"));
      }
      return apply_pending_capture(conn, state, QTRY(end_and_commit(program, state, pager)));
    }
    // A read that opened no statement scope (the end of most statements
    // run inside a transaction) has nothing to end: no call for it.
    if (pager && (state.statement_open || state.is_active_writer)) QTRY_VOID(state.end_statement(conn, *pager, false));
    if (program.prepared->change_cnt_on) {
      conn.last_change_count.store(state.change_count.load());
      conn.total_change_count.fetch_add(state.total_change_count.exchange(0));
    }
    if (const ProgramExtras* x = state.extras_if(); x && x->pending_cdc_info) [[unlikely]]
      return apply_pending_capture(conn, state, InsnStep::done());
    return InsnStep::done();
  }

  // Virtual tables take no part in transactions yet: nothing to roll back.
  if (on_error) {
    switch (*on_error) {
      case ResolveType::Ignore: return Err(TolveError(K::RaiseIgnore));
      case ResolveType::Replace: return Err(TolveError::internal("Replace not valid for RAISE"));
      default: return Err(TolveError::raise(*on_error, description));
    }
  }
  TolveError e = halt_error(err_code, description);
  if (program.prepared->resolve_type == ResolveType::Fail && can_commit) {
    if (fk_enforced(conn) && state.fk_statement_violations > 0) return Err(immediate_fk_error());
    auto r = QTRY(end_and_commit(program, state, pager));
    if (r.kind == InsnStep::Kind::IO) {
      state.extras().pending_halt_error = std::move(e);
      return r;
    }
  }
  return Err(std::move(e));
}

namespace {

// Keeps the first clean-up failure; every one is logged.
void capture_abort_error(std::optional<TolveError>& slot, TolveError e, const char* context) {
  QERROR("{}: {}", context, e.to_string());
  if (!slot) slot = std::move(e);
}

// The FAIL statement's end: the rows written before the failing one stay;
// in autocommit mode they are committed now, waiting for the I/O here.
void fail_commit(const Program& program, ProgramState& state, const std::shared_ptr<storage::Pager>& pager,
                 bool can_commit, std::optional<TolveError>& slot) {
  Connection& conn = *program.connection;
  // The rows written stay, so the index methods' buffered work for them
  // goes in too.
  if (pager) {
    if (auto r = index_method_pre_commit_all(state, *pager->io()); !r) {
      capture_abort_error(slot, std::move(r).error(), "Index method pre-commit failed during FAIL abort");
    }
  }
  if (pager) {
    if (auto r = state.end_statement(conn, *pager, false); !r) {
      capture_abort_error(slot, std::move(r).error(), "Failed to release statement savepoint during abort");
    }
  }
  if (can_commit && pager) {
    // Bounded: a commit that neither finishes nor fails is an engine fault.
    for (int round = 0;; ++round) {
      auto r = program.commit_txn(pager, state, false);
      if (!r) {
        capture_abort_error(slot, std::move(r).error(), "commit_txn failed during FAIL abort");
        break;
      }
      if (r->is_done()) break;
      if (round >= 1000000) {
        capture_abort_error(slot, TolveError::internal("FAIL commit did not finish"), "IO error during FAIL commit in abort");
        break;
      }
      if (auto w = pager->io()->wait_for_completion(r->completions().single); !w) {
        capture_abort_error(slot, std::move(w).error(), "IO error during FAIL commit in abort");
        break;
      }
      if (auto err = r->completions().single.get_error()) {
        capture_abort_error(slot, TolveError::completion(*err), "IO error during FAIL commit in abort");
        break;
      }
    }
  }
  conn.last_change_count.store(state.change_count.load());
}

}  // namespace

Result<void> abort_program(const Program& program, ProgramState& state, const std::shared_ptr<storage::Pager>& pager,
                           const TolveError* error) {
  Connection& conn = *program.connection;
  std::optional<TolveError> slot;
  const bool running = state.execution_state == ProgramExecutionState::Running ||
                       state.execution_state == ProgramExecutionState::Interrupting;

  if (program.prepared->trigger && running) conn.end_trigger_execution();
  if (!program.is_subprogram()) (void)release_virtual_cursors(state, true);
  // A schema read cut short gives the connection its autocommit flag back
  // before anything below reads the flag.
  if (state.active_op_state.holds(ActiveOpKind::ParseSchema)) state.active_op_state.clear();
  // The reset before each run of a statement run once per row comes here
  // after a run that ended well: with no error, no transaction role, no
  // commit in progress, no savepoint journal and no writer count held,
  // every branch below leaves the transaction as it is.
  if (!error && !running && state.tx_role == StatementTxRole::None && state.commit_state == CommitState::Ready &&
      !state.uses_subjournal && !state.is_active_writer) {
    state.statement_open = false;
    state.uses_mv_savepoint = false;
    return {};
  }

  auto rollback_all = [&] {
    if (pager) conn.rollback_current_txn_state(*pager);
  };
  auto rollback_statement = [&](const char* context) {
    // Asked here, not up front: most resets end a finished run and roll
    // nothing back.
    if (!pager || pager->is_checkpointing()) return;
    auto r = catch_exceptions([&] { return state.end_statement(conn, *pager, true); });
    if (r) return;
    capture_abort_error(slot, std::move(r).error(), context);
    // The statement's pages may be restored only in part: the transaction
    // goes with them rather than keep a half-undone statement.
    conn.rollback_manual_txn_cleanup(*pager);
  };

  const bool outer_decides = conn.nesting_depth.load(std::memory_order_acquire) > 0 || program.is_subprogram();
  if (!outer_decides) {
    const bool auto_commit = conn.auto_commit.load(std::memory_order_acquire);
    if (!error && !auto_commit && running && state.is_active_writer && state.tx_role != StatementTxRole::Savepoint) {
      conn.abandoned_write_statement.store(true);
    }
    bool can_commit = false;
    if (auto c = state.can_autocommit_now(conn); c) {
      can_commit = *c;
    } else {
      capture_abort_error(slot, std::move(c).error(), "can_autocommit_now");
    }
    const bool full_rollback = state.tx_role == StatementTxRole::Autocommit && !can_commit && state.change_count > 0;
    if (full_rollback) {
      capture_abort_error(slot, TolveError::internal("shared autocommit transaction needed full rollback outside MVCC"),
                          "abort");
    }

    // A write cut short by an interrupt or a failed read or write inside
    // BEGIN takes the whole transaction with it, as sqlite3 does: a
    // statement that keeps no undo scope of its own would leave half its
    // rows (or rows whose index entries are gone), and one that keeps a
    // scope goes the same way, so that the outcome does not hang on which
    // statements kept one.
    const bool cut_short = state.execution_state == ProgramExecutionState::Interrupting ||
                           (error && (error->is(K::Interrupt) || error->is(K::CompletionError)));
    const bool transaction_goes = cut_short && !auto_commit && state.is_active_writer;
    if (transaction_goes && pager) conn.rollback_manual_txn_cleanup(*pager);
    // A write whose rows are undone reports no changes, as sqlite3 does
    // (a FAIL statement's kept rows are counted again below).
    if (program.prepared->change_cnt_on && (cut_short || (error && error->is(K::DatabaseFull))))
      conn.last_change_count.store(0);
    bool by_role = !transaction_goes;
    if (error && !transaction_goes) {
      const bool keeps_rows = (error->is(K::Raise) && error->resolve_type() == ResolveType::Fail) ||
                              (error->is(K::Constraint) && program.prepared->resolve_type == ResolveType::Fail);
      if (!keeps_rows) rollback_statement("Failed to rollback statement savepoint during abort");
      by_role = false;
      switch (error->kind()) {
        case K::TxError:
        case K::TableLocked:
        case K::Busy:
        case K::StatementsInProgress:
        case K::BusySnapshot: break;
        case K::SchemaUpdated:
          // The transaction this statement began found the schema moved:
          // it ends, so that the statement prepares again under the newer
          // catalog and reads in a new one. A transaction the user opened
          // stays open.
          if (state.tx_role == StatementTxRole::Autocommit) rollback_all();
          break;
        case K::ForeignKeyConstraint:
        case K::SchemaConflict:
        case K::WriteWriteConflict:
          if (can_commit || full_rollback || !error->is(K::ForeignKeyConstraint)) rollback_all();
          conn.last_change_count.store(0);
          break;
        case K::RaiseIgnore: QERROR("BUG: RaiseIgnore reached abort() - should be caught by op_program"); break;
        case K::Constraint:
        case K::Raise: {
          const ResolveType mode =
              error->is(K::Raise) ? error->resolve_type() : program.prepared->resolve_type;
          if (mode == ResolveType::Rollback) {
            rollback_all();
            conn.deferred_fk_violations.store(0);
            conn.last_change_count.store(0);
          } else if (mode == ResolveType::Fail) {
            fail_commit(program, state, pager, can_commit, slot);
          } else {
            if (can_commit || full_rollback) rollback_all();
            conn.last_change_count.store(0);
          }
          break;
        }
        default: by_role = true; break;
      }
    }
    // A reader cut short while the connection's other statements still
    // read leaves them the read transaction they share.
    if (by_role && !state.is_active_writer && state.change_count == 0 &&
        conn.get_tx_state().is(TransactionState::Kind::Read) &&
        conn.n_active_statements.load(std::memory_order_acquire) > 1)
      by_role = false;
    if (by_role) {
      switch (state.tx_role) {
        case StatementTxRole::None:
          if (can_commit || (error && !conn.auto_commit.load(std::memory_order_acquire))) rollback_all();
          break;
        case StatementTxRole::Autocommit:
          if (can_commit || full_rollback) rollback_all();
          break;
        case StatementTxRole::Savepoint:
          if (can_commit) {
            rollback_all();
          } else if (!error) {
            rollback_statement("Failed to rollback statement savepoint during abort");
          }
          break;
      }
    }
  }

  if (state.uses_subjournal) {
    if (pager) pager->stop_use_subjournal();
    state.uses_subjournal = false;
  }
  // The writer count is given back whichever path ran (the statement's
  // undo scope may have been left to the transaction's rollback).
  if (state.is_active_writer) {
    conn.n_active_writes.fetch_sub(1);
    state.is_active_writer = false;
  }
  state.statement_open = false;
  state.uses_mv_savepoint = false;
  state.tx_role = StatementTxRole::None;
  if (slot) return Err(std::move(*slot));
  return {};
}

}  // namespace quarn_core::vdbe
