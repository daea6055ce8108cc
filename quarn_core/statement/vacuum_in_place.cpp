/*
 * Runs VACUUM as a state machine: each step() goes through run(), which carries on from phase_.
 * Only the build of the image hands pending I/O back to the caller; the other phases block until
 * theirs is done, so one call can pass through several. Flags record what has been taken, and
 * cleanup() undoes by them after an error, or from the destructor when the job is dropped
 * half-way. Once copy_image() has published the image, its catalog has to be installed even if the
 * checkpoint then fails.
 */
#include "quarn_core/statement/vacuum_in_place.h"

#include <fmt/format.h>

#include <filesystem>

#include "quarn_core/connection.h"
#include "quarn_core/database.h"
#include "quarn_core/io/block_on.h"
#include "quarn_core/io/temp_file.h"
#include "quarn_core/io/write_batch.h"
#include "quarn_core/log.h"
#include "quarn_core/mvcc/database/store.h"
#include "quarn_core/mvcc/mv_store.h"
#include "quarn_core/schema.h"
#include "quarn_core/statement/vacuum_target_build.h"
#include "quarn_core/storage/database_header.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/storage/wal.h"

namespace quarn_core::statement {

namespace {

using K = TolveError::Kind;

// Pages copied from the compacted image into the database's log per write.
constexpr uint32_t kCopyBatchPages = 64;

// A completion can be over without having succeeded, so both are asked; one that failed without an
// error of its own is reported under `what`.
Result<void> wait(io::IO& io, const io::Completion& c, const char* what) {
  QTRY_VOID(io.wait_for_completion(c));
  if (!c.succeeded()) {
    if (auto e = c.get_error()) return Err(TolveError::completion(*e));
    return Err(TolveError::internal(fmt::format("VACUUM: {} failed", what)));
  }
  return {};
}

// Matches by prefix, so "file::memory:?cache=shared" counts like ":memory:"; an empty path counts
// too.
bool is_memory_path(std::string_view p) {
  return p.empty() || p.starts_with(":memory:") || p.starts_with("file::memory:");
}

// The compacted image is built in a private database, then its pages are
// appended to the database's log as one transaction under the log's VACUUM
// lock (which keeps every other connection out), and a truncating
// checkpoint makes the file itself take the compacted size.
class VacuumInPlaceJob final : public vdbe::VacuumJob {
 public:
  VacuumInPlaceJob(std::shared_ptr<Connection> conn, size_t db) : conn_(std::move(conn)), db_(db) {}

  // A job dropped between two steps still holds its locks, and so does one an exception left:
  // step() cleans up only after a returned error.
  ~VacuumInPlaceJob() override {
    if (phase_ != Phase::Done) cleanup();
  }

  Result<schema::InternalStep> step() override {
    auto r = run();
    if (!r) {
      // A failure after the image was published leaves it published.
      cleanup();
    }
    return r;
  }

 private:
  enum class Phase : uint8_t { Start, Build, Copy, Checkpoint, Done };

  // A phase advances only after its work succeeded, then falls through to the next. While the
  // build is not Done, phase_ stays at Build, and the next step() resumes there without repeating
  // start().
  Result<schema::InternalStep> run() {
    pager_ = QTRY(conn_->get_pager_from_database_index(db_));
    if (phase_ == Phase::Start) {
      QTRY_VOID(start());
      phase_ = Phase::Build;
    }
    if (phase_ == Phase::Build) {
      const schema::InternalStep s = QTRY(build_->step());
      if (s.kind != schema::InternalStep::Kind::Done) return s;
      build_.reset();
      phase_ = Phase::Copy;
    }
    if (phase_ == Phase::Copy) {
      QTRY_VOID(copy_image());
      phase_ = Phase::Checkpoint;
    }
    if (phase_ == Phase::Checkpoint) QTRY_VOID(checkpoint());
    phase_ = Phase::Done;
    return schema::InternalStep{.kind = schema::InternalStep::Kind::Done, .completion = {}};
  }

  // In the multi-version mode the rebuilt file must hold every committed
  // row and the store none: VACUUM waits for the store's transactions and
  // for a checkpoint that emptied the log (new root pages would leave the
  // store's versions naming the wrong B-trees).
  Result<void> check_version_store() {
    const std::shared_ptr<mvcc::MvStore> iface = conn_->mv_store_for_db(db_);
    const auto store = iface ? iface->versions() : nullptr;
    if (!store) return {};
    // Open transactions give Busy, which a caller can wait out; a log that is not empty needs a
    // checkpoint, hence the error.
    if (store->txs.len() != 0) return Err(TolveError::busy());
    if (QTRY(store->storage->get_logical_log_file()->size()) != 0) {
      return Err(TolveError(K::TxError,
                            "cannot VACUUM an MVCC database with uncheckpointed changes; run PRAGMA "
                            "wal_checkpoint(TRUNCATE) first"));
    }
    return {};
  }

