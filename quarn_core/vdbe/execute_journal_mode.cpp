// Checkpoint and JournalMode: the two instructions that act on a database's
// log as a whole.
//
// Checkpoint keeps no progress of its own: in WAL mode the pager remembers
// an unfinished checkpoint and the re-run instruction goes on with it; a
// multi-version checkpoint runs to its end within one call.
//
// JournalMode answers the mode the header records and switches the main
// database between the write-ahead log and the multi-version mode. The
// switch keeps its progress in the active-operation slot:
//
//   0 Decide     read the mode, answer queries and requests that change
//                nothing, refuse what cannot be switched
//   1 Truncate   empty the log: a TRUNCATE checkpoint (to mvcc) or the
//                store's checkpoint into the B-trees (to wal)
//   2 Versions   set header bytes 18 and 19 in page 1 (2 wal, 255 mvcc)
//   3 Write      write page 1 straight to the file, then sync it
//   4 Install    drop the page cache; remove the store (wal, done) or open
//                and install a new one (mvcc)
//   5 Bootstrap  bring the new store to the file's state (mvcc, done)
//
// Every phase that waits returns I/O and resumes at its phase. A switch
// inside an open transaction is not made (its changes would be lost with
// the page cache); the mode in force is named, as sqlite3 does. The header
// never names a mode the database is not in: page 1 is synced before the
// new mode is installed, and when the switch fails or is abandoned after
// phase 2 changed the bytes, dropping the record writes the old bytes back
// (waiting on the I/O back end: a failure path, taken once) and removes a
// store that was installed but never bootstrapped.
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "quarn_core/connection.h"
#include "quarn_core/database.h"
#include "quarn_core/io/io.h"
#include "quarn_core/log.h"
#include "quarn_core/mvcc/journal_mode.h"
#include "quarn_core/mvcc/database/store.h"
#include "quarn_core/mvcc/mv_store.h"
#include "quarn_core/storage/database_header.h"
#include "quarn_core/storage/database_storage.h"
#include "quarn_core/storage/page.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/storage/wal.h"
#include "quarn_core/vdbe/handlers_internal.h"

