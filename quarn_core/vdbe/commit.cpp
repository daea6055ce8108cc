// The end of a transaction: Program::commit_txn, run by the halt of an
// autocommit statement, by COMMIT and ROLLBACK, and by the abort of a
// statement in FAIL mode. It commits the main database through its log, or
// through its version store in the multi-version mode, then the temporary
// and attached databases, and returns for I/O whenever a write waits,
// keeping in `commit_state` where to go on.
#include <fmt/format.h>

#include "quarn_core/connection.h"
#include "quarn_core/connection_mv_commit.h"
#include "quarn_core/mvcc/mv_store.h"
#include "quarn_core/incremental/incremental_view.h"
#include "quarn_core/io/io.h"
#include "quarn_core/log.h"
#include "quarn_core/schema.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/storage/transaction_follower.h"
#include "quarn_core/storage/wal.h"
#include "quarn_core/vdbe/execute_index_method.h"
#include "quarn_core/vdbe/program.h"
#include "quarn_core/vdbe/program_state.h"

namespace quarn_core::vdbe {

namespace {

const char* commit_state_name(CommitState s) {
  switch (s) {
    case CommitState::Ready: return "Ready";
    case CommitState::Committing: return "Committing";
    case CommitState::CommittingAttached: return "CommittingAttached";
    case CommitState::CommittingMvcc: return "CommittingMvcc";
    case CommitState::CommittingAttachedMvcc: return "CommittingAttachedMvcc";
  }
  return "?";
}

// Work kept beside the transaction on each database (an index's buffered
// documents) goes in before it commits; a failure fails the commit.
using AttachedPagers = std::vector<std::pair<size_t, std::shared_ptr<storage::Pager>>>;

Result<void> pre_commit_transaction_followers(const AttachedPagers& attached, storage::Pager& main) {
  auto run = [&](storage::Pager& p) -> Result<void> {
    for (const auto& f : p.transaction_followers()) {
      for (;;) {
        auto r = f->pre_commit();
        if (!r) return Err(std::move(r).error());
        if (r->is_done()) break;
        QTRY_VOID(main.io()->wait_for_completion(r->completions().single));
      }
    }
    return {};
  };
  QTRY_VOID(run(main));
  for (const auto& [db, p] : attached) QTRY_VOID(run(*p));
  return {};
}
Result<void> pre_commit_transaction_followers(Connection& conn, storage::Pager& main) {
  return pre_commit_transaction_followers(conn.non_main_pagers(), main);
}

bool holds_write(const storage::Pager& p) { return p.wal() && p.wal()->holds_write_lock(); }

// Another statement of the connection is still reading (the one ending is
// counted too): the transaction's end keeps its read lock, so that reader
// goes on in the view it began in, as one connection's statements share one
// view. The last statement to end gives the lock up.
bool others_still_reading(const Connection& conn) {
  return conn.n_active_statements.load(std::memory_order_acquire) > 1;
}
bool holds_read_only(const storage::Pager& p) {
  return p.wal() && p.wal()->holds_read_lock() && !p.wal()->holds_write_lock();
}

// Commits (or rolls back) the write transactions of the temporary and
// attached databases, one after the other. A database whose commit
// finished no longer holds the write lock, so a call after I/O skips it.
io::IOStep<io::Unit> end_attached_write_txns(Connection& conn, const AttachedPagers& attached, bool rollback) {
  for (auto& [db, pager] : attached) {
    if (!holds_write(*pager)) continue;
    if (rollback) {
      QTRY_VOID(pager->rollback_attached());
      continue;
    }
    QTRY_IO(pager->commit_wal(conn.checkpoints_automatically(), conn.sync(), conn.retries_data_sync()));
    // Published before the write lock goes, as main's catalog is; the
    // temporary catalog as of now is what a later rollback returns to.
    if (db == Connection::kTempDb) conn.temp_schema_committed();
    else conn.publish_database_schema(db);
    QTRY_VOID(pager->wal()->end_write_tx());
    pager->end_read_tx();
    pager->reset_commit_info();
    pager->end_transaction_followers(false);
    QTRY_VOID(pager->clear_savepoints());
  }
  return io::io_done();
}

io::IOStep<io::Unit> end_attached_write_txns(Connection& conn, bool rollback) {
  return end_attached_write_txns(conn, conn.non_main_pagers(), rollback);
}

void end_attached_read_txns(const AttachedPagers& attached) {
  for (auto& [db, pager] : attached)
    if (holds_read_only(*pager)) pager->end_read_tx();
}
void end_attached_read_txns(Connection& conn) { end_attached_read_txns(conn.non_main_pagers()); }

// The attached databases' transactions end once main's has: a commit that
// waits on I/O resumes in CommittingAttached, past main's.
// A caller that read the connection's attached pagers already passes them:
// each read takes the connection's lock.
io::IOStep<io::Unit> end_attached_txns(Connection& conn, const AttachedPagers& attached, ProgramState& state,
                                       bool rollback) {
  auto a = end_attached_write_txns(conn, attached, rollback);
  if (!a) return a;
  if (a->is_io()) {
    state.commit_state = CommitState::CommittingAttached;
    return a;
  }
  state.commit_state = CommitState::Ready;
  end_attached_read_txns(attached);
  return io::io_done();
}
io::IOStep<io::Unit> end_attached_txns(Connection& conn, ProgramState& state, bool rollback) {
  return end_attached_txns(conn, conn.non_main_pagers(), state, rollback);
}

bool attached_work_left(Connection& conn) {
  for (auto& [db, pager] : conn.non_main_pagers())
    if (pager->wal() && pager->wal()->holds_read_lock()) return true;
  return false;
}

// Merges each view's recorded changes through its circuit, dropping them
// view by view as they are merged. A failed merge leaves its view's circuit
// reset: the transaction is abandoned, and the next commit starts afresh.
io::IOStep<io::Unit> merge_view_changes(Connection& conn, const std::shared_ptr<storage::Pager>& pager) {
  if (conn.view_tx_states.empty()) return io::io_done();
  auto schema = conn.schema();
  for (const auto& name : conn.view_tx_states.names()) {
    auto changes = conn.view_tx_states.get(name);
    auto guarded = schema ? schema->get_materialized_view(name) : nullptr;
    if (!guarded || !changes) {
      // A view dropped in this transaction takes nothing.
      conn.view_tx_states.erase(name);
      continue;
    }
    std::lock_guard g(guarded->mu);
    if (!guarded->view) return Err(TolveError::internal(fmt::format("materialized view {} has no incremental view", name)));
    auto r = guarded->view->merge_delta(changes->get_delta_set(), pager, *schema);
    if (!r) {
      guarded->view->reset_commit();
      return r;
    }
    if (r->is_io()) return r;
    conn.view_tx_states.erase(name);
  }
  return io::io_done();
}

// The main database runs in the multi-version mode: as the transaction
// instruction decides it (a store that keeps no versions leaves the
// statements to the log).
bool in_mvcc_mode(const Connection& conn) {
  if (!conn.has_mvcc.load(std::memory_order_acquire) ||
      conn.is_mvcc_bootstrap_connection.load(std::memory_order_acquire)) {
    return false;
  }
  std::shared_ptr<mvcc::MvStore> store = conn.mv_store_for_db(Connection::kMainDb);
  return store && store->versions();
}

// The next attached database in the mode with a store transaction of the
// connection, lowest id first: the one a commit waiting in
// CommittingAttachedMvcc is at, since each is cleared once committed.
std::optional<size_t> next_attached_mv_db(const Connection& conn) {
  if (!conn.has_any_mv_tx()) return std::nullopt;
  for (const auto& [db, pager] : conn.non_main_pagers()) {
    if (db != Connection::kTempDb && conn.get_mv_tx_id_for_db(db)) return db;
  }
  return std::nullopt;
}

// Commits the attached databases' store transactions after main's, one at
// a time; a commit that waits resumes in CommittingAttachedMvcc. A failure
// here comes after main committed: it rolls back the attached ones left.
io::IOStep<io::Unit> commit_attached_mv_txs(const std::shared_ptr<Connection>& connection, ProgramState& state) {
  Connection& conn = *connection;
  while (auto db = next_attached_mv_db(conn)) {
    if (state.commit_state != CommitState::CommittingAttachedMvcc || !state.mv_commit) {
      if (!conn.mv_store_for_db(*db)) {
        conn.set_mv_tx_for_db(*db, std::nullopt);
        continue;
      }
      auto commit = begin_shared_mv_commit(connection, *db);
      if (!commit) {
        QERROR("attached DB commit failed after main DB already committed; cross-database state is inconsistent: {} "
               "(db_id={})",
               commit.error().to_string(), *db);
        conn.rollback_mv_txs();
        return std::unexpected(std::move(commit).error());
      }
      state.mv_commit = std::move(*commit);
      state.commit_state = CommitState::CommittingAttachedMvcc;
    }
    for (;;) {
      auto r = state.mv_commit->step();
      if (!r) {
        state.mv_commit.reset();
        state.commit_state = CommitState::Ready;
        conn.rollback_mv_txs();
        return std::unexpected(std::move(r).error());
      }
      if (r->is_io()) return std::move(r->completions());
      if (r->value()) break;
    }
    state.mv_commit.reset();
    state.commit_state = CommitState::Ready;
    conn.publish_database_schema(*db);
    conn.set_mv_tx_for_db(*db, std::nullopt);
    if (auto pager = conn.get_pager_from_database_index(*db); pager && *pager) (*pager)->end_read_tx();
  }
  return io::io_done();
}

}  // namespace

io::IOStep<io::Unit> Program::step_end_mvcc_txn(const std::shared_ptr<storage::Pager>& pager, ProgramState& state,
                                                bool rollback) const {
  Connection& conn = *connection;
  // The attached databases stay attached while a statement runs: read once.
  const AttachedPagers attached = conn.non_main_pagers();
  if (state.commit_state == CommitState::Ready) {
    if (rollback) {
      conn.discard_view_changes();
    } else {
      QTRY_IO(merge_view_changes(conn, pager));
      if (auto r = index_method_pre_commit_all(state, *pager->io()); !r) return std::unexpected(std::move(r).error());
      if (auto r = pre_commit_transaction_followers(attached, *pager); !r) return std::unexpected(std::move(r).error());
    }
    if (auto v = rollback ? conn.vtab_rollback_all() : conn.vtab_commit_all(); !v) {
      return std::unexpected(std::move(v).error());
    }
    if (rollback) {
      conn.rollback_mv_txs();
      conn.set_tx_state(TransactionState::none());
      pager->end_read_tx();
    } else if (!conn.get_mv_tx_id_for_db(Connection::kMainDb)) {
      // Nothing to commit in main's store; the attached ones below still
      // may have.
      conn.set_tx_state(TransactionState::none());
      pager->end_read_tx();
    } else {
      auto commit = begin_shared_mv_commit(connection, Connection::kMainDb, &pager);
      if (!commit) return std::unexpected(std::move(commit).error());
      state.mv_commit = std::move(*commit);
      state.commit_state = CommitState::CommittingMvcc;
    }
  }
  if (state.commit_state == CommitState::CommittingMvcc) {
    if (!state.mv_commit) return Err(TolveError::internal("StateMachine::transition: state machine is finalized"));
    for (;;) {
      auto r = state.mv_commit->step();
      if (!r) {
        // Dropping the unfinished commit rolls its transaction back (or
        // completes it past the commit point) and unbinds it.
        state.mv_commit.reset();
        state.commit_state = CommitState::Ready;
        conn.rollback_mv_txs();
        conn.set_tx_state(TransactionState::none());
        return std::unexpected(std::move(r).error());
      }
      if (r->is_io()) return std::move(r->completions());
      if (r->value()) break;
    }
    state.mv_commit.reset();
    QDEBUG("set_mv_tx: None");
    // The finished commit unbound it already; the unbinding takes a lock.
    if (conn.get_mv_tx_for_db(Connection::kMainDb)) conn.set_mv_tx_for_db(Connection::kMainDb, std::nullopt);
    conn.set_tx_state(TransactionState::none());
    pager->end_read_tx();
    state.commit_state = CommitState::Ready;
  }
  if (!rollback) QTRY_IO(commit_attached_mv_txs(connection, state));
  return end_attached_txns(conn, attached, state, rollback);
}

io::IOStep<io::Unit> Program::step_end_write_txn(storage::Pager& pager, ProgramState& state, bool rollback) const {
  Connection& conn = *connection;
  if (state.commit_state != CommitState::CommittingAttached) {
    if (rollback) {
      conn.discard_view_changes();
      const bool keep_read = pager.wal() && others_still_reading(conn);
      if (keep_read) pager.wal()->set_read_kept_past_commit(true);
      auto r = pager.rollback_tx(conn);
      if (keep_read) pager.wal()->set_read_kept_past_commit(false);
      QTRY_VOID(std::move(r));
      conn.set_tx_state(keep_read && pager.wal()->holds_read_lock() ? TransactionState::read()
                                                                     : TransactionState::none());
    } else {
      const bool keep_read = pager.wal() && others_still_reading(conn);
      if (keep_read) pager.wal()->set_read_kept_past_commit(true);
      auto r = pager.commit_tx(conn, true);
      if (keep_read) pager.wal()->set_read_kept_past_commit(false);
      QDEBUG("txn_finish_result: {}", r ? r->debug() : r.error().to_string());
      if (!r) return std::unexpected(std::move(r).error());
      if (r->is_io()) {
        QTRACE("Cacheflush IO");
        state.commit_state = CommitState::Committing;
        return std::move(r->completions());
      }
      if (keep_read && pager.wal()->holds_read_lock()) conn.set_tx_state(TransactionState::read());
    }
  }
  return end_attached_txns(conn, state, rollback);
}

io::IOStep<io::Unit> Program::commit_txn(const std::shared_ptr<storage::Pager>& pager, ProgramState& state,
                                         bool rollback) const {
  Connection& conn = *connection;
  const TransactionState tx = conn.get_tx_state();
  if (tx.is_none() && state.commit_state == CommitState::Ready && !attached_work_left(conn) && !conn.has_any_mv_tx()) {
    return io::io_done();
  }
  if (conn.nesting_depth.load(std::memory_order_acquire) > 0) return io::io_done();
  if (!pager) return Err(TolveError::internal("commit without a pager"));
  const bool auto_commit = conn.auto_commit.load(std::memory_order_acquire);
  if (state.commit_state == CommitState::CommittingMvcc || state.commit_state == CommitState::CommittingAttachedMvcc ||
      (state.commit_state == CommitState::Ready && auto_commit && in_mvcc_mode(conn))) {
    QTRY_IO(step_end_mvcc_txn(pager, state, rollback));
    count_changes(conn, state);
    return io::io_done();
  }
  QDEBUG("Halt auto_commit {}, commit_state={}, tx_state={}", auto_commit, commit_state_name(state.commit_state),
         tx.debug());
  switch (state.commit_state) {
    case CommitState::Committing:
      if (!tx.is_write()) return Err(TolveError::internal("invalid state for write commit step"));
      QTRY_IO(step_end_write_txn(*pager, state, rollback));
      break;
    case CommitState::CommittingAttached:
      QTRY_IO(step_end_write_txn(*pager, state, rollback));
      if (pager->wal() && pager->wal()->holds_read_lock()) pager->end_read_tx();
      break;
    case CommitState::Ready:
      if (!auto_commit) break;
      // The views take the transaction's changes into its own pages, so
      // the storage commit below makes both durable or neither. A wait
      // returns here, and the merge goes on with the view it was at.
      if (rollback) {
        conn.discard_view_changes();
      } else {
        QTRY_IO(merge_view_changes(conn, pager));
      }
      // Index methods finish their buffered work inside the transaction;
      // a failure leaves it uncommitted.
      if (!rollback) {
        if (auto r = index_method_pre_commit_all(state, *pager->io()); !r) return std::unexpected(std::move(r).error());
        if (auto r = pre_commit_transaction_followers(conn, *pager); !r) return std::unexpected(std::move(r).error());
      }
      // Module tables end their part first: a refusing commit leaves the
      // files' transaction to the statement's abort.
      if (auto v = rollback ? conn.vtab_rollback_all() : conn.vtab_commit_all(); !v) {
        return std::unexpected(std::move(v).error());
      }
      switch (tx.kind()) {
        case TransactionState::Kind::Write: QTRY_IO(step_end_write_txn(*pager, state, rollback)); break;
        case TransactionState::Kind::Read:
        case TransactionState::Kind::None: {
          if (tx.is(TransactionState::Kind::Read) && others_still_reading(conn)) break;
          conn.set_tx_state(TransactionState::none());
          auto a = end_attached_write_txns(conn, rollback);
          if (!a) return a;
          if (a->is_io()) {
            state.commit_state = CommitState::CommittingAttached;
            return a;
          }
          if (pager->wal() && pager->wal()->holds_read_lock() && !pager->wal()->holds_write_lock()) {
            pager->end_read_tx();
          }
          end_attached_read_txns(conn);
          break;
        }
        case TransactionState::Kind::PendingUpgrade:
          return Err(TolveError::internal(fmt::format("Unexpected transaction state: {} during auto-commit", tx.debug())));
      }
      break;
    case CommitState::CommittingMvcc:
    case CommitState::CommittingAttachedMvcc:
      return Err(TolveError::internal("multi-version commit without a multi-version store"));
  }
  count_changes(conn, state);
  return io::io_done();
}

void Program::count_changes(Connection& conn, ProgramState& state) const {
  if (!prepared->change_cnt_on) return;
  conn.last_change_count.store(state.change_count.load());
  // Taken, not read: a statement whose end runs the commit twice (the
  // halt, then the abort of a FAIL statement) counts its changes once.
  conn.total_change_count.fetch_add(state.total_change_count.exchange(0));
}

}  // namespace quarn_core::vdbe