  // Refusals come before anything is taken. The locks follow, then the temporary database gets the
  // source's page settings, and last the build is set up, not yet run.
  Result<void> start() {
    if (!conn_->auto_commit.load(std::memory_order_acquire)) {
      return Err(TolveError(K::TxError, "cannot VACUUM from within a transaction"));
    }
    // The VACUUM statement counts as one itself, so 1 passes and 2 is refused: another statement's
    // cursors would stand on pages that move.
    if (conn_->n_active_statements.load(std::memory_order_acquire) > 1) {
      return Err(TolveError(K::TxError, "cannot VACUUM - SQL statements in progress"));
    }
    const std::shared_ptr<Database> db = conn_->get_source_database(db_);
    if (!db) return Err(TolveError::internal(fmt::format("no database at index {}", db_)));
    if (db->is_readonly()) return Err(TolveError(K::ReadOnly));
    if (is_memory_path(db->path)) return Err(TolveError::internal("cannot VACUUM an in-memory database"));
    const storage::AutoVacuumMode av = pager_->get_auto_vacuum_mode();
    if (av == storage::AutoVacuumMode::Incremental) {
      return Err(TolveError::internal("Incremental auto-vacuum is not supported"));
    }
    wal_ = pager_->wal();
    if (!wal_) return Err(TolveError::internal("VACUUM requires a WAL-mode database"));
    QTRY_VOID(check_version_store());
    QTRY_VOID(wal_->try_begin_vacuum_checkpoint_lock());
    // Set at once: if the next call fails, cleanup() has this lock to give back and, began_ being
    // false, leaves the connection's transaction state alone.
    checkpoint_lock_ = true;

    // Every other connection is shut out from here to the checkpoint.
    QTRY_VOID(pager_->begin_vacuum_blocking_tx());
    // No BEGIN ran, so the connection is marked as writing by hand. The flags tell cleanup() to
    // roll back, release the lock and restore autocommit.
    conn_->auto_commit.store(false);
    conn_->set_tx_state(TransactionState::write(false));
    began_ = true;
    source_write_held_ = true;
    vacuum_lock_held_ = true;

    uint32_t page_size = pager_->page_size();
    if (!storage::PageSize::is_valid(page_size)) page_size = 4096;
    page_size_ = page_size;
    storage::PageRef page1 = QTRY(io::block_on(*pager_->io(), [&] { return pager_->read_header_page(); }));
    const storage::DatabaseHeader h = storage::HeaderRef(page1).borrow();
    pager_->set_cached_schema_cookie(h.schema_cookie());

    temp_dir_ = QTRY(io::TempDir::create());
    // /data/shop.db becomes etilqs_shop.db in the temporary directory. A path ending in a slash
    // has no file name, so it gets the fixed one, as does a name that is not UTF-8.
    std::string name = std::filesystem::path(db->path).filename().string();
    if (name.empty() || !io::is_valid_utf8(name)) name = "quarndb_vacuum_temp.db";
    const std::string temp_path = temp_dir_->path() + "/etilqs_" + name;
    temp_db_ = QTRY(Database::open_file_with_flags(db->io, temp_path, OpenFlags::Create(), db->opts, std::nullopt));
    temp_conn_ = QTRY(temp_db_->connect());
    QTRY_VOID(temp_conn_->reset_page_size(page_size));
    auto temp_pager = QTRY(temp_conn_->get_pager_from_database_index(Connection::kMainDb));
    // The image is encrypted as the database is, never written in clear.
    if (pager_->io_context().kind() == storage::IOContext::Kind::Encryption) {
      temp_pager->set_encryption_enabled(true);
      temp_pager->set_io_context(pager_->io_context());
    }
    // Reserved bytes reduce what a page can hold, so they must match before the build fills any
    // page: copy_image() takes the pages over as they are.
    temp_pager->set_reserved_space(h.reserved_space());
    mirror_symbols(*conn_, *temp_conn_);

    VacuumTargetBuildConfig config;
    config.schema_name = schema::quote_table_name("main");
    config.custom_types = capture_custom_types(*conn_, db_);
    config.source_conn = conn_;
    config.source_db = db_;
    take_header_fields(config, h);
    config.auto_vacuum_mode = static_cast<uint8_t>(av);
    // Read before config is moved into the build; install_image() needs the number after the build
    // is gone.
    new_cookie_ = config.schema_cookie;
    build_ = std::make_unique<VacuumTargetBuild>(std::move(config), temp_conn_);
    return {};
  }