namespace quarn_core::vdbe {

namespace {

using mvcc::JournalMode;
using storage::Pager;

Result<std::shared_ptr<Pager>> pager_of(const Program& p, size_t db, const PagerRef& main) {
  auto r = p.connection->get_pager_from_database_index(db);
  if (!r && db == Connection::kMainDb && main) return main;
  return r;
}

storage::SyncMode sync_setting(const Connection& c) {
  return static_cast<storage::SyncMode>(std::min<uint8_t>(c.sync_mode.load(), 2));
}

// Waits for `c` on the pager's back end; the completion's own error when it
// failed.
Result<void> wait(Pager& pager, const io::Completion& c) { return pager.io()->wait_for_completion(c); }

// Runs a multi-version checkpoint to its end, waiting for each of its I/O.
Result<storage::CheckpointResult> run_mv_checkpoint(Pager& pager, mvcc::CheckpointStateMachine& m) {
  for (;;) {
    mvcc::CheckpointStep step = QTRY(m.step());
    switch (step.kind) {
      case mvcc::CheckpointStep::Kind::Continue: continue;
      case mvcc::CheckpointStep::Kind::Io:
        if (auto w = wait(pager, *step.completion); !w) {
          QTRY_VOID(m.cleanup_after_external_io_error(w.error()));
          return std::unexpected(std::move(w).error());
        }
        continue;
      case mvcc::CheckpointStep::Kind::Done:
        if (!step.result) return Err(TolveError::internal("multi-version checkpoint finished without a result"));
        return std::move(*step.result);
    }
  }
}

Result<InsnStep> write_checkpoint_row(ProgramState& s, size_t dest, const storage::CheckpointResult& r) {
  QTRY(s.reg(dest))->set_integer(0);
  QTRY(s.reg(dest + 1))->set_integer(static_cast<int64_t>(r.wal_max_frame));
  QTRY(s.reg(dest + 2))->set_integer(static_cast<int64_t>(r.wal_total_backfilled));
  return advance(s);
}

// PRAGMA wal_checkpoint's row for a database without a log.
Result<InsnStep> set_not_in_wal_result(ProgramState& s, size_t dest) {
  QTRY(s.reg(dest))->set_integer(0);
  QTRY(s.reg(dest + 1))->set_integer(-1);
  QTRY(s.reg(dest + 2))->set_integer(-1);
  return advance(s);
}

// A failed WAL checkpoint is reported in the row (busy 1), not as an error.
Result<InsnStep> op_checkpoint(const Program& p, ProgramState& s, const Insn& in, const PagerRef& main) {
  const auto* i = QTRY(insn_as<insn::Checkpoint>(in));
  Connection& c = *p.connection;
  if (!c.auto_commit.load()) return Err(TolveError(TolveError::Kind::TableLocked));
  if (i->database == Connection::kTempDb && !c.has_temp_database()) return set_not_in_wal_result(s, i->dest);
  auto pager = QTRY(pager_of(p, i->database, main));
  if (!pager->wal()) return set_not_in_wal_result(s, i->dest);
  const storage::CheckpointMode mode = i->checkpoint_mode ? *i->checkpoint_mode : storage::CheckpointMode::passive();
  // Restart and truncate wait for readers: this connection must not be one.
  if (mode.restarts() && pager->wal()->holds_read_lock()) pager->end_read_tx();
  if (auto store = c.mv_store_for_db(i->database)) {
    auto machine = QTRY(store->new_checkpoint(pager, p.connection, true, sync_setting(c), i->database, mode));
    const storage::CheckpointResult done = QTRY(run_mv_checkpoint(*pager, *machine));
    // The store's checkpoint succeeded once it returns; a reader that kept
    // the WAL from being emptied is reported as a WAL checkpoint reports it:
    // busy 1 in the row, the log's frames and those copied beside it.
    const bool held =
        mode.kind != storage::CheckpointMode::Kind::Passive && pager->wal()->get_max_frame_in_wal() != 0;
    auto step = QTRY(write_checkpoint_row(s, i->dest, done));
    if (held) QTRY(s.reg(i->dest))->set_integer(1);
    return step;
  }
  auto r = pager->checkpoint(mode, sync_setting(c), true);
  if (!r) {
    pager->clear_checkpoint_state();
    // Only a log held by others is "busy"; a failed read, write or sync is
    // the statement's failure, never a checkpoint that merely has to wait.
    const auto kind = r.error().kind();
    if (kind != TolveError::Kind::Busy && kind != TolveError::Kind::BusySnapshot) {
      return std::unexpected(std::move(r).error());
    }
    QDEBUG("PRAGMA wal_checkpoint failed: {}", r.error().to_string());
    QTRY(s.reg(i->dest))->set_integer(1);
    return advance(s);
  }
  if (r->is_io()) return InsnStep::io(s, std::move(r->completions().single));
  return write_checkpoint_row(s, i->dest, r->value());
}

// ---- JournalMode

// Held from the store's installation until its bootstrap completed: a
// switch that stops before leaves the database without the store and the
// connection without the bootstrap flag.
class BootstrapGuard {
 public:
  explicit BootstrapGuard(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}
  BootstrapGuard(const BootstrapGuard&) = delete;
  BootstrapGuard& operator=(const BootstrapGuard&) = delete;
  ~BootstrapGuard() {
    if (completed_) return;
    conn_->is_mvcc_bootstrap_connection.store(false);
    conn_->has_mvcc.store(false);
    (void)conn_->database()->exchange_mv_store(nullptr);  // the store goes with the last reference
  }
  void complete() { completed_ = true; }

