// Transaction, AutoCommit and Savepoint: beginning the transaction a
// program needs on a database (and its statement's undo scope), BEGIN,
// COMMIT and ROLLBACK, and SAVEPOINT, RELEASE and ROLLBACK TO.
//
// Transaction is a resumable step machine kept in the active-op slot: a
// step that waits for I/O returns it and the next run resumes at that step.
// AutoCommit and Savepoint keep no progress: they run again from the start,
// relying on the commit state and the locks already held.
//
// A database in the multi-version mode (the main one and the attached ones
// in the same mode) takes its transaction from its version store beside the
// log's read lock; its savepoints live in the store transaction. The
// temporary database and the others are write-ahead-log databases.
#include <fmt/format.h>

#include "quarn_core/connection.h"
#include "quarn_core/database.h"
#include "quarn_core/mvcc/database/store.h"
#include "quarn_core/mvcc/mv_store.h"
#include "quarn_core/schema.h"
#include "quarn_core/schema_holders.h"
#include "quarn_core/exception_error.h"
#include "quarn_core/log.h"
#include "quarn_core/storage/database_header.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/storage/wal.h"
#include "quarn_core/util.h"
#include "quarn_core/vdbe/handlers_internal.h"

namespace quarn_core::vdbe {

namespace {

using K = TolveError::Kind;
using storage::Pager;

bool holds_read(const Pager& p) { return p.wal() && p.wal()->holds_read_lock(); }
bool holds_write(const Pager& p) { return p.wal() && p.wal()->holds_write_lock(); }

// ---- Transaction

enum class TxStep : uint8_t { BeginOrUpgrade, BeginAttachedWrite, OpenNamedSavepoints, CheckSchemaCookie, BeginStatement };

struct TransactionProgress final : OpProgress {
  TxStep step = TxStep::BeginOrUpgrade;
};

bool is_write_mode(TransactionMode m) { return m == TransactionMode::Write || m == TransactionMode::Concurrent; }

TolveError concurrent_without_mvcc() {
  return TolveError(K::TxError, "Concurrent transaction mode is only supported when MVCC is enabled");
}

// The log's write lock on `pager`, with page 1 made first on an empty file.
io::IOStep<io::Unit> begin_write(Pager& pager) {
  QTRY_IO(pager.maybe_allocate_page1());
  QTRY_VOID(pager.begin_write_tx());
  return io::io_done();
}

// The connection's named savepoints opened on a database that joins the
// transaction after them (or, from SAVEPOINT, one new one on each database
// already in it), so that a later ROLLBACK TO covers it too.
io::IOStep<io::Unit> open_named_savepoint_frames_on_wal_pager(Pager& pager,
                                                             const std::vector<NamedSavepointFrame>& frames) {
  QTRY_VOID(pager.open_subjournal());
  uint32_t db_size = 0;
  auto p1 = pager.read_header_page();
  if (!p1 && !p1.error().is(K::Page1NotAlloc)) return std::unexpected(std::move(p1).error());
  if (p1) {
    if (p1->is_io()) return std::move(p1->completions());
    const storage::DatabaseHeader h = storage::HeaderRef(p1->value()).borrow();
    pager.set_cached_schema_cookie(h.schema_cookie());
    db_size = h.database_size();
  }
  for (const auto& f : frames) {
    QTRY_VOID(pager.open_savepoint_with_kind(storage::SavepointKind::named_savepoint(f.name, f.starts_transaction),
                                             db_size, f.deferred_fk_at_savepoint));
  }
  return io::io_done();
}

// ---- the multi-version mode

// The main database's store, when the connection runs in the mode; one
// flag decides for the normal mode. A store that keeps no versions (one
// that serves only the journal-mode switch and the checkpoint) leaves the
// statements to the log.
std::shared_ptr<mvcc::MvStore> db_store(const Connection& conn, size_t db) {
  if (!conn.has_mvcc.load(std::memory_order_acquire)) return nullptr;
  if (conn.is_mvcc_bootstrap_connection.load(std::memory_order_acquire)) return nullptr;
  std::shared_ptr<mvcc::MvStore> store = conn.mv_store_for_db(db);
  return store && store->versions() ? store : nullptr;
}
std::shared_ptr<mvcc::MvStore> main_store(const Connection& conn) { return db_store(conn, Connection::kMainDb); }

// A connection that holds no transaction and whose catalog is another
// object than the published one of the same version would read a schema
// that moved without its cookie moving: the statement prepares again.
Result<void> shared_schema_unchanged(Connection& conn) {
  const auto& db = conn.database();
  if (!db) return {};
  // The statement's step compared the two just before: the usual answer
  // needs no lock.
  if (conn.catalog().known_published(db->published_schema())) return {};
  auto mine = conn.schema();
  if (!mine) return {};
  auto shared = db->schema();
  if (shared && shared != mine && shared->schema_version == mine->schema_version) {
    QTRACE("MVCC shared schema changed without a schema-cookie change; force reprepare");
    return Err(TolveError(K::SchemaUpdated));
  }
  return {};
}

// Modes None, Read and Concurrent begin an optimistic transaction; Write
// makes a new transaction, or upgrades `existing`, the store's one
// exclusive writer.
Result<uint64_t> begin_mvcc_tx(mvcc::MvStore& store, Pager& pager, TransactionMode mode,
                               std::optional<uint64_t> existing, std::optional<uint64_t> generation) {
  if (mode == TransactionMode::Write) return store.begin_exclusive_tx(pager, existing, generation);
  return store.begin_tx_with_schema_generation(pager, generation);
}

// The schema cookie the connection's store transaction sees: its own
// header copy, which its schema changes move; the committed header when
// it has none.
// The schema cookie of a store transaction's header copy as this thread
// last read it, with the store (its instance), the transaction and the
// store's count of header-copy writes then: every statement of a
// transaction checks the cookie, and reading it again searched the store's
// transactions each time. Every write to a copy moves the count after it
// wrote, and the count is read before the copy, so a memo is never older
// than the copy it stands for.
struct CookieMemo {
  uint64_t store = 0;  // instance ids start at 1
  uint64_t tx = 0;
  uint64_t writes = 0;
  uint32_t cookie = 0;
};
thread_local CookieMemo t_cookie_memo;

void remember_cookie(const mvcc::database::MvStore& versions, uint64_t tx, uint64_t writes, uint32_t cookie) {
  t_cookie_memo = CookieMemo{versions.instance_id, tx, writes, cookie};
}

Result<uint32_t> mvcc_schema_cookie(const Connection& conn, const mvcc::MvStore& store, size_t db) {
  if (auto tx = conn.get_mv_tx_id_for_db(db)) {
    const mvcc::database::MvStore* versions = store.versions().get();
    const uint64_t writes = versions ? versions->tx_header_writes.load(std::memory_order_acquire) : 0;
    if (versions) {
      const CookieMemo& m = t_cookie_memo;
      if (m.tx == *tx && m.store == versions->instance_id && m.writes == writes) return m.cookie;
    }
    auto c = store.transaction_schema_cookie(*tx);
    if (!c) return Err(TolveError(K::NoSuchTransactionID, std::to_string(*tx)));
    QTRACE("with_header read: schema cookie={}", *c);
    if (versions) remember_cookie(*versions, *tx, writes, *c);
    return *c;
  }
  auto c = store.global_schema_cookie();
  if (!c) return Err(TolveError::internal("global_header not initialized"));
  return *c;
}

// Step BeginOrUpgrade of the main database in the mode. A transaction it
// began gives back the schema cookie of its header copy when the store has
// it at hand: the cookie's step then searches no transaction for it.
Result<std::optional<uint32_t>> begin_or_upgrade_mvcc(Connection& conn, ProgramState& s, const insn::Transaction& i,
                                                      Pager& pager, mvcc::MvStore& store) {
  const TransactionState entry = conn.get_tx_state();
  const bool need_write = is_write_mode(i.tx_mode);
  const bool fresh = conn.has_no_open_transaction_state();
  bool began_read = false;
  if (entry.is_none()) {
    // A transaction the store will begin waits out a draining checkpoint
    // before it holds the WAL, which that checkpoint goes on to copy.
    const mvcc::database::MvStore* versions = store.versions().get();
    if (versions && !conn.get_mv_tx_for_db(Connection::kMainDb)) versions->wait_out_checkpoint_drain();
    QTRY_VOID(pager.begin_read_tx());
    began_read = true;
    if (conn.auto_commit.load(std::memory_order_acquire)) s.tx_role = StatementTxRole::Autocommit;
  }
  // What this run took is given back when the store refuses it, so that a
  // busy autocommit statement holds nothing afterwards.
  auto undo_read = [&] {
    if (!began_read) return;
    pager.end_read_tx();
    conn.set_tx_state(TransactionState::none());
    s.tx_role = StatementTxRole::None;
  };
  auto settle = [&] { conn.set_tx_state(need_write ? TransactionState::write(false) : TransactionState::read()); };
  const auto slot = conn.get_mv_tx_for_db(Connection::kMainDb);
  if (!slot) {
    if (i.tx_mode == TransactionMode::Concurrent && !conn.auto_commit.load(std::memory_order_acquire)) {
      pager.end_read_tx();
      conn.set_tx_state(TransactionState::none());
      s.tx_role = StatementTxRole::None;
      return Err(TolveError(K::TxError, "Cannot start CONCURRENT transaction after BEGIN DEFERRED"));
    }
    std::optional<uint64_t> generation;
    if (fresh) {
      if (auto r = shared_schema_unchanged(conn); !r) {
        undo_read();
        return std::unexpected(std::move(r).error());
      }
      generation = store.schema_generation();
    }
    const mvcc::database::MvStore* versions = store.versions().get();
    const uint64_t writes = versions ? versions->tx_header_writes.load(std::memory_order_acquire) : 0;
    auto begun = store.begin_new_tx(pager, i.tx_mode == TransactionMode::Write, generation);
    if (!begun) {
      undo_read();
      return std::unexpected(std::move(begun).error());
    }
    conn.set_mv_tx_for_db(Connection::kMainDb, Connection::MvTx{begun->id, static_cast<uint8_t>(i.tx_mode)});
    // The transaction's later statements check the same cookie.
    if (versions && begun->schema_cookie) remember_cookie(*versions, begun->id, writes, *begun->schema_cookie);
    settle();
    return begun->schema_cookie;
  }
  if (entry.is_write() || (!need_write && !entry.is_none())) return std::nullopt;
  if (i.tx_mode == TransactionMode::Write && slot->mode != static_cast<uint8_t>(TransactionMode::Concurrent)) {
    // A concurrent transaction never becomes the exclusive writer: it
    // writes optimistically and its commit validates what it wrote.
    auto id = begin_mvcc_tx(store, pager, TransactionMode::Write, slot->id, std::nullopt);
    if (!id) {
      undo_read();
      return std::unexpected(std::move(id).error());
    }
  }
  settle();
  return std::nullopt;
}

// Step BeginOrUpgrade of an attached database in the mode: it joins in
// the main database's mode (an attached write inside BEGIN CONCURRENT stays
// optimistic too), and commits and rolls back with it. Returns the step
// to go on with.
Result<TxStep> begin_attached_mvcc(Connection& conn, const insn::Transaction& i, Pager& pager, mvcc::MvStore& store) {
  const bool began_read = !holds_read(pager);
  if (began_read) QTRY_VOID(pager.begin_read_tx());
  auto undo_read = [&] {
    if (began_read) pager.end_read_tx();
  };
  if (const auto slot = conn.get_mv_tx_for_db(i.db)) {
    const auto recorded = static_cast<TransactionMode>(slot->mode);
    if (i.tx_mode == TransactionMode::Write &&
        (recorded == TransactionMode::None || recorded == TransactionMode::Read)) {
      auto id = begin_mvcc_tx(store, pager, TransactionMode::Write, slot->id, std::nullopt);
      if (!id) {
        undo_read();
        return std::unexpected(std::move(id).error());
      }
      conn.set_mv_tx_for_db(i.db, Connection::MvTx{slot->id, static_cast<uint8_t>(TransactionMode::Write)});
    }
    return TxStep::CheckSchemaCookie;
  }
  const auto main_tx = conn.get_mv_tx_for_db(Connection::kMainDb);
  if (!conn.auto_commit.load(std::memory_order_acquire) && i.tx_mode == TransactionMode::Concurrent && !main_tx) {
    undo_read();
    return Err(TolveError(K::TxError, "Cannot start CONCURRENT transaction after BEGIN DEFERRED"));
  }
  const TransactionMode mode = main_tx ? static_cast<TransactionMode>(main_tx->mode) : i.tx_mode;
  auto id = begin_mvcc_tx(store, pager, mode, std::nullopt, std::nullopt);
  if (!id) {
    undo_read();
    return std::unexpected(std::move(id).error());
  }
  conn.set_mv_tx_for_db(i.db, Connection::MvTx{*id, static_cast<uint8_t>(mode)});
  return conn.has_named_savepoints() ? TxStep::OpenNamedSavepoints : TxStep::CheckSchemaCookie;
}

Result<std::shared_ptr<Pager>> database_pager(const Program& p, size_t db, const PagerRef& main) {
  // The temporary database comes into being with the first statement that
  // uses it.
  if (db == Connection::kTempDb) QTRY_VOID(p.connection->ensure_temp_database());
  auto r = p.connection->get_pager_from_database_index(db);
  if (!r && db == Connection::kMainDb && main) return main;
  return r;
}

// A write of an attached or temporary database inside an explicit
// transaction opens its statement savepoint there: in the database's store
// transaction in the mode, else on the pager's sub-journal. Its pager goes
// on the list the statement's end reads.
io::IOStep<io::Unit> open_attached_statement_savepoint(const Program& p, ProgramState& s, size_t db, Pager& pager) {
  Connection& conn = *p.connection;
  if (auto store = db != Connection::kTempDb ? db_store(conn, db) : nullptr) {
    auto tx = conn.get_mv_tx_id_for_db(db);
    if (!tx) return Err(TolveError::internal("attached database in the mode without its transaction"));
    auto owner = QTRY(database_pager(p, db, nullptr));
    s.extras().attached_savepoint_pagers.reserve(s.extras().attached_savepoint_pagers.size() + 1);
    QTRY_VOID(store->versions()->begin_savepoint(*tx));
    s.extras().attached_savepoint_pagers.push_back(std::move(owner));
    return io::io_done();
  }
  storage::PageRef p1 = QTRY_IO(pager.read_header_page());
  const storage::DatabaseHeader h = storage::HeaderRef(p1).borrow();
  pager.set_cached_schema_cookie(h.schema_cookie());
  QTRY_VOID(pager.open_subjournal(conn.temp_store.load(std::memory_order_relaxed)));
  // Everything that can fail comes before the claim, so that a
  // claimed sub-journal is always on the list the statement's end
  // gives back.
  auto owner = QTRY(database_pager(p, db, nullptr));
  s.extras().attached_savepoint_pagers.reserve(s.extras().attached_savepoint_pagers.size() + 1);
  QTRY_VOID(pager.try_use_subjournal());
  if (auto r = pager.open_savepoint_with_kind(storage::SavepointKind::statement(), h.database_size(),
                                              s.fk_deferred_at_start);
      !r) {
    pager.stop_use_subjournal();
    return std::unexpected(std::move(r).error());
  }
  s.extras().attached_savepoint_pagers.push_back(std::move(owner));
  return io::io_done();
}

// One run of the step machine; the caller clears the slot on an error.
Result<InsnStep> transaction_steps(const Program& p, ProgramState& s, const insn::Transaction& i, Pager& pager,
                                   TransactionProgress& progress) {
  Connection& conn = *p.connection;
  const bool writes = p.prepared->write_databases.contains(i.db);
  const bool nested = conn.nesting_depth.load(std::memory_order_acquire) > 0;
  // The database's store as the first step of this run found it: the
  // cookie's step in the same run asks no second time.
  std::shared_ptr<mvcc::MvStore> found_store;
  bool store_known = false;
  // The cookie of the transaction this run began, as its begin found it.
  std::optional<uint32_t> begun_cookie;
  for (;;) {
    switch (progress.step) {
      case TxStep::BeginOrUpgrade: {
        if (is_write_mode(i.tx_mode) && !(i.db == Connection::kMainDb && s.main_known_writable)) {
          if (conn.is_readonly(i.db)) return Err(TolveError(K::ReadOnly));
          if (i.db == Connection::kMainDb) s.main_known_writable = true;
        }
        const int32_t writers = conn.n_active_writes.load(std::memory_order_acquire);
        if (writers != 0 && writers != 1) {
          return Err(TolveError::internal(fmt::format("n_active_writes must be 0 or 1, got {}", writers)));
        }
        if (writes && !nested && writers == 1 && !s.is_active_writer) {
          return Err(TolveError::statements_in_progress("cannot start a write statement"));
        }
        if (i.db == Connection::kMainDb && !nested) {
          if (auto store = main_store(conn)) {
            begun_cookie = QTRY(begin_or_upgrade_mvcc(conn, s, i, pager, *store));
            progress.step = TxStep::CheckSchemaCookie;
            found_store = std::move(store);
            store_known = true;
            break;
          }
        }
        if (i.db != Connection::kMainDb && i.db != Connection::kTempDb) {
          if (auto store = db_store(conn, i.db)) {
            progress.step = QTRY(begin_attached_mvcc(conn, i, pager, *store));
            found_store = std::move(store);
            store_known = true;
            break;
          }
        }
        // Asked above and none found: the cookie's step in this run reads
        // the cookie from the file without asking again.
        store_known = i.db != Connection::kMainDb || !nested;
        if (i.tx_mode == TransactionMode::Concurrent) return Err(concurrent_without_mvcc());
        const bool need_write = is_write_mode(i.tx_mode);
        if (i.db != Connection::kMainDb) {
          // The connection's state belongs to the main database: another
          // database takes part while its log holds a read lock.
          if (holds_read(pager)) {
            progress.step = need_write && !holds_write(pager) ? TxStep::BeginAttachedWrite : TxStep::CheckSchemaCookie;
          } else {
            QTRY_VOID(pager.begin_read_tx());
            progress.step = conn.has_named_savepoints() ? TxStep::OpenNamedSavepoints
                            : need_write                ? TxStep::BeginAttachedWrite
                                                        : TxStep::CheckSchemaCookie;
          }
          break;
        }
        const TransactionState entry = conn.get_tx_state();
        progress.step = TxStep::CheckSchemaCookie;
        // A nested statement runs inside its parent's transaction.
        if (nested || entry.is_write() || (entry.is(TransactionState::Kind::Read) && !need_write)) break;
        if (entry.is(TransactionState::Kind::PendingUpgrade) && !need_write) {
          return Err(TolveError::internal("pending upgrade should only be set for write transactions"));
        }
        if (entry.is_none()) {
          QTRY_VOID(pager.begin_read_tx());
          if (conn.auto_commit.load(std::memory_order_acquire)) s.tx_role = StatementTxRole::Autocommit;
          if (!need_write) {
            conn.set_tx_state(TransactionState::read());
            break;
          }
        }
        const bool had_read = entry.is(TransactionState::Kind::Read) || entry.has_read_txn();
        auto w = begin_write(pager);
        if (!w) {
          if (w.error().is(K::Busy) || w.error().is(K::BusySnapshot)) {
            // The read transaction that existed before the upgrade survives;
            // one begun for it goes, so that a busy autocommit write holds
            // nothing afterwards.
            if (had_read) {
              conn.set_tx_state(TransactionState::read());
            } else {
              pager.end_read_tx();
              conn.set_tx_state(TransactionState::none());
              s.tx_role = StatementTxRole::None;
            }
          }
          return std::unexpected(std::move(w).error());
        }
        if (w->is_io()) {
          conn.set_tx_state(TransactionState::pending_upgrade(had_read));
          // The upgrade itself runs again (page 1 of a new file is being
          // written): resuming past it would leave a write statement
          // without its write transaction.
          progress.step = TxStep::BeginOrUpgrade;
          return InsnStep::io(s, std::move(w->completions().single));
        }
        conn.set_tx_state(TransactionState::write(false));
        break;
      }
      case TxStep::BeginAttachedWrite:
        QTRY_STEP_IO(begin_write(pager));
        progress.step = TxStep::CheckSchemaCookie;
        break;
      case TxStep::OpenNamedSavepoints: {
        const auto frames = conn.named_savepoints();
        if (auto store = db_store(conn, i.db); store && conn.get_mv_tx_id_for_db(i.db)) {
          const uint64_t tx = *conn.get_mv_tx_id_for_db(i.db);
          for (const auto& f : frames) {
            QTRY_VOID(store->versions()->begin_named_savepoint(tx, f.name, f.starts_transaction,
                                                               f.deferred_fk_at_savepoint));
          }
          progress.step = TxStep::CheckSchemaCookie;
          break;
        }
        if (!frames.empty()) QTRY_STEP_IO(open_named_savepoint_frames_on_wal_pager(pager, frames));
        progress.step = is_write_mode(i.tx_mode) && !holds_write(pager) ? TxStep::BeginAttachedWrite
                                                                        : TxStep::CheckSchemaCookie;
        break;
      }
      case TxStep::CheckSchemaCookie: {
        if (i.db != Connection::kTempDb) {
          if (auto store = store_known ? std::move(found_store) : db_store(conn, i.db)) {
            const uint32_t cookie = begun_cookie ? *begun_cookie : QTRY(mvcc_schema_cookie(conn, *store, i.db));
            if (cookie != i.schema_cookie) {
              QTRACE("schema changed, force reprepare: {} != {}", cookie, i.schema_cookie);
              return Err(TolveError(K::SchemaUpdated));
            }
            progress.step = TxStep::BeginStatement;
            break;
          }
        }
        auto c = pager.get_schema_cookie();
        if (!c && !c.error().is(K::Page1NotAlloc)) return std::unexpected(std::move(c).error());
        if (c) {
          if (c->is_io()) return InsnStep::io(s, std::move(c->completions().single));
          if (c->value() != i.schema_cookie) {
            QTRACE("schema changed, force reprepare: {} != {}", c->value(), i.schema_cookie);
            return Err(TolveError(K::SchemaUpdated));
          }
        }
        progress.step = TxStep::BeginStatement;
        break;
      }
      case TxStep::BeginStatement: {
        const bool auto_commit = conn.auto_commit.load(std::memory_order_acquire);
        if (p.prepared->needs_stmt_subtransactions.load(std::memory_order_relaxed)) {
          if (i.db == Connection::kMainDb) {
            QTRY_STEP_IO(s.begin_statement(conn, pager, writes));
          } else if (writes && !auto_commit) {
            if (!s.statement_open) {
              s.statement_open = true;
              s.fk_deferred_at_start = conn.deferred_fk_violations.load(std::memory_order_acquire);
              s.fk_statement_violations = 0;
            }
            QTRY_STEP_IO(open_attached_statement_savepoint(p, s, i.db, pager));
          }
        }
        if (writes && !nested) {
          if (!s.is_active_writer) {
            const int32_t previous = conn.n_active_writes.fetch_add(1);
            if (previous != 0) {
              conn.n_active_writes.fetch_sub(1);
              return Err(TolveError::internal(
                  fmt::format("starting a writer while {} writer(s) are already active", previous)));
            }
            s.is_active_writer = true;
          }
          if (i.db == Connection::kMainDb && !auto_commit && s.statement_open) s.tx_role = StatementTxRole::Savepoint;
        }
        if (i.db == Connection::kMainDb && auto_commit && !nested && s.tx_role == StatementTxRole::None &&
            conn.n_active_statements.load(std::memory_order_acquire) >= 2) {
          s.tx_role = StatementTxRole::Autocommit;
        }
        s.active_op_state.clear();
        return advance(s);
      }
    }
  }
}

// The main database's Transaction of a statement run again inside the
// connection's explicit transaction, done here when the step machine would
// find nothing to do: no store, not nested, the transaction already of the
// kind the statement needs, the cached schema cookie the program's and no
// statement journal to open (so no statement savepoint either). What is
// left is the writer count, taken as the machine's last step takes it,
// without its progress record. False, with nothing changed, for every other
// case (errors among them): the machine takes it from the start. The caller
// has seen the main database and no autocommit, which turn away a statement
// that begins its own transaction before the call.
[[gnu::noinline]] bool transaction_already_held(const Program& p, ProgramState& s, const insn::Transaction& i,
                                                const Pager& pager) {
  const Connection& conn = *p.connection;
  const bool need_write = is_write_mode(i.tx_mode);
  const TransactionState entry = conn.get_tx_state();
  if (!entry.is_write() && !(entry.is(TransactionState::Kind::Read) && !need_write)) return false;
  if (i.tx_mode == TransactionMode::Concurrent || (need_write && !s.main_known_writable) ||
      !s.active_op_state.holds(ActiveOpKind::None) ||
      p.prepared->needs_stmt_subtransactions.load(std::memory_order_relaxed) ||
      conn.nesting_depth.load(std::memory_order_acquire) > 0 || conn.has_mvcc.load(std::memory_order_acquire)) {
    return false;
  }
  const bool writes = p.prepared->write_databases.contains(i.db);
  const int32_t writers = conn.n_active_writes.load(std::memory_order_acquire);
  if ((writers != 0 && writers != 1) || (writes && writers == 1 && !s.is_active_writer)) return false;
  const std::optional<uint32_t> cookie = pager.cached_schema_cookie();
  if (!cookie || *cookie != i.schema_cookie) return false;
  if (writes && !s.is_active_writer) {
    if (p.connection->n_active_writes.fetch_add(1) != 0) {
      // Another writer began since the load above: the machine reports it.
      p.connection->n_active_writes.fetch_sub(1);
      return false;
    }
    s.is_active_writer = true;
  }
  return true;
}

Result<InsnStep> op_transaction(const Program& p, ProgramState& s, const Insn& insn, const PagerRef& main) {
  const auto* i = QTRY(insn_as<insn::Transaction>(insn));
  if (p.is_subprogram()) {
    return Err(TolveError::parse("Transaction instruction should not be used in trigger subprograms"));
  }
  // The main database's pager is the one this statement runs on once the
  // connection has said so.
  std::shared_ptr<Pager> looked_up;
  Pager* pager = nullptr;
  if (i->db == Connection::kMainDb && main && s.known_main_pager == main.get()) {
    pager = main.get();
  } else {
    looked_up = QTRY(database_pager(p, i->db, main));
    if (i->db == Connection::kMainDb && main && looked_up.get() == main.get()) s.known_main_pager = main.get();
    pager = looked_up.get();
  }
  if (i->db == Connection::kMainDb && !p.connection->auto_commit.load(std::memory_order_acquire) &&
      transaction_already_held(p, s, *i, *pager)) {
    return advance(s);
  }
  auto* progress = QTRY(s.active_op_state.get<TransactionProgress>(ActiveOpKind::Transaction));
  auto r = transaction_steps(p, s, *i, *pager, *progress);
  if (!r) s.active_op_state.clear();
  QTRACE("op_transaction: end: state={}, tx_state={}", s.active_op_state.debug(), p.connection->get_tx_state().debug());
  return r;
}

// ---- AutoCommit

// What is left of a finished COMMIT or ROLLBACK on the connection.
Result<void> after_transaction_end(Connection& conn, Pager* main, bool first_run, bool rollback) {
  if (first_run) {
    if (main) QTRY_VOID(main->clear_savepoints());
    for (auto& [db, pager] : conn.non_main_pagers()) QTRY_VOID(pager->clear_savepoints());
  }
  if (conn.foreign_keys_enabled.load(std::memory_order_acquire) || rollback) conn.deferred_fk_violations.store(0);
  conn.abandoned_write_statement.store(false);
  conn.cdc_txn_id.store(-1);
  conn.clear_named_savepoints();
  return {};
}

Result<InsnStep> auto_commit_step(const Program& p, ProgramState& s, bool auto_commit, bool rollback,
                                  const PagerRef& pager) {
  Connection& conn = *p.connection;
  const bool resumed = s.commit_state != CommitState::Ready;
  if (!resumed) {
    if (p.is_subprogram()) return advance(s);
    if (!auto_commit && !rollback) {
      if (!conn.auto_commit.load(std::memory_order_acquire)) {
        return Err(TolveError(K::TxError, "cannot start a transaction within a transaction"));
      }
      if (conn.abandoned_write_statement.load()) {
        return Err(TolveError::internal("rollback-only marker leaked outside an explicit transaction"));
      }
      conn.auto_commit.store(false);
      // BEGIN IMMEDIATE counted itself as a writer while it took the lock;
      // the statement ends here, not at a halt.
      if (pager) QTRY_VOID(s.end_statement(conn, *pager, false));
      return InsnStep::done();
    }
    if (!auto_commit) {
      return Err(TolveError::internal("Insn::AutoCommit {{ auto_commit: false, rollback: true }} is not valid"));
    }
    if (conn.auto_commit.load(std::memory_order_acquire)) {
      return Err(TolveError(K::TxError, rollback ? "cannot rollback - no transaction is active"
                                                 : "cannot commit - no transaction is active"));
    }
    if (conn.n_active_writes.load(std::memory_order_acquire) >= 1 + (s.is_active_writer ? 1 : 0)) {
      return Err(TolveError::statements_in_progress(rollback ? "cannot rollback transaction" : "cannot commit transaction"));
    }
    if (!pager) return Err(TolveError::internal("COMMIT without a pager"));
    if (rollback) {
      // Module tables roll back with the files; the files roll back even
      // when a module refuses.
      auto modules = conn.vtab_rollback_all();
      conn.discard_view_changes();
      conn.rollback_mv_txs();
      // Statements still reading (this one is counted too) keep the read
      // transaction and the view it holds; the last of them ends it.
      const bool keep_read = pager->wal() && !conn.has_mvcc.load(std::memory_order_acquire) &&
                             conn.n_active_statements.load(std::memory_order_acquire) > 1;
      if (keep_read) pager->wal()->set_read_kept_past_commit(true);
      if (auto r = pager->rollback_tx(conn); !r) QERROR("rollback failed: {}", r.error().to_string());
      if (keep_read) pager->wal()->set_read_kept_past_commit(false);
      conn.rollback_attached_wal_txns();
      conn.set_tx_state(keep_read && pager->wal()->holds_read_lock() ? TransactionState::read()
                                                                      : TransactionState::none());
      conn.auto_commit.store(true);
      conn.capture_transaction_ended(true);
      if (!modules) return std::unexpected(std::move(modules).error());
    } else {
      if (conn.abandoned_write_statement.load()) {
        conn.rollback_manual_txn_cleanup(*pager);
        return Err(TolveError(K::TxError, "cannot commit - an unfinished write statement was abandoned"));
      }
      if (conn.foreign_keys_enabled.load(std::memory_order_acquire) &&
          conn.deferred_fk_violations.load(std::memory_order_acquire) > 0) {
        return Err(TolveError(K::ForeignKeyConstraint, "deferred foreign key constraint failed on commit"));
      }
      conn.auto_commit.store(true);
      conn.capture_transaction_ended(false);
    }
  }
  auto r = catch_exceptions([&] { return p.commit_txn(pager, s, rollback); });
  if (!r) {
    // Autocommit is already back on: a commit that failed (memory that ran
    // out included) must not leave its transaction open behind the
    // connection's back.
    if (pager && !rollback) conn.rollback_current_txn_state(*pager);
    return std::unexpected(std::move(r).error());
  }
  if (r->is_io()) return InsnStep::io(s, std::move(r->completions().single));
  if (pager) QTRY_VOID(s.end_statement(conn, *pager, false));
  QTRY_VOID(after_transaction_end(conn, pager.get(), !resumed, rollback));
  return InsnStep::done();
}

Result<InsnStep> op_auto_commit(const Program& p, ProgramState& s, const Insn& insn, const PagerRef& pager) {
  const auto* i = QTRY(insn_as<insn::AutoCommit>(insn));
  return auto_commit_step(p, s, i->auto_commit, i->rollback, pager);
}

// ---- Savepoint

// The named savepoint operation on every temporary or attached database
// already in the transaction.
Result<void> mirror_to_non_main(Connection& conn, SavepointOp op, const NamedSavepointFrame& frame) {
  for (auto& [db, pager] : conn.non_main_pagers()) {
    // A database in the mode keeps its savepoints in its store transaction.
    if (auto store = db != Connection::kTempDb ? db_store(conn, db) : nullptr) {
      const auto tx = conn.get_mv_tx_id_for_db(db);
      if (!tx) continue;
      auto versions = store->versions();
      switch (op) {
        case SavepointOp::Begin:
          QTRY_VOID(versions->begin_named_savepoint(*tx, frame.name, frame.starts_transaction,
                                                    frame.deferred_fk_at_savepoint));
          break;
        case SavepointOp::Release: (void)QTRY(versions->release_named_savepoint(*tx, frame.name)); break;
        case SavepointOp::RollbackTo: (void)QTRY(versions->rollback_to_named_savepoint(*tx, frame.name)); break;
      }
      continue;
    }
    if (!holds_read(*pager)) continue;
    switch (op) {
      case SavepointOp::Begin: {
        // The header was read before any savepoint was opened (see
        // read_non_main_headers), so this does not wait.
        auto r = QTRY(open_named_savepoint_frames_on_wal_pager(*pager, {frame}));
        if (r.is_io()) return Err(TolveError::internal("header page of an attached database is not cached"));
        break;
      }
      case SavepointOp::Release: (void)QTRY(pager->release_named_savepoint(frame.name)); break;
      case SavepointOp::RollbackTo:
        (void)QTRY(pager->rollback_to_named_savepoint(frame.name));
        break;
    }
  }
  return {};
}

// Reads page 1 of every database the SAVEPOINT will be mirrored to before
// any savepoint is opened: a wait here re-runs the instruction cleanly.
io::IOStep<io::Unit> read_non_main_headers(Connection& conn) {
  for (auto& [db, pager] : conn.non_main_pagers()) {
    if (!holds_read(*pager) || (db != Connection::kTempDb && db_store(conn, db))) continue;
    auto r = pager->read_header_page();
    if (!r && r.error().is(K::Page1NotAlloc)) continue;
    QTRY_IO(std::move(r));
  }
  return io::io_done();
}

TolveError no_such_savepoint(const std::string& name) {
  return TolveError(K::TxError, fmt::format("no such savepoint: {}", name));
}

// The store side of a connection's savepoints: the store's own stack in the
// main database's transaction.
std::shared_ptr<mvcc::database::MvStore> versions_of(mvcc::MvStore& store) {
  return store.versions();
}

// The connection's named savepoint frame is pushed and autocommit leaves
// once every database holds the savepoint.
Result<InsnStep> push_savepoint_frame(Connection& conn, ProgramState& s, NamedSavepointFrame frame) {
  const bool starts = frame.starts_transaction;
  frame.view_changes = conn.view_tx_states.mark();
  conn.push_named_savepoint(std::move(frame));
  if (starts) {
    if (conn.abandoned_write_statement.load()) {
      return Err(TolveError::internal("rollback-only marker leaked outside an explicit transaction"));
    }
    conn.auto_commit.store(false);
  }
  return advance(s);
}

Result<InsnStep> savepoint_begin_mvcc(const Program& p, ProgramState& s, NamedSavepointFrame frame, Pager& pager,
                                      mvcc::MvStore& store) {
  Connection& conn = *p.connection;
  auto versions = versions_of(store);
  if (!versions) return Err(TolveError::internal("SAVEPOINT on a store without versions"));
  auto tx = conn.get_mv_tx_id_for_db(Connection::kMainDb);
  if (!tx) {
    if (!holds_read(pager)) {
      versions->wait_out_checkpoint_drain();
      QTRY_VOID(pager.begin_read_tx());
    }
    auto id = store.begin_tx_with_schema_generation(pager, std::nullopt);
    if (!id) {
      if (conn.get_tx_state().is_none()) pager.end_read_tx();
      return std::unexpected(std::move(id).error());
    }
    QDEBUG("set_mv_tx: {}", *id);
    conn.set_mv_tx_for_db(Connection::kMainDb, Connection::MvTx{*id, static_cast<uint8_t>(TransactionMode::Read)});
    tx = *id;
  }
  if (conn.get_tx_state().is_none()) conn.set_tx_state(TransactionState::read());
  // Waits come before the savepoint is opened: the re-run starts clean.
  QTRY_STEP_IO(read_non_main_headers(conn));
  QTRY_VOID(versions->begin_named_savepoint(*tx, frame.name, frame.starts_transaction, frame.deferred_fk_at_savepoint));
  if (auto m = mirror_to_non_main(conn, SavepointOp::Begin, frame); !m) {
    (void)mirror_to_non_main(conn, SavepointOp::Release, frame);
    (void)versions->release_named_savepoint(*tx, frame.name);
    return std::unexpected(std::move(m).error());
  }
  return push_savepoint_frame(conn, s, std::move(frame));
}

Result<InsnStep> savepoint_begin(const Program& p, ProgramState& s, const std::string& name, Pager& pager) {
  Connection& conn = *p.connection;
  NamedSavepointFrame frame{name, conn.schema(), conn.deferred_fk_violations.load(std::memory_order_acquire),
                            conn.auto_commit.load(std::memory_order_acquire)};
  frame.other_schemas = conn.other_schemas();
  if (auto store = main_store(conn)) return savepoint_begin_mvcc(p, s, std::move(frame), pager, *store);
  if (!holds_read(pager)) QTRY_VOID(pager.begin_read_tx());
  if (conn.get_tx_state().is_none()) conn.set_tx_state(TransactionState::read());
  QTRY_VOID(pager.open_subjournal());
  storage::PageRef p1 = QTRY_STEP_IO(pager.read_header_page());
  QTRY_STEP_IO(read_non_main_headers(conn));
  const storage::DatabaseHeader h = storage::HeaderRef(p1).borrow();
  pager.set_cached_schema_cookie(h.schema_cookie());
  QTRY_VOID(pager.open_savepoint_with_kind(storage::SavepointKind::named_savepoint(name, frame.starts_transaction),
                                           h.database_size(), frame.deferred_fk_at_savepoint));
  if (auto m = mirror_to_non_main(conn, SavepointOp::Begin, frame); !m) {
    (void)mirror_to_non_main(conn, SavepointOp::Release, frame);
    (void)pager.release_named_savepoint(name);
    return std::unexpected(std::move(m).error());
  }
  return push_savepoint_frame(conn, s, std::move(frame));
}

Result<InsnStep> op_savepoint(const Program& p, ProgramState& s, const Insn& insn, const PagerRef& pager) {
  const auto* i = QTRY(insn_as<insn::Savepoint>(insn));
  Connection& conn = *p.connection;
  // A RELEASE whose commit waited for I/O: the commit goes on (the savepoint
  // it is committing may already be gone from the pager).
  if (s.commit_state != CommitState::Ready) return auto_commit_step(p, s, true, false, pager);
  if (conn.nesting_depth.load(std::memory_order_acquire) <= 0 &&
      conn.n_active_writes.load(std::memory_order_acquire) >= 1) {
    switch (i->op) {
      case SavepointOp::Begin: return Err(TolveError::statements_in_progress("cannot open savepoint"));
      case SavepointOp::Release: return Err(TolveError::statements_in_progress("cannot release savepoint"));
      case SavepointOp::RollbackTo: return Err(TolveError::statements_in_progress("cannot rollback savepoint"));
    }
  }
  if (!pager) return Err(TolveError::internal("SAVEPOINT without a pager"));
  // Names match with ASCII case folded; messages quote them as written.
  const std::string name = util::normalize_ident(i->name);
  switch (i->op) {
    case SavepointOp::Begin: return savepoint_begin(p, s, name, *pager);
    case SavepointOp::Release: {
      if (auto store = main_store(conn)) {
        auto versions = versions_of(*store);
        auto tx = conn.get_mv_tx_id_for_db(Connection::kMainDb);
        if (!versions || !tx) return Err(no_such_savepoint(i->name));
        const auto outcome = QTRY(versions->release_named_savepoint(*tx, name));
        if (outcome == mvcc::database::NamedSavepointRelease::NotFound) return Err(no_such_savepoint(i->name));
        conn.release_named_savepoint_frame(name);
        QTRY_VOID(mirror_to_non_main(conn, SavepointOp::Release, NamedSavepointFrame{name}));
        if (outcome == mvcc::database::NamedSavepointRelease::Released) return advance(s);
        return auto_commit_step(p, s, true, false, pager);
      }
      const auto outcome = QTRY(pager->release_named_savepoint(name));
      if (outcome == storage::SavepointReleaseResult::NotFound) return Err(no_such_savepoint(i->name));
      conn.release_named_savepoint_frame(name);
      QTRY_VOID(mirror_to_non_main(conn, SavepointOp::Release, NamedSavepointFrame{name}));
      if (outcome == storage::SavepointReleaseResult::Released) return advance(s);
      return auto_commit_step(p, s, true, false, pager);
    }
    case SavepointOp::RollbackTo: {
      std::optional<int64_t> deferred;
      if (auto store = main_store(conn)) {
        auto versions = versions_of(*store);
        auto tx = conn.get_mv_tx_id_for_db(Connection::kMainDb);
        if (!versions || !tx) return Err(no_such_savepoint(i->name));
        deferred = QTRY(versions->rollback_to_named_savepoint(*tx, name));
      } else {
        deferred = QTRY(pager->rollback_to_named_savepoint(name));
      }
      if (!deferred) return Err(no_such_savepoint(i->name));
      auto frame = conn.rollback_to_named_savepoint_frame(name);
      QTRY_VOID(mirror_to_non_main(conn, SavepointOp::RollbackTo, NamedSavepointFrame{name}));
      conn.deferred_fk_violations.store(*deferred);
      if (frame) {
        conn.view_tx_states.rollback_to(frame->view_changes);
        QTRY_VOID(conn.restore_savepoint_catalogs(*frame));
      }
      pager->forget_schema_cookie();
      for (auto& [db, other] : conn.non_main_pagers()) other->forget_schema_cookie();
      return advance(s);
    }
  }
  return Err(TolveError::internal("unknown savepoint operation"));
}

}  // namespace

void register_transaction_handlers(HandlerTable& t) {
  t.set<insn::Transaction>(op_transaction);
  t.set<insn::AutoCommit>(op_auto_commit);
  t.set<insn::Savepoint>(op_savepoint);
}

}  // namespace quarn_core::vdbe
