/*
 * Brings a multi-version store up when its database is opened. It finishes a checkpoint that was
 * cut short, makes sure the metadata table exists, sets the store's clock from it, replays the
 * logical log and finally raises the AUTOINCREMENT sequences. The work is a state machine that
 * hands back a wait whenever I/O is pending, and the caller calls again with the same state to go
 * on. What must survive a wait therefore lives in the progress object, not in local variables. The
 * order of the stages matters: the replay needs the mapped root pages and the recorded timestamp,
 * and the sequences are raised through a store that has already recovered.
 */
#include "quarn_core/mv_bootstrap.h"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "quarn_core/connection.h"
#include "quarn_core/connection_mv_commit.h"
#include "quarn_core/connection_reparse.h"
#include "quarn_core/database.h"
#include "quarn_core/immutable_record.h"
#include "quarn_core/internal_statement.h"
#include "quarn_core/mv_checkpoint.h"
#include "quarn_core/mv_replay.h"
#include "quarn_core/mvcc/database/open.h"
#include "quarn_core/mvcc/database/store.h"
#include "quarn_core/mvcc/persistent_storage/log_header.h"
#include "quarn_core/mvcc/persistent_storage/streaming_reader.h"
#include "quarn_core/btree_table.h"
#include "quarn_core/index.h"
#include "quarn_core/schema.h"
#include "quarn_core/sequence_load.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/storage/wal.h"