 private:
  std::shared_ptr<Connection> conn_;
  bool completed_ = false;
};

// Header bytes 18 (write version) and 19 (read version).
struct Versions {
  uint8_t write = 0;
  uint8_t read = 0;
};

Versions versions_of(const storage::PageRef& page1) {
  const storage::DatabaseHeader h = storage::HeaderRef(page1).borrow();
  return {h.write_version().value, h.read_version().value};
}

void set_versions(const storage::HeaderRefMut& page1, Versions v) {
  storage::DatabaseHeader h = page1.borrow_mut();
  h.set_write_version({v.write});
  h.set_read_version({v.read});
}

// Writes `v` into page 1 on disk and syncs it, waiting for each I/O. A
// database whose page 1 was never written gets it in the page the first
// write will allocate.
Result<void> write_versions_blocking(Pager& pager, Database& db, Versions v) {
  if (!pager.is_initialized()) return pager.set_initial_journal_version({v.read});
  std::optional<storage::HeaderRefMut> page1;
  while (!page1) {
    auto r = QTRY(pager.header_mut());
    if (r.is_io()) {
      QTRY_VOID(wait(pager, r.completions().single));
      continue;
    }
    page1 = std::move(r).value();
  }
  set_versions(*page1, v);
  const io::Completion w = QTRY(storage::begin_write_btree_page(*db.db_file, pager.io_context(), page1->page()));
  QTRY_VOID(wait(pager, w));
  const io::Completion synced =
      QTRY(db.db_file->sync(io::Completion::new_sync([](io::WriteOutcome) {}), pager.get_sync_type()));
  return wait(pager, synced);
}

// Puts the old versions back; the cached page 1 goes in any case, so that
// the next reader takes the header from the file.
Result<void> restore_versions_blocking(Pager& pager, Database& db, Versions v) {
  auto written = write_versions_blocking(pager, db, v);
  auto cleared = pager.clear_page_cache(true);
  if (!written) return written;
  return cleared;
}

struct JournalModeProgress final : OpProgress {
  enum class Phase : uint8_t { Decide = 0, Truncate = 1, Versions = 2, Write = 3, Install = 4, Bootstrap = 5 };
  enum class CheckpointStatus : uint8_t { None, Running, Finalized };

  Phase phase = Phase::Decide;
  std::optional<JournalMode> current_mode;
  std::optional<JournalMode> new_mode;
  std::unique_ptr<mvcc::CheckpointStateMachine> checkpoint;
  CheckpointStatus checkpoint_status = CheckpointStatus::None;
  // Page 1 with the new versions, phases 2 and 3.
  storage::PageRef header_page;
  std::optional<io::Completion> write;
  std::optional<io::Completion> sync;
  std::optional<BootstrapGuard> bootstrap_guard;
  mvcc::BootstrapState bootstrap_state;

  // What phase 2 replaced, and where to put it back; set once the bytes
  // changed, cleared when the switch completed.
  std::optional<Versions> replaced;
  std::shared_ptr<Pager> pager;
  std::shared_ptr<Database> database;

  // The way back to WAL: the store closed to new transactions from before
  // its checkpoint, and its checkpoint lock held from after it, until the
  // store is gone; given back when the switch stops short.
  std::shared_ptr<mvcc::database::MvStore> closed_store;
  bool holds_checkpoint_lock = false;

  void release_closed_store(bool switched) {
    if (!closed_store) return;
    if (holds_checkpoint_lock) (void)closed_store->blocking_checkpoint_lock->unlock();
    holds_checkpoint_lock = false;
    // A switched store stays closed: a connection that still holds it
    // fails its begin and finds the database in WAL mode when it retries.
    if (!switched) closed_store->reopen_to_new_transactions();
    closed_store.reset();
  }