  // Appends every page of the committed image to the database's log as one
  // transaction and publishes it; the image's schema is kept for the
  // connection and the database.
  Result<void> copy_image() {
    auto temp_pager = QTRY(temp_conn_->get_pager_from_database_index(Connection::kMainDb));
    io::IO& temp_io = *temp_pager->io();
    io::IO& io = *pager_->io();
    image_schema_ = temp_conn_->schema();
    QTRY_VOID(temp_pager->begin_read_tx());
    temp_read_open_ = true;
    storage::PageRef t1 = QTRY(io::block_on(temp_io, [&] { return temp_pager->read_header_page(); }));
    const uint32_t total = storage::HeaderRef(t1).borrow().database_size();
    if (total == 0) {
      return Err(TolveError::internal("VACUUM target build must produce at least page 1 in the committed temp image"));
    }
    if (auto c = QTRY(wal_->prepare_wal_start(page_size_))) {
      QTRY_VOID(wait(io, *c, "WAL header init"));
      QTRY_VOID(wait(io, QTRY(wal_->prepare_wal_finish(pager_->get_sync_type())), "WAL header init"));
    }
    std::vector<storage::PreparedFrames> batches;
    std::vector<storage::PageRef> pages;
    // With 150 pages the batches are 1 to 64, 65 to 128 and 129 to 150, with end at 65, 129 and
    // 151. An exact multiple works too: 128 pages stop at end 129, and 129 > 128 marks the last
    // batch.
    for (uint32_t start = 1; start <= total; start += kCopyBatchPages) {
      const uint32_t end = std::min<uint64_t>(uint64_t{start} + kCopyBatchPages, uint64_t{total} + 1);
      pages.clear();
      for (uint32_t n = start; n < end; ++n) {
        auto [page, c] = QTRY(io::block_on(temp_io, [&] { return temp_pager->read_page(n); }));
        if (c) QTRY_VOID(wait(temp_io, *c, "temp batch read"));
        pages.push_back(std::move(page));
      }
      const bool last = end > total;
      // Only the last batch carries the page count, which marks the commit, so an unfinished copy
      // is not taken for a transaction. Each batch builds on the one before, so their sequence
      // matters.
      storage::PreparedFrames frames =
          QTRY(wal_->prepare_frames(pages, page_size_, last ? std::optional<uint32_t>(total) : std::nullopt,
                                    batches.empty() ? nullptr : &batches.back()));
      io::WriteBatch wb(QTRY(wal_->wal_file()));
      if (!frames.bufs.empty()) wb.add_run(frames.offset, frames.bufs);
      for (const io::Completion& c : QTRY(std::move(wb).submit())) QTRY_VOID(wait(io, c, "WAL write"));
      // The bytes are written, so the buffers go now; clear() would keep the vector's capacity.
      // The rest of the record stays for commit_prepared_frames().
      std::vector<io::BufferRef>().swap(frames.bufs);
      batches.push_back(std::move(frames));
    }
    pages.clear();
    // Puts the frames on disk before the commit below makes them visible. Other modes skip it; the
    // checkpoint afterwards asks for Full in any case.
    if (static_cast<storage::SyncMode>(conn_->sync_mode.load()) == storage::SyncMode::Full) {
      QTRY_VOID(wait(io, QTRY(wal_->sync(pager_->get_sync_type())), "WAL fsync"));
    }
    wal_->commit_prepared_frames(batches);
    QTRY_VOID(wal_->finish_append_frames_commit());
    QTRY_VOID(wal_->end_write_tx());
    // The write transaction is over: from here cleanup() must not roll back, but install the
    // image's catalog instead.
    source_write_held_ = false;
    published_ = true;
    conn_->set_tx_state(TransactionState::none());
    conn_->auto_commit.store(true);
    // The cached pages, and the cookie cached in start(), belong to the old layout.
    QTRY_VOID(pager_->clear_page_cache(false));
    pager_->forget_schema_cookie();
    drop_temp();
    return {};
  }