namespace quarn_core {

namespace {

using io::IOResult;
using io::IOStep;
using io::Unit;
using mvcc::database::MvStore;
using mvcc::persistent_storage::HeaderReadResult;
using mvcc::persistent_storage::kLogHeaderSize;
using mvcc::persistent_storage::StreamingLogicalLogReader;

// ---- waiting for a completion the caller started

// Done when `c` finished well; its error when it failed; else the wait.
std::optional<IOStep<Unit>> wait(const io::Completion& c) {
  if (!c.finished()) return IOStep<Unit>(IOResult<Unit>::io(c));
  // A completion that failed without recording an error is still reported as an I/O error, so the
  // failure cannot pass for success.
  if (!c.succeeded()) return IOStep<Unit>(Err(TolveError::completion(c.get_error().value_or(CompletionError::io_error(0, "log")))));
  return std::nullopt;
}

// ---- completing an interrupted checkpoint

struct CompleteCheckpointState {
  // The phases run in this order, with two exceptions: WaitLogSync is skipped when synchronous is
  // off, and a failed VerifyHeader goes back to WriteHeader once. The current phase is kept across
  // waits, so a repeated call continues in the middle of the checkpoint.
  enum class Phase : uint8_t { Start, ReadHeader, CheckpointWal, WriteHeader, WaitHeaderWrite, WaitLogSync, VerifyHeader };
  Phase phase = Phase::Start;
  std::unique_ptr<StreamingLogicalLogReader> reader;
  std::optional<storage::CheckpointResult> result;
  std::optional<io::Completion> pending;
  bool retried = false;
};

// A failure after the WAL checkpoint started: the storage hears of it first.
TolveError checkpoint_failed(MvStore& store, TolveError e) {
  // If the storage itself fails while being told, its error replaces the one that ended the
  // checkpoint.
  auto told = store.storage->on_checkpoint_end(Result<void>(Err(e)));
  if (!told) return std::move(told).error();
  return e;
}

IOStep<Unit> complete_checkpoint(MvStore& store, Connection& conn, CompleteCheckpointState& st) {
  using Phase = CompleteCheckpointState::Phase;
  auto pager = conn.pager();
  // Without a WAL there can be no frames left over from an interrupted checkpoint.
  if (!pager || !pager->wal()) return io::io_done();
  const bool read_only = conn.database() && conn.database()->is_readonly();
  const bool sync_on = conn.sync() != storage::SyncMode::Off;
  // Clears the state, so a later call starts over at Phase::Start, and tells the storage that the
  // checkpoint ended. The checks made before on_checkpoint_start return their errors directly
  // instead, as there is no started checkpoint to end.
  auto fail = [&](TolveError e) -> IOStep<Unit> {
    st = CompleteCheckpointState{};
    return Err(checkpoint_failed(store, std::move(e)));
  };
  for (;;) {
    switch (st.phase) {
      case Phase::Start:
        // The opener's own read lock would keep the checkpoint from
        // copying every frame.
        if (pager->wal()->holds_read_lock()) pager->end_read_tx();
        // Only the header is read through this reader, so it gets no encryption context; the
        // reader that replays frames is created later with one.
        st.reader = QTRY(StreamingLogicalLogReader::create(store.storage->get_logical_log_file(), nullptr));
        st.phase = Phase::ReadHeader;
        continue;
      case Phase::ReadHeader: {
        const HeaderReadResult verdict = QTRY_IO(st.reader->try_read_header_nonblock());
        // An empty WAL means there is nothing to finish. A valid header is adopted, while an
        // invalid one is not reported here: the bootstrap reads the header again before the replay
        // and rejects it there.
        if (pager->wal()->get_max_frame_in_wal() == 0) {
          if (!read_only && verdict == HeaderReadResult::Valid) store.storage->set_header(*st.reader->header());
          st = CompleteCheckpointState{};
          return io::io_done();
        }
        // Frames are waiting in the WAL, and moving them would write to the database file and the
        // log, which a read-only open may not do.
        if (read_only)
          return Err(TolveError::corrupt("Cannot reconcile interrupted MVCC checkpoint in read-only mode"));
        if (verdict == HeaderReadResult::Invalid)
          return Err(TolveError::corrupt("WAL has committed frames but logical log header is invalid"));
        if (verdict == HeaderReadResult::Valid) {
          store.storage->set_header(*st.reader->header());
        } else if (!store.experimental_mvcc_passive_checkpoint) {
          // A checkpoint that crashed after emptying the log and before
          // emptying the WAL leaves a 0-byte log: its B-tree commit is whole
          // in the WAL, so finishing it is safe. A torn or zeroed header is
          // not that state.
          const uint64_t size = QTRY(store.storage->get_logical_log_file()->size());
          if (size != 0) return Err(TolveError::corrupt("WAL has committed frames but logical log header is missing"));
        }
        QTRY_VOID(store.storage->on_checkpoint_start());
        st.reader.reset();
        st.phase = Phase::CheckpointWal;
        continue;
      }
      case Phase::CheckpointWal: {
        // A TRUNCATE checkpoint syncs the database file (unless synchronous
        // is off) before it empties the WAL.
        st.result = QTRY_IO(pager->checkpoint(storage::CheckpointMode::truncate(), conn.sync(), true));
        // The log header may be rewritten only when every WAL frame has reached the database file.
        // A partial copy ends the recovery here, before the log is touched.
        if (!st.result->everything_backfilled())
          return fail(TolveError::corrupt("Unable to fully backfill committed WAL frames during MVCC recovery"));
        st.phase = Phase::WriteHeader;
        continue;
      }
      case Phase::WriteHeader: {
        auto c = store.storage->update_header();
        if (!c) return fail(std::move(c).error());
        st.pending = std::move(*c);
        st.phase = Phase::WaitHeaderWrite;
        continue;
      }
      case Phase::WaitHeaderWrite:
      case Phase::WaitLogSync: {
        // A value here is either an error or a wait. On a wait the phase stays as it is, so the
        // next call looks at the same completion again.
        if (auto w = wait(*st.pending)) {
          if (!*w) return fail(std::move(*w).error());
          return *w;
        }
        // Testing the phase makes the sync happen once: after the header write the log is synced
        // and waited for, and when that wait ends in WaitLogSync control falls through to the
        // verification.
        if (st.phase == Phase::WaitHeaderWrite && sync_on) {
          auto c = store.storage->sync(pager->get_sync_type());
          if (!c) return fail(std::move(c).error());
          st.pending = std::move(*c);
          st.phase = Phase::WaitLogSync;
          continue;
        }
        st.pending.reset();
        // A new reader fetches the header from the file again, so the check covers what was stored
        // and not what is held in memory.
        auto reader = StreamingLogicalLogReader::create(store.storage->get_logical_log_file(), nullptr);
        if (!reader) return fail(std::move(reader).error());
        st.reader = std::move(*reader);
        st.phase = Phase::VerifyHeader;
        continue;
      }
      case Phase::VerifyHeader: {
        const HeaderReadResult verdict = QTRY_IO(st.reader->try_read_header_nonblock());
        st.reader.reset();
        if (verdict != HeaderReadResult::Valid) {
          // The first unreadable header leads to one more write, the second is reported as
          // corruption. Without the flag a log that keeps reading back wrong would loop forever.
          if (st.retried) return fail(TolveError::corrupt("Logical log header CRC mismatch after retry"));
          st.retried = true;
          st.phase = Phase::WriteHeader;
          continue;
        }
        // Cleared before the storage is told, so the state is back at Start even when
        // on_checkpoint_end fails.
        st = CompleteCheckpointState{};
        QTRY_VOID(store.storage->on_checkpoint_end(Result<void>()));
        return io::io_done();
      }
    }
  }
}

// ---- the metadata table

std::string meta_query() {
  return fmt::format("SELECT v FROM {}\n                         WHERE k = '{}'", kMvccMetaTable, kPersistentTxTsMax);
}

// Holds the query across waits. A null `stmt` means the next call prepares the query anew, which
// is why the error exits of the stepping loop reset the whole struct.
struct MetaRead {
  std::unique_ptr<schema::InternalStatement> stmt;
  std::optional<int64_t> value;
};

TolveError missing_meta_row() {
  return TolveError::corrupt(fmt::format("Missing MVCC metadata row for key {}", kPersistentTxTsMax));
}

TolveError expected_integer() { return TolveError(TolveError::Kind::ConversionError, "Expected integer value"); }

// The value; none when the table does not exist.
IOStep<std::optional<uint64_t>> read_persistent_tx_ts_max(const std::shared_ptr<Connection>& conn, MetaRead& st) {
  using Out = IOResult<std::optional<uint64_t>>;
  if (!st.stmt) {
    auto stmt = prepare_nested_statement(conn, meta_query());
    if (!stmt) {
      const TolveError& e = stmt.error();
      // A missing table is recognised by the text of the error. If that message were reworded, the
      // first open of a database without the table would be reported as corruption instead of
      // creating it.
      if (e.to_string().find("no such table") != std::string::npos) return Out::done(std::nullopt);
      return Err(TolveError::corrupt("Failed to read MVCC metadata table: " + e.to_string()));
    }
    if (!*stmt) return Err(missing_meta_row());
    st.stmt = std::move(*stmt);
    st.value.reset();
  }
  for (;;) {
    auto step = st.stmt->step();
    if (!step) {
      st = MetaRead{};
      return Err(std::move(step).error());
    }
    switch (step->kind) {
      case schema::InternalStep::Kind::Row: {
        auto row = st.stmt->row();
        if (row.empty() || !row[0].is_integer()) {
          st = MetaRead{};
          return Err(expected_integer());
        }
        st.value = row[0].as_integer();
        continue;
      }
      case schema::InternalStep::Kind::Io: return Out::io(std::move(step->completion));
      case schema::InternalStep::Kind::Interrupt: st = MetaRead{}; return Err(TolveError(TolveError::Kind::Interrupt));
      case schema::InternalStep::Kind::Busy: st = MetaRead{}; return Err(TolveError::busy());
      case schema::InternalStep::Kind::Done: {
        // Copied out first, because resetting `st` clears the value along with the statement.
        auto v = st.value;
        st = MetaRead{};
        // A table without its row is corruption, unlike a missing table, which gives an empty
        // result. A negative value is refused too, as the cast below would turn -1 into
        // 18446744073709551615.
        if (!v) return Err(missing_meta_row());
        if (*v < 0)
          return Err(TolveError::corrupt(fmt::format("Invalid MVCC metadata value for {}: {}", kPersistentTxTsMax, *v)));
        return Out::done(static_cast<uint64_t>(*v));
      }
    }
  }
}

// Steps a statement to its end, rows ignored.
IOStep<Unit> run_to_end(schema::InternalStatement& stmt) {
  // The statement keeps its own position, so after a wait the caller passes the same statement in
  // again and it goes on from there.
  for (;;) {
    auto s = QTRY(stmt.step());
    switch (s.kind) {
      case schema::InternalStep::Kind::Row: continue;
      case schema::InternalStep::Kind::Done: return io::io_done();
      case schema::InternalStep::Kind::Io: return IOResult<Unit>::io(std::move(s.completion));
      case schema::InternalStep::Kind::Interrupt: return Err(TolveError(TolveError::Kind::Interrupt));
      case schema::InternalStep::Kind::Busy: return Err(TolveError::busy());
    }
  }
}

bool is_in_memory_path(std::string_view path) {
  // An empty path counts as in memory. The other two are prefix tests, so text after the marker,
  // such as parameters, does not matter.
  return path.empty() || path.starts_with(":memory:") || path.starts_with("file::memory:");
}

// Every B-tree of the catalog under table id -root.
Result<void> map_root_pages(MvStore& store, const Connection& conn) {
  auto s = conn.schema();
  if (!s) return Err(TolveError::internal("bootstrap without a catalog"));
  // A root page of 5 is registered under table id -5. Zero is refused as corrupt, and negative
  // roots are left to the replay.
  auto map_one = [&](int64_t root, std::string_view name) -> Result<void> {
    if (root < 1) {
      // Tables made in the mode and not yet checkpointed have no B-tree:
      // the log's replay registers them.
      if (root < 0) return {};
      return Err(TolveError::corrupt(fmt::format("root page {} of {} in the loaded schema is below 1", root, name)));
    }
    mvcc::database::RootEntry e{static_cast<uint64_t>(root), 0, mvcc::database::kAllOnes, 0, 0};
    if (!store.table_id_to_rootpage.insert(mvcc::database::MVTableId{-root}, e))
      return Err(TolveError(TolveError::Kind::OutOfMemory));
    // Lowers next_table_id below the id just mapped, so that new ids do not collide with it. With
    // root 5 a counter at -2 moves to -6; a later root 3 asks for -4 and leaves it there. A failed
    // exchange reloads `cur`, so the loop also ends when someone else has lowered the counter far
    // enough.
    int64_t cur = store.next_table_id.load();
    while (-root - 1 < cur && !store.next_table_id.compare_exchange_weak(cur, -root - 1)) {
    }
    return {};
  };
  for (const auto& [name, t] : s->tables) {
    if (const auto* b = t.btree()) QTRY_VOID(map_one((*b)->root_page, name));
  }
  for (const auto& [table, list] : s->indexes) {
    for (const auto& idx : list) {
      // An index method keeps its storage outside the trees the store
      // versions: the catalog of the mode cannot hold one.
      if (idx->index_method) return Err(TolveError::parse("Custom index modules are not supported with MVCC"));
      QTRY_VOID(map_one(idx->root_page, idx->name));
    }
  }
  return {};
}

// ---- the bootstrap's own transactions
//
// Its statements are nested ones (they run inside whatever the connection
// runs, the journal-mode switch included) and so start no transaction of
// their own: the bootstrap brackets them in a read transaction, and the
// creation of the metadata table in a write transaction it commits itself.

// A read transaction when the connection has none; true when one began.
Result<bool> begin_own_read(Connection& conn, storage::Pager& pager) {
  // False means that there is no WAL or that the connection already has a transaction or read
  // lock. The caller must keep the result and hand it to end_own_read, so that a transaction begun
  // by someone else is not ended here.
  if (!pager.wal() || !conn.get_tx_state().is_none() || pager.wal()->holds_read_lock()) return false;
  QTRY_VOID(pager.begin_read_tx());
  conn.set_tx_state(TransactionState::read());
  return true;
}

void end_own_read(Connection& conn, storage::Pager& pager, bool& own) {
  if (!own) return;
  // Clearing the flag makes a second call do nothing. The lock is tested separately because it may
  // have been released since the transaction began.
  own = false;
  if (pager.wal() && pager.wal()->holds_read_lock()) pager.end_read_tx();
  conn.set_tx_state(TransactionState::none());
}

// ---- the bootstrap

struct Progress final : mvcc::BootstrapProgress {
  // Steps run in this order, with shortcuts. An in-memory database goes from CompleteCheckpoint
  // straight to OpenReader, and so does a file from CheckMetadataTable when its metadata table
  // exists. ReadTxTs jumps to RecoverDone when the log has no frames to replay.
  enum class Step : uint8_t {
    Start,
    CompleteCheckpoint,
    CheckMetadataTable,
    ResetLogicalLog,
    InitMetadataTable,
    CompleteCheckpointAfterInit,
    OpenReader,
    ReadHeader,
    ReadTxTs,
    ReadCookie,
    QuerySchema,
    Replay,
    RecoverDone,
    Finish,
    SyncAutoincrement,
    Finished,
  };
  Step step = Step::Start;
  CompleteCheckpointState checkpoint;
  MetaRead meta;
  std::optional<io::Completion> pending;
  bool pending_is_sync = false;
  bool skip_sync = false;
  // 0 means the CREATE TABLE is next, 1 the INSERT, and 2 that both have run and the commit
  // remains.
  int init_statement = 0;
  bool own_read = false;
  bool own_write = false;
  std::unique_ptr<schema::InternalStatement> stmt;
  std::unique_ptr<StreamingLogicalLogReader> reader;
  bool header_valid = false;
  uint64_t tx_ts_max = 0;
  uint32_t cookie = 0;
  // The serialized type, name, tbl_name, rootpage and sql of each sqlite_schema row, by rowid.
  std::map<int64_t, std::vector<uint8_t>> schema_rows;
  std::unique_ptr<RecoverCtx> ctx;
  // The AUTOINCREMENT catch-up, in one exclusive transaction of the store.
  struct Catchup {
    std::unique_ptr<ConnectionStatements> statements;
    std::shared_ptr<schema::Schema> catalog;
    std::shared_mutex catalog_lock;
    // Refers to the lock above, so it has to be declared after it: members are destroyed in
    // reverse order, and the context goes first.
    std::optional<schema::CatalogContext> context;
    schema::SyncAutoincrementState state;
    std::shared_ptr<mvcc::MvStore> store;
    uint64_t tx = 0;
    bool own_read = false;
    bool synced = false;
    std::unique_ptr<mvcc::MvCommit> commit;
  };
  std::unique_ptr<Catchup> catchup;
};

uint32_t cookie_of(std::span<const uint8_t> h) {
  // The schema cookie is a big-endian number at offset 40 of the database header: bytes 00 00 01
  // 02 give 258. The span must hold at least 44 bytes.
  return static_cast<uint32_t>(h[40]) << 24 | static_cast<uint32_t>(h[41]) << 16 | static_cast<uint32_t>(h[42]) << 8 |
         static_cast<uint32_t>(h[43]);
}

// The catch-up's transaction is over, committed or not.
void end_catchup(Connection& conn, storage::Pager& pager, Progress::Catchup& c, bool rollback) {
  // The store is asked first, because a commit that failed may have left the transaction in a
  // state that can no longer be rolled back.
  if (rollback && c.store && c.store->is_tx_rollbackable(c.tx)) c.store->rollback_tx(c.tx, conn);
  conn.set_mv_tx_for_db(Connection::kMainDb, std::nullopt);
  end_own_read(conn, pager, c.own_read);
  // Needed even after end_own_read, which leaves the state alone when the read transaction was not
  // its own; the connection would otherwise still count as writing.
  conn.set_tx_state(TransactionState::none());
}

// Rowids sqlite_sequence recorded outside the mode (this engine in WAL
// mode, or another SQLite writer) are never handed out again by the
// implicit sequences: each backing table is raised to its table's
// sqlite_sequence value, through the store so that the change is logged
// like any other.
IOStep<Unit> sync_autoincrement(const std::shared_ptr<Connection>& conn, storage::Pager& pager, Progress& p) {
  // The setup runs once. When the catch-up object exists, a repeated call skips to the part that
  // was waiting.
  if (!p.catchup) {
    std::shared_ptr<schema::Schema> catalog = conn->schema();
    if (!catalog) return io::io_done();
    auto it = catalog->tables.find("sqlite_sequence");
    // Without a sqlite_sequence B-tree there are no recorded values to catch up with.
    if (it == catalog->tables.end() || !it->second.btree()) return io::io_done();
    auto iface = conn->mv_store_for_db(Connection::kMainDb);
    if (!iface || !iface->versions()) return io::io_done();
    if (!conn->get_tx_state().is_none() || conn->get_mv_tx_for_db(Connection::kMainDb)) {
      return Err(TolveError::internal("AUTOINCREMENT catch-up inside a transaction"));
    }
    auto c = std::make_unique<Progress::Catchup>();
    c->store = iface;
    c->catalog = std::move(catalog);
    c->own_read = QTRY(begin_own_read(*conn, pager));
    auto tx = iface->begin_exclusive_tx(pager, std::nullopt, std::nullopt);
    if (!tx) {
      // The catch-up object is not stored in `p` yet, so the read transaction it began has to be
      // ended here.
      end_own_read(*conn, pager, c->own_read);
      return Err(std::move(tx).error());
    }
    c->tx = *tx;
    // The mode byte the interpreter records for a write transaction (its
    // Write mode, 2); the open sits below the interpreter and cannot name it.
    constexpr uint8_t kWriteMode = 2;
    conn->set_mv_tx_for_db(Connection::kMainDb, Connection::MvTx{c->tx, kWriteMode});
    conn->set_tx_state(TransactionState::write(false));
    c->statements = std::make_unique<ConnectionStatements>(conn);
    // The context takes the members of the heap object. Moving the unique_ptr into `p` below does
    // not move that object, so those references stay valid.
    auto* raw = c.get();
    c->context.emplace(schema::CatalogContext{
        *raw->statements, raw->catalog, raw->catalog_lock,
        [iface](std::string_view name, int64_t w) { iface->set_sequence_watermark(name, w); }});
    p.catchup = std::move(c);
  }
  Progress::Catchup& c = *p.catchup;
  // Once the tables are raised, waits during the commit must not run the synchronisation again in
  // the same transaction.
  if (!c.synced) {
    auto r = schema::sync_autoincrement_backing_tables_from_sqlite_sequence_nonblock(*c.context, c.state);
    if (!r) {
      c.state = {};
      end_catchup(*conn, pager, c, true);
      p.catchup.reset();
      return Err(std::move(r).error());
    }
    if (r->is_io()) return std::move(*r);
    c.synced = true;
  }
  if (!c.commit) {
    auto commit = begin_mv_commit(conn, Connection::kMainDb);
    if (!commit) {
      end_catchup(*conn, pager, c, true);
      p.catchup.reset();
      return Err(std::move(commit).error());
    }
    c.commit = std::move(*commit);
  }
  for (;;) {
    // A false value means that the commit has more steps to do, a true one that it is finished. An
    // error rolls the transaction back and drops the catch-up, so a repeated call would set up a
    // new one.
    auto step = c.commit->step();
    if (!step) {
      c.commit.reset();
      end_catchup(*conn, pager, c, true);
      p.catchup.reset();
      return Err(std::move(step).error());
    }
    if (step->is_io()) return IOResult<Unit>::io(std::move(step->completions().single));
    if (step->value()) break;
  }
  c.commit.reset();
  end_catchup(*conn, pager, c, false);
  p.catchup.reset();
  return io::io_done();
}

// A step is advanced only when its work is complete, so after a wait its case runs again from the
// top. Code placed before a waiting call must therefore tolerate being repeated, which is why
// transactions and statements are guarded by own_read, own_write and a null `stmt`.
IOStep<Unit> bootstrap_steps(MvStore& store, const std::shared_ptr<Connection>& conn, Progress& p) {
  using Step = Progress::Step;
  auto pager = conn->pager();
  if (!pager) return Err(TolveError::internal("bootstrap connection without a pager"));
  const auto& db = conn->database();
  // A missing database object counts as in memory, so the steps that use `db` are reached only
  // when it exists.
  const bool in_memory = !db || is_in_memory_path(db->path);
  for (;;) {
    switch (p.step) {
      case Step::Start:
        p.step = Step::CompleteCheckpoint;
        continue;
      case Step::CompleteCheckpoint:
        QTRY_IO(complete_checkpoint(store, *conn, p.checkpoint));
        // The open read the catalog with the WAL's frames in it; what the
        // checkpoint copied into the file is that same catalog.
        if (in_memory) {
          QTRY_VOID(map_root_pages(store, *conn));
          p.step = Step::OpenReader;
        } else {
          p.step = Step::CheckMetadataTable;
        }
        continue;
      case Step::CheckMetadataTable: {
        if (!p.own_read) p.own_read = QTRY(begin_own_read(*conn, *pager));
        auto value = QTRY_IO(read_persistent_tx_ts_max(conn, p.meta));
        // The table exists, so this is not a first open. Creating it is skipped, and the catalog's
        // trees can be registered at once.
        if (value) {
          QTRY_VOID(map_root_pages(store, *conn));
          p.step = Step::OpenReader;
          continue;
        }
        const uint64_t log_size = QTRY(store.storage->get_logical_log_file()->size());
        if (db->is_readonly()) return Err(TolveError::corrupt("Missing MVCC metadata table in read-only mode"));
        // Frames in the log without a metadata table cannot come from a first open. Going on would
        // reset the log and lose the commits in it.
        if (log_size > kLogHeaderSize)
          return Err(TolveError::corrupt("Missing MVCC metadata table while logical log state exists"));
        p.skip_sync = conn->sync() == storage::SyncMode::Off;
        // A torn header (1 to 55 bytes) is cut away with a fresh header
        // written in its place; an empty or header-only log gets its header
        // (re)written.
        p.pending = log_size == 0 || log_size == kLogHeaderSize ? QTRY(store.storage->update_header())
                                                                 : QTRY(store.storage->reset_to_fresh_header());
        p.pending_is_sync = false;
        p.step = Step::ResetLogicalLog;
        continue;
      }
      case Step::ResetLogicalLog: {
        if (auto w = wait(*p.pending)) return std::move(*w);
        // The first completion is the header write, the second its sync, and pending_is_sync tells
        // them apart. The header is settled before the table is created; a crash in between leaves
        // a header-only log and no table, which CheckMetadataTable accepts and starts again from.
        if (!p.pending_is_sync && !p.skip_sync) {
          p.pending = QTRY(store.storage->sync(pager->get_sync_type()));
          p.pending_is_sync = true;
          continue;
        }
        p.pending.reset();
        p.init_statement = 0;
        p.step = Step::InitMetadataTable;
        continue;
      }
      case Step::InitMetadataTable: {
        // Opens the write transaction before the first statement only. If allocating page 1 has to
        // wait, own_write is still false and the next call comes back in here.
        if (!p.own_write && p.init_statement == 0) {
          if (!p.own_read) p.own_read = QTRY(begin_own_read(*conn, *pager));
          if (!conn->get_tx_state().is_write()) {
            QTRY_IO(pager->maybe_allocate_page1());
            QTRY_VOID(pager->begin_write_tx());
            conn->set_tx_state(TransactionState::write(false));
            p.own_write = true;
          }
        }
        // Both statements have run. The commit may itself wait, in which case init_statement stays
        // at 2 and the next call asks for the commit again.
        if (p.init_statement == 2) {
          auto committed = pager->commit_tx(*conn, true);
          if (!committed) {
            (void)pager->rollback_tx(*conn);
            conn->set_tx_state(TransactionState::none());
            p.own_write = p.own_read = false;
            return Err(std::move(committed).error());
          }
          if (committed->is_io()) return std::move(committed->completions());
          conn->schema_committed();
          p.own_write = p.own_read = false;
          if (pager->wal() && pager->wal()->holds_read_lock()) pager->end_read_tx();
          conn->set_tx_state(TransactionState::none());
          // The commit above put new frames into the WAL, so the checkpoint routine has to run
          // once more from its start.
          p.checkpoint = CompleteCheckpointState{};
          p.step = Step::CompleteCheckpointAfterInit;
          continue;
        }
        if (!p.stmt) {
          // IF NOT EXISTS and OR IGNORE make it harmless to run both statements again after an
          // attempt that broke off. The recorded maximum starts at 0.
          const std::string sql =
              p.init_statement == 0
                  ? fmt::format("CREATE TABLE IF NOT EXISTS {}(k TEXT, v INTEGER NOT NULL)", kMvccMetaTable)
                  : fmt::format("INSERT OR IGNORE INTO {}(rowid, k, v) VALUES (1, '{}', 0)", kMvccMetaTable,
                                kPersistentTxTsMax);
          p.stmt = QTRY(prepare_nested_statement(conn, sql));
          if (!p.stmt) return Err(TolveError::internal("metadata statement prepared to nothing"));
        }
        auto ran = run_to_end(*p.stmt);
        // A wait is not an error and skips this block with the statement kept. A real failure
        // undoes the write transaction and goes back to statement 0, because the table created in
        // that transaction is gone as well.
        if (!ran && p.own_write) {
          p.stmt.reset();
          (void)pager->rollback_tx(*conn);
          conn->set_tx_state(TransactionState::none());
          p.own_write = p.own_read = false;
          p.init_statement = 0;
        }
        QTRY_IO(std::move(ran));
        p.stmt.reset();
        ++p.init_statement;
        continue;
      }
      case Step::CompleteCheckpointAfterInit:
        QTRY_IO(complete_checkpoint(store, *conn, p.checkpoint));
        // Mapped only now, after the commit that created the metadata table, and before any frame
        // is replayed.
        QTRY_VOID(map_root_pages(store, *conn));
        p.step = Step::OpenReader;
        continue;
      case Step::OpenReader:
        p.reader = QTRY(StreamingLogicalLogReader::create(store.storage->get_logical_log_file(),
                                                          store.storage->encryption_ctx()));
        p.step = Step::ReadHeader;
        continue;
      case Step::ReadHeader: {
        const HeaderReadResult verdict = QTRY_IO(p.reader->try_read_header_nonblock());
        // Any interrupted checkpoint has been finished by now, so the WAL can no longer make up
        // for a damaged header. A header that is merely absent is accepted and means there is
        // nothing to replay.
        if (verdict == HeaderReadResult::Invalid)
          return Err(TolveError::corrupt("Logical log header corrupt and no WAL recovery available"));
        p.header_valid = verdict == HeaderReadResult::Valid;
        if (p.header_valid) store.storage->set_header(*p.reader->header());
        p.step = Step::ReadTxTs;
        continue;
      }
      case Step::ReadTxTs: {
        if (!p.own_read) p.own_read = QTRY(begin_own_read(*conn, *pager));
        // An in-memory database has no metadata table to ask, so its recorded maximum is taken as
        // 0.
        std::optional<uint64_t> value = uint64_t{0};
        if (!in_memory) value = QTRY_IO(read_persistent_tx_ts_max(conn, p.meta));
        if (!value) {
          // A valid log header together with a missing table is a contradiction. Without a header
          // the store simply starts empty, with its clock at 1.
          if (p.header_valid) return Err(TolveError::corrupt("Missing MVCC metadata table"));
          store.durable_txid_max.store(0);
          store.clock.reset(1);
          p.step = Step::RecoverDone;
          continue;
        }
        p.tx_ts_max = *value;
        store.durable_txid_max.store(*value);
        // The clock starts one past the recorded maximum, so that new timestamps come after the
        // durable ones: a value of 41 sets it to 42.
        store.clock.reset(*value + 1);
        if (!p.header_valid) {
          p.step = Step::RecoverDone;
          continue;
        }
        const uint64_t size = QTRY(store.storage->get_logical_log_file()->size());
        // A log no longer than its header holds no frames, so the schema query and the replay are
        // skipped.
        p.step = size <= kLogHeaderSize ? Step::RecoverDone : Step::ReadCookie;
        continue;
      }
      case Step::ReadCookie: {
        bool have_header = false;
        {
          // The shared lock lives in its own block. It must be released before the exclusive lock
          // on the same mutex is taken further down, or this thread would wait for itself.
          std::shared_lock lock(store.global_header->lock);
          have_header = store.global_header->header.has_value();
        }
        if (have_header) {
          p.cookie = 0;
        } else {
          storage::PageRef page1 = QTRY_IO(pager->read_header_page());
          const auto bytes = page1->read_bytes();
          // Checked before cookie_of and the copy below read from fixed positions in the page.
          if (bytes.size() < storage::kDatabaseHeaderSize)
            return Err(TolveError::corrupt("page 1 is shorter than the database header"));
          p.cookie = cookie_of(bytes);
          pager->set_cached_schema_cookie(p.cookie);
          // The committed header starts as page 1: the replay lays only
          // the logged commits' own fields over it.
          mvcc::HeaderBytes h{};
          std::copy_n(bytes.begin(), h.size(), h.begin());
          std::unique_lock lock(store.global_header->lock);
          store.global_header->header = h;
        }
        p.step = Step::QuerySchema;
        continue;
      }
      case Step::QuerySchema: {
        if (!p.stmt) {
          p.stmt = QTRY(prepare_nested_statement(conn, "SELECT rowid, type, name, tbl_name, rootpage, sql FROM sqlite_schema"));
          if (!p.stmt) return Err(TolveError::internal("schema query prepared to nothing"));
          // Rows left from an earlier attempt are dropped when the query starts over. After a mere
          // wait the statement still exists, and the rows read so far are kept.
          p.schema_rows.clear();
        }
        for (bool done = false; !done;) {
          auto s = QTRY(p.stmt->step());
          switch (s.kind) {
            case schema::InternalStep::Kind::Row: {
              auto row = p.stmt->row();
              // The sixth column must exist for the subspan below, and the rowid becomes the key
              // of the map.
              if (row.size() < 6 || !row[0].is_integer()) return Err(expected_integer());
              auto rec = QTRY(record::serialize(row.subspan(1, 5)));
              p.schema_rows[row[0].as_integer()] = std::move(rec);
              break;
            }
            case schema::InternalStep::Kind::Done: done = true; break;
            case schema::InternalStep::Kind::Io: return IOResult<Unit>::io(std::move(s.completion));
            case schema::InternalStep::Kind::Interrupt: return Err(TolveError(TolveError::Kind::Interrupt));
            case schema::InternalStep::Kind::Busy: return Err(TolveError::busy());
          }
        }
        p.stmt.reset();
        p.ctx = std::make_unique<RecoverCtx>();
        if (auto s = conn->schema()) p.ctx->carried_vtabs = capture_carried_vtabs(*s);
        // The reader and the schema rows move into the context, which owns them during the replay.
        // Nothing from here to the step change can wait, so this block is not entered twice with
        // the members already emptied.
        p.ctx->reader = std::move(p.reader);
        p.ctx->schema_rows = std::move(p.schema_rows);
        p.ctx->current = conn->schema();
        p.ctx->boundary = p.tx_ts_max;
        p.ctx->max_commit_ts = p.tx_ts_max;
        p.ctx->schema_cookie = p.cookie;
        p.step = Step::Replay;
        continue;
      }
      case Step::Replay: {
        for (;;) {
          // The reader lives in the context and keeps its place in the log, so a wait resumes at
          // the frame that was being read. Frames are applied in log order, and finish_replay runs
          // only after the last one.
          auto frame = QTRY_IO(p.ctx->reader->next_frame());
          if (!frame) break;
          QTRY_VOID(recover_process_frame(store, *conn, *p.ctx, std::move(*frame)));
        }
        QTRY_VOID(finish_replay(store, *conn, *p.ctx));
        p.ctx.reset();
        p.step = Step::RecoverDone;
        continue;
      }
      case Step::RecoverDone:
        p.reader.reset();
        end_own_read(*conn, *pager, p.own_read);
        // The exchange removes the bootstrap mark and tests it in one step. From here on the
        // connection counts as an ordinary one.
        if (!conn->is_mvcc_bootstrap_connection.exchange(false))
          return Err(TolveError::internal("bootstrap on a connection not marked for it"));
        p.step = Step::Finish;
        continue;
      case Step::Finish: {
        bool have_header = false;
        {
          std::shared_lock lock(store.global_header->lock);
          have_header = store.global_header->header.has_value();
        }
        // The replay path has already filled the global header. This covers the paths that skipped
        // it, provided the pager has a page 1 to copy from.
        if (!have_header && pager->is_initialized()) {
          storage::PageRef page1 = QTRY_IO(pager->read_header_page());
          const auto bytes = page1->read_bytes();
          if (bytes.size() < storage::kDatabaseHeaderSize)
            return Err(TolveError::corrupt("page 1 is shorter than the database header"));
          mvcc::HeaderBytes h{};
          std::copy_n(bytes.begin(), h.size(), h.begin());
          pager->set_cached_schema_cookie(cookie_of(h));
          std::unique_lock lock(store.global_header->lock);
          store.global_header->header = h;
        }
        // A read lock left over here would make begin_own_read decline in the next step. It is
        // kept if the connection has a transaction of its own open.
        if (pager->wal() && pager->wal()->holds_read_lock() && conn->has_no_open_transaction_state())
          pager->end_read_tx();
        p.step = Step::SyncAutoincrement;
        continue;
      }
      case Step::SyncAutoincrement:
        // Comes after the replay, so that the sequences are compared with the recovered state and
        // the raise is logged behind the existing commits.
        QTRY_IO(sync_autoincrement(conn, *pager, p));
        p.step = Step::Finished;
        return io::io_done();
      case Step::Finished: return io::io_done();
    }
  }
}

}  // namespace

IOStep<Unit> bootstrap_mv_store_nonblock(const std::shared_ptr<MvStore>& store, const std::shared_ptr<Connection>& conn,
                                        mvcc::BootstrapState& state) {
  if (!store || !conn) return Err(TolveError::internal("bootstrap without a store or a connection"));
  // The first call creates the progress and later calls find it, so the caller must pass the same
  // state until the work is done. The cast refuses a state that holds some other kind of progress.
  if (!state.progress) state.progress = std::make_unique<Progress>();
  auto* p = dynamic_cast<Progress*>(state.progress.get());
  if (!p) return Err(TolveError::internal("bootstrap state of another store"));
  return bootstrap_steps(*store, conn, *p);
}

Result<std::shared_ptr<mvcc::MvStore>> open_bootstrapping_mv_store(const mvcc::MvStoreOpenArgs& args) {
  // Passes the bootstrap and the checkpoint factory down as functions, so the store's opening code
  // can call them without depending on this layer.
  return mvcc::database::open_mv_store_interface(args, &bootstrap_mv_store_nonblock, &new_mv_checkpoint);
}

}  // namespace quarn_core