  ~JournalModeProgress() override {
    if (checkpoint_status == CheckpointStatus::Running && checkpoint) {
      if (auto r = checkpoint->cleanup_after_external_io_error(
              TolveError::internal("journal mode switch stopped during its checkpoint"));
          !r) {
        QERROR("journal mode switch: checkpoint clean-up failed: {}", r.error().to_string());
      }
    }
    release_closed_store(false);
    bootstrap_guard.reset();
    header_page.reset();
    if (replaced && pager && database) {
      if (auto r = restore_versions_blocking(*pager, *database, *replaced); !r) {
        QERROR("journal mode switch: restoring the header's versions failed: {}", r.error().to_string());
      }
    }
  }
};

using Phase = JournalModeProgress::Phase;

// The header the mode is read from: a store's transaction copy or global
// header when the database has a store, page 1 otherwise.
io::IOStep<uint8_t> read_version_of(Connection& c, size_t db, Pager& pager) {
  if (auto store = c.mv_store_for_db(db)) {
    std::optional<mvcc::HeaderBytes> h;
    if (auto tx = c.get_mv_tx_id_for_db(db)) {
      h = store->transaction_header(*tx);
      if (!h) return Err(TolveError(TolveError::Kind::NoSuchTransactionID, std::to_string(*tx)));
    } else {
      h = store->global_header();
      if (!h) return Err(TolveError::internal("global_header not initialized"));
    }
    return io::IOResult<uint8_t>::done((*h)[19]);
  }
  const storage::PageRef page1 = QTRY_IO(pager.read_header_page());
  const storage::DatabaseHeader h = storage::HeaderRef(page1).borrow();
  pager.set_cached_schema_cookie(h.schema_cookie());
  return io::IOResult<uint8_t>::done(h.read_version().value);
}

Result<InsnStep> answer(ProgramState& s, size_t dest, JournalMode m) {
  QTRY(s.reg(dest))->set_text(mvcc::journal_mode_name(m));
  return advance(s);
}

// Phase 0. True when the instruction goes on to switch; otherwise the
// answer is in `dest`.
Result<bool> decide(Connection& c, const insn::JournalMode& i, JournalMode current, JournalModeProgress& st) {
  if (!i.new_mode) return false;
  const std::optional<JournalMode> wanted = mvcc::parse_journal_mode(*i.new_mode);
  // Only wal and mvcc are ever switched to; any other request keeps the
  // mode in force and names it.
  if (!wanted || (*wanted != JournalMode::Wal && *wanted != JournalMode::Mvcc)) return false;
  if (*wanted == current) return false;
  if (i.db != Connection::kMainDb) return false;
  // Inside a transaction the switch would write page 1 under the
  // transaction's changes and drop them with the page cache: as sqlite3
  // does there, the mode stays and is named.
  if (!c.auto_commit.load()) return false;
  if (c.database()->is_readonly() || c.is_readonly(Connection::kMainDb)) {
    return Err(TolveError(TolveError::Kind::ReadOnly));
  }
  if (*wanted == JournalMode::Mvcc && c.database()->opts.enable_multiprocess_wal) {
    return Err(TolveError::invalid_argument(
        "journal_mode=mvcc is not supported with experimental multiprocess WAL: MVCC does not support multiprocess "
        "access"));
  }
  st.current_mode = current;
  st.new_mode = *wanted;
  return true;
}

// Phase 1: nothing may stay in a log the new mode does not read.
io::IOStep<io::Unit> truncate_log(const Program& p, JournalModeProgress& st, Pager& pager) {
  Connection& c = *p.connection;
  auto store = c.mv_store_for_db(Connection::kMainDb);
  if (!store) {
    auto r = pager.checkpoint(storage::CheckpointMode::truncate(), sync_setting(c), false);
    if (!r) {
      pager.clear_checkpoint_state();
      return std::unexpected(std::move(r).error());
    }
    if (r->is_io()) return std::move(r->completions());
    // Page 1 is written to the file next: a frame left in the log would
    // hide it from every reader.
    if (!r->value().everything_backfilled()) return Err(TolveError::busy());
    return io::io_done();
  }
  auto versions = store->versions();
  if (st.checkpoint_status == JournalModeProgress::CheckpointStatus::None) {
    // Beside the checkpoint (the passive-capable configuration) others may
    // go on committing into the log, which the new mode never reads: no
    // transaction may be active, and none may begin, until the store is
    // gone. The blocking configuration's checkpoint lock keeps them out of
    // the checkpoint alone, not out of the phases after it.
    if (versions && !st.closed_store) {
      if (!versions->close_to_new_transactions()) return Err(TolveError::busy());
      st.closed_store = versions;
    }
    st.checkpoint = QTRY(store->new_checkpoint(c.pager(), p.connection, true, sync_setting(c), Connection::kMainDb,
                                               storage::CheckpointMode::truncate()));
    st.checkpoint_status = JournalModeProgress::CheckpointStatus::Running;
  }
  for (;;) {
    auto stepped = st.checkpoint->step();
    if (!stepped) {
      // A failed step has released what the checkpoint held.
      st.checkpoint.reset();
      st.checkpoint_status = JournalModeProgress::CheckpointStatus::None;
      return std::unexpected(std::move(stepped).error());
    }
    mvcc::CheckpointStep step = std::move(*stepped);
    if (step.kind == mvcc::CheckpointStep::Kind::Continue) continue;
    if (step.kind == mvcc::CheckpointStep::Kind::Io) return io::IOResult<io::Unit>::io(std::move(*step.completion));
    if (!st.checkpoint->is_finalized()) {
      return Err(TolveError::internal("multi-version checkpoint done outside its finalized state"));
    }
    st.checkpoint_status = JournalModeProgress::CheckpointStatus::Finalized;
    st.checkpoint.reset();
    if (versions) {
      // No other checkpoint may touch the logs until the store is gone, and
      // this one must have left nothing behind in the logical log.
      if (!versions->blocking_checkpoint_lock->try_exclusive()) return Err(TolveError::busy());
      st.holds_checkpoint_lock = true;
      if (versions->storage->logical_log_offset() != 0) return Err(TolveError::busy());
    }
    // A reader kept the WAL from being emptied: page 1 written straight to
    // the file would hide behind its frames.
    if (pager.wal() && pager.wal()->get_max_frame_in_wal() != 0) {
      return Err(TolveError::busy());
    }
    return io::io_done();
  }
}

// Phase 3: page 1 reaches the file and is synced before anything relies on
// the mode it names.
io::IOStep<io::Unit> write_page1(JournalModeProgress& st, Pager& pager, Database& db) {
  if (!st.write) {
    if (!st.header_page) return Err(TolveError::internal("journal mode switch lost its header page"));
    st.write = QTRY(storage::begin_write_btree_page(*db.db_file, pager.io_context(), st.header_page));
  }
  if (!st.write->finished()) return io::IOResult<io::Unit>::io(*st.write);
  if (!st.write->succeeded()) {
    return Err(TolveError::completion(st.write->get_error().value_or(CompletionError::io_error(0, "write"))));
  }
  if (!st.sync) {
    st.sync = QTRY(db.db_file->sync(io::Completion::new_sync([](io::WriteOutcome) {}), pager.get_sync_type()));
  }
  if (!st.sync->finished()) return io::IOResult<io::Unit>::io(*st.sync);
  if (!st.sync->succeeded()) {
    return Err(TolveError::completion(st.sync->get_error().value_or(CompletionError::io_error(0, "sync"))));
  }
  return io::io_done();
}

Result<InsnStep> run_journal_mode(const Program& p, ProgramState& s, const insn::JournalMode& i, const PagerRef& main) {
  Connection& c = *p.connection;
  auto* st = QTRY(s.active_op_state.get<JournalModeProgress>(ActiveOpKind::JournalMode));
  for (;;) {
    switch (st->phase) {
      case Phase::Decide: {
        auto pager = QTRY(pager_of(p, i.db, main));
        const uint8_t version = QTRY_STEP_IO(read_version_of(c, i.db, *pager));
        const JournalMode current = QTRY(mvcc::journal_mode_from_read_version(version));
        if (!QTRY(decide(c, i, current, *st))) {
          s.active_op_state.clear();
          return answer(s, i.dest, current);
        }
        st->phase = Phase::Truncate;
        continue;
      }
      case Phase::Truncate: {
        auto pager = c.pager();
        QTRY_STEP_IO(truncate_log(p, *st, *pager));
        st->phase = Phase::Versions;
        continue;
      }
      case Phase::Versions: {
        auto pager = c.pager();
        const uint8_t v = *mvcc::journal_mode_version(*st->new_mode);
        if (!pager->is_initialized()) {
          // Nothing is on disk yet: the page 1 a first write allocates
          // carries the mode.
          const storage::PageRef pending = QTRY_STEP_IO(pager->read_header_page());
          const Versions old = versions_of(pending);
          st->pager = pager;
          st->database = c.database();
          QTRY_VOID(pager->set_initial_journal_version({v}));
          st->replaced = old;
          st->phase = Phase::Install;
          continue;
        }
        storage::HeaderRefMut page1 = QTRY_STEP_IO(pager->header_mut());
        st->pager = pager;
        st->database = c.database();
        st->replaced = versions_of(page1.page());
        set_versions(page1, {v, v});
        st->header_page = page1.page();
        st->phase = Phase::Write;
        continue;
      }
      case Phase::Write: {
        auto pager = c.pager();
        QTRY_STEP_IO(write_page1(*st, *pager, *c.database()));
        st->header_page.reset();
        st->phase = Phase::Install;
        continue;
      }
      case Phase::Install: {
        auto pager = c.pager();
        QTRY_VOID(pager->clear_page_cache(true));
        Database& db = *c.database();
        if (*st->new_mode == JournalMode::Wal) {
          (void)db.exchange_mv_store(nullptr);  // released with its last reader
          c.has_mvcc.store(false);
          st->release_closed_store(true);
          st->replaced.reset();
          s.active_op_state.clear();
          return answer(s, i.dest, JournalMode::Wal);
        }
        mvcc::MvStoreOpenArgs args{.io = pager->io(),
                                   .path = db.get_database_canonical_path(),
                                   .flags = db.open_flags,
                                   .encryption = pager->io_context(),
                                   .passive_checkpoint = db.opts.enable_mvcc_passive_checkpoint != 0};
        if (c.is_mvcc_bootstrap_connection.load()) {
          return Err(TolveError::internal("connection is already bootstrapping a multi-version store"));
        }
        auto store = QTRY(mvcc::open_mv_store(args));
        (void)db.exchange_mv_store(std::move(store));
        c.has_mvcc.store(true);
        c.is_mvcc_bootstrap_connection.store(true);
        st->bootstrap_guard.emplace(p.connection);
        st->bootstrap_state = {};
        st->phase = Phase::Bootstrap;
        continue;
      }
      case Phase::Bootstrap: {
        auto store = c.database()->mv_store();
        if (!store) return Err(TolveError::internal("MVCC journal mode bootstrap missing MV store"));
        QTRY_STEP_IO(store->bootstrap_nonblock(p.connection, st->bootstrap_state));
        st->bootstrap_guard->complete();
        // The flag lets a connection write the store's internal tables and
        // read the schema as the bootstrap does: it must not outlive it.
        c.is_mvcc_bootstrap_connection.store(false);
        st->replaced.reset();
        s.active_op_state.clear();
        return answer(s, i.dest, JournalMode::Mvcc);
      }
    }
  }
}

Result<InsnStep> op_journal_mode(const Program& p, ProgramState& s, const Insn& in, const PagerRef& main) {
  const auto* i = QTRY(insn_as<insn::JournalMode>(in));
  auto r = run_journal_mode(p, s, *i, main);
  // The record goes with the error: its release undoes what the switch
  // left half done, and a later run starts again at phase 0.
  if (!r && s.active_op_state.holds(ActiveOpKind::JournalMode)) s.active_op_state.clear();
  return r;
}

}  // namespace

void register_journal_mode_handlers(HandlerTable& t) {
  t.set<insn::Checkpoint>(op_checkpoint);
  t.set<insn::JournalMode>(op_journal_mode);
}

}  // namespace quarn_core::vdbe