  // Moves the image from the log into the file, which takes its new size only here. Both flags are
  // cleared whatever the result, so cleanup() leaves the checkpoint and its lock to the handling
  // below.
  Result<void> checkpoint() {
    checkpoint_running_ = true;
    auto r = io::block_on(*pager_->io(), [&] {
      return pager_->checkpoint_inner(storage::CheckpointMode::truncate(), storage::SyncMode::Full, true, true);
    });
    checkpoint_running_ = false;
    checkpoint_lock_ = false;
    if (!r) {
      QERROR("VACUUM post-commit checkpoint failed: {}", r.error().to_string());
      pager_->cleanup_after_checkpoint_failure();
      return std::unexpected(std::move(r).error());
    }
    if (vacuum_lock_held_) {
      QTRY_VOID(wal_->release_vacuum_lock());
      vacuum_lock_held_ = false;
    }
    install_image();
    return {};
  }

  // The connection and every other connection of the database continue
  // with the image's catalog: same objects, new root pages, the new cookie.
  void install_image() {
    // The move below empties the pointer, so a second call does nothing.
    if (!image_schema_) return;
    std::shared_ptr<schema::Schema> s = std::move(image_schema_);
    if (schema::Schema* m = schema::Schema::try_make_mut(s)) m->schema_version = new_cookie_;
    (void)conn_->install_schema(db_, s);
    if (auto db = conn_->get_source_database(db_)) db->publish_schema(s);
  }

  // Called after the copy and again by cleanup(), where it may find nothing left. The directory
  // goes last, after the connection and database that use the file in it.
  void drop_temp() {
    if (temp_read_open_ && temp_conn_) {
      if (auto p = temp_conn_->get_pager_from_database_index(Connection::kMainDb); p && *p) (*p)->end_read_tx();
    }
    temp_read_open_ = false;
    if (temp_conn_) (void)temp_conn_->close();
    temp_conn_.reset();
    temp_db_.reset();
    temp_dir_.reset();
  }

  // Leaves the database either untouched (nothing published: the appended
  // frames are rolled back) or on the compacted image, with every lock
  // released and the connection back in autocommit mode.
  void cleanup() {
    if (build_) {
      if (auto r = build_->cleanup_after_error(); !r) QERROR("VACUUM cleanup failed after error: {}", r.error().to_string());
      build_.reset();
    }
    // Still set only if an exception left checkpoint() while it ran; a returned error has cleared
    // it.
    if (checkpoint_running_) {
      pager_->clear_checkpoint_state();
      if (wal_) wal_->abort_checkpoint();
      checkpoint_running_ = false;
    }
    if (checkpoint_lock_ && wal_) wal_->release_vacuum_checkpoint_lock();
    checkpoint_lock_ = false;
    drop_temp();
    if (source_write_held_ && pager_) {
      if (auto r = pager_->rollback_tx(*conn_); !r) QERROR("VACUUM cleanup failed after error: {}", r.error().to_string());
      source_write_held_ = false;
    }
    // After a failed checkpoint the log still holds the image, and the old catalog would name root
    // pages that have moved.
    if (published_) install_image();
    if (vacuum_lock_held_ && wal_) {
      if (auto r = wal_->release_vacuum_lock(); !r) QERROR("VACUUM cleanup failed after error: {}", r.error().to_string());
      vacuum_lock_held_ = false;
    }
    // False when start() refused: a transaction the user already had open must stay open, not be
    // switched back to autocommit.
    if (began_) {
      conn_->set_tx_state(TransactionState::none());
      conn_->auto_commit.store(true);
    }
    phase_ = Phase::Done;
  }

  std::shared_ptr<Connection> conn_;
  size_t db_;
  Phase phase_ = Phase::Start;
  std::shared_ptr<storage::Pager> pager_;
  std::shared_ptr<storage::Wal> wal_;
  uint32_t page_size_ = 4096;
  uint32_t new_cookie_ = 0;
  bool checkpoint_lock_ = false;
  bool checkpoint_running_ = false;
  bool source_write_held_ = false;
  bool vacuum_lock_held_ = false;
  bool published_ = false;
  bool began_ = false;
  bool temp_read_open_ = false;
  std::optional<io::TempDir> temp_dir_;
  std::shared_ptr<Database> temp_db_;
  std::shared_ptr<Connection> temp_conn_;
  std::unique_ptr<VacuumTargetBuild> build_;
  std::shared_ptr<schema::Schema> image_schema_;
};

}  // namespace

std::unique_ptr<vdbe::VacuumJob> make_vacuum_in_place_job(const std::shared_ptr<Connection>& conn, size_t db) {
  return std::make_unique<VacuumInPlaceJob>(conn, db);
}

}  // namespace quarn_core::statement
