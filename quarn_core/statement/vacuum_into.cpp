/*
 * Writes a compacted copy of one database to a new file while the source is held in a transaction.
 * step() goes through run(), which carries on from state_: init() opens the transaction and
 * creates the file, the build fills it and may hand pending I/O back to the caller, then the
 * output is checkpointed and closed, and last the source's transaction is committed. An error, or
 * dropping the job early, leads to cleanup(), which tells from began_ and created_output_ what is
 * its own to undo.
 */
#include "quarn_core/statement/vacuum_into.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quarn_core/connection.h"
#include "quarn_core/database.h"
#include "quarn_core/io/block_on.h"
#include "quarn_core/io/unix_io.h"
#include "quarn_core/log.h"
#include "quarn_core/mvcc/mv_store.h"
#include "quarn_core/schema.h"
#include "quarn_core/statement/prepare.h"
#include "quarn_core/statement/vacuum_target_build.h"
#include "quarn_core/storage/database_header.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/translate/admin/pragma.h"
#include "quarn_core/vdbe/vacuum_job.h"

namespace quarn_core::statement {

namespace {

using K = TolveError::Kind;

// Any stat failure reads as absent, even a link whose target is missing. This is only an early
// check; the O_EXCL open in init() decides.
bool path_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

class VacuumIntoJob final : public vdbe::VacuumJob {
 public:
  VacuumIntoJob(std::shared_ptr<Connection> conn, size_t db, std::string_view schema_name, std::string_view path)
      : conn_(std::move(conn)), db_(db), schema_name_(schema_name), path_(path) {}

  ~VacuumIntoJob() override {
    if (state_ != State::Finished) cleanup();
  }

  Result<schema::InternalStep> step() override {
    auto r = run();
    if (!r) cleanup();
    return r;
  }

 private:
  enum class State : uint8_t { Init, Build, FinalizeOutput, ReleaseSource, Finished };

  Result<schema::InternalStep> run() {
    if (state_ == State::Init) {
      QTRY_VOID(init());
      state_ = State::Build;
    }
    if (state_ == State::Build) {
      const schema::InternalStep s = QTRY(build_->step());
      if (s.kind != schema::InternalStep::Kind::Done) return s;
      build_.reset();
      state_ = State::FinalizeOutput;
    }
    if (state_ == State::FinalizeOutput) {
      // Full sync, then a truncating checkpoint: the content ends up in the output file itself,
      // which can then be used without its log.
      out_conn_->sync_mode.store(static_cast<uint8_t>(storage::SyncMode::Full));
      const auto rows = QTRY(pragma_query(out_conn_, "wal_checkpoint(TRUNCATE)"));
      // The first column of the checkpoint's row is its busy flag: 0 means it was not blocked, 1
      // that it was. A missing row counts as failure too.
      if (rows.empty() || rows[0].empty() || rows[0][0].try_integer() != 0) {
        return Err(TolveError::internal("VACUUM INTO could not checkpoint its output"));
      }
      QTRY_VOID(out_conn_->close());
      out_conn_.reset();
      out_db_.reset();
      state_ = State::ReleaseSource;
    }
    // Ends the transaction the copy was made under. Should COMMIT fail, state_ is not yet Finished
    // and created_output_ is still set, so cleanup() removes the completed copy as well.
    QTRY_VOID(execute(conn_, "COMMIT"));
    began_ = false;
    state_ = State::Finished;
    return schema::InternalStep{.kind = schema::InternalStep::Kind::Done, .completion = {}};
  }

  // The file is created late, after the source's settings were read, so a source refused for its
  // page size or auto-vacuum mode leaves no file behind.
  Result<void> init() {
    if (!conn_->auto_commit.load(std::memory_order_acquire)) {
      return Err(TolveError(K::TxError, "cannot VACUUM INTO from within a transaction"));
    }
    if (conn_->n_active_statements.load(std::memory_order_acquire) > 1) {
      return Err(TolveError(K::TxError, "cannot VACUUM - SQL statements in progress"));
    }
    // A log beside the path would be replayed into the new file.
    for (const std::string& p : {path_, path_ + "-wal", path_ + "-log"}) {
      if (path_exists(p)) return Err(TolveError::parse(fmt::format("output file already exists: {}", p)));
    }
    const std::shared_ptr<Database> source_db = conn_->get_source_database(db_);
    if (!source_db) return Err(TolveError::internal(fmt::format("no database at index {}", db_)));

    QTRY_VOID(execute(conn_, "BEGIN"));
    // Only now may cleanup() roll back: with a user's transaction open, init() has returned above
    // with began_ false, and that transaction survives.
    began_ = true;
    const std::string quoted_schema = schema::quote_table_name(schema_name_);
    // Reading the schema version starts the snapshot the copy is made from.
    const auto cookie_rows = QTRY(pragma_query(conn_, quoted_schema + ".schema_version"));
    const auto page_size_rows = QTRY(pragma_query(conn_, quoted_schema + ".page_size"));
    std::optional<int64_t> page_size;
    if (!page_size_rows.empty() && !page_size_rows[0].empty()) page_size = page_size_rows[0][0].try_integer();
    // Kept within 32 bits for the cast further down: 4096 passes, -1 and 4294967296 are refused.
    if (!page_size || *page_size < 0 || *page_size > 4294967295LL) {
      return Err(TolveError::internal("failed to read page_size from source"));
    }
    (void)cookie_rows;

    auto source_pager = QTRY(conn_->get_pager_from_database_index(db_));
    const storage::AutoVacuumMode av = source_pager->get_auto_vacuum_mode();
    if (av == storage::AutoVacuumMode::Incremental) {
      return Err(TolveError::internal("Incremental auto-vacuum is not supported"));
    }
    // In the multi-version mode page 1 holds the header as of the last
    // checkpoint; the committed one (or this read's own copy) is the store's.
    const auto store = conn_->mv_store_for_db(db_);
    // Both are declared out here because h is built over one of them and read until near the end
    // of init().
    mvcc::HeaderBytes store_header{};
    storage::PageRef page1;
    if (store) {
      const auto tx = conn_->get_mv_tx_id_for_db(db_);
      std::optional<mvcc::HeaderBytes> copy = tx ? store->transaction_header(*tx) : store->global_header();
      if (!copy) {
        if (tx) return Err(TolveError(K::NoSuchTransactionID, std::to_string(*tx)));
        return Err(TolveError::internal("global_header not initialized"));
      }
      store_header = *copy;
    } else {
      page1 = QTRY(io::block_on(*source_pager->io(), [&] { return source_pager->read_header_page(); }));
    }
    const storage::DatabaseHeader h =
        store ? storage::DatabaseHeader(std::span<uint8_t>(store_header)) : storage::HeaderRef(page1).borrow();
    // Cached only when h came from the pager's own page 1; a header from the store may be newer
    // than that page.
    if (!store) source_pager->set_cached_schema_cookie(h.schema_cookie());

    VacuumTargetBuildConfig config;
    config.schema_name = quoted_schema;
    config.custom_types = capture_custom_types(*conn_, db_);
    config.source_conn = conn_;
    config.source_db = db_;
    take_header_fields(config, h);
    config.auto_vacuum_mode = static_cast<uint8_t>(av);
    config.enable_mvcc = store != nullptr;

    // Made here, and only here: a file that appeared since the check above
    // is never opened, let alone overwritten.
    const int fd = ::open(path_.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) return Err(TolveError::parse(fmt::format("output file already exists: {}", path_)));
    ::close(fd);
    // Set only once the open succeeded, because cleanup() deletes path_ on the strength of it; set
    // earlier, it could cost someone else's file.
    created_output_ = true;

    QDEBUG("Using IO backend 'syscall'");
    // A backend of its own, not source_db->io, so the output is a file on disk whatever the source
    // runs on.
    auto io = std::make_shared<io::UnixIO>();
    out_db_ = QTRY(Database::open_file_with_flags(io, path_, OpenFlags::Create(), source_db->opts, std::nullopt));
    out_conn_ = QTRY(out_db_->connect());
    // A page size asked for since the source was made is the copy's; the
    // source keeps its own.
    const std::optional<uint32_t> requested = translate::requested_page_size(*conn_, db_);
    // A source at 4096 with 8192 asked for gives a copy at 8192; without a request it gets 4096.
    // This has to precede the build, which fills pages of that size.
    QTRY_VOID(out_conn_->reset_page_size(requested ? *requested : static_cast<uint32_t>(*page_size)));
    auto out_pager = QTRY(out_conn_->get_pager_from_database_index(Connection::kMainDb));
    // An encrypted source gives an output encrypted the same way, never a
    // readable copy.
    if (source_pager->io_context().kind() == storage::IOContext::Kind::Encryption) {
      out_pager->set_encryption_enabled(true);
      out_pager->set_io_context(source_pager->io_context());
    }
    out_pager->set_reserved_space(h.reserved_space());
    mirror_symbols(*conn_, *out_conn_);
    build_ = std::make_unique<VacuumTargetBuild>(std::move(config), out_conn_);
    return {};
  }

  // Puts everything back after a failure: the output's transaction rolled
  // back and the output (with its log) removed, the source's read
  // transaction ended. Failures here are logged: the first error is the one
  // reported.
  void cleanup() {
    // The build works on out_conn_, so it is ended before that closes. The files are removed after
    // the close, which may still touch them.
    if (build_) {
      if (auto r = build_->cleanup_after_error(); !r) {
        QERROR("VACUUM INTO cleanup failed after error: {}", r.error().to_string());
      }
      build_.reset();
    }
    if (out_conn_) (void)out_conn_->close();
    out_conn_.reset();
    out_db_.reset();
    if (created_output_) {
      for (const std::string& p : {path_, path_ + "-wal", path_ + "-shm", path_ + "-log"}) ::unlink(p.c_str());
      created_output_ = false;
    }
    if (began_) {
      if (auto pager = conn_->get_pager_from_database_index(Connection::kMainDb); pager && *pager) {
        conn_->rollback_manual_txn_cleanup(**pager);
      }
      began_ = false;
    }
    state_ = State::Finished;
  }

  std::shared_ptr<Connection> conn_;
  size_t db_;
  std::string schema_name_;
  std::string path_;
  State state_ = State::Init;
  bool began_ = false;
  bool created_output_ = false;
  std::shared_ptr<Database> out_db_;
  std::shared_ptr<Connection> out_conn_;
  std::unique_ptr<VacuumTargetBuild> build_;
};

}  // namespace

// Both views need to live only for this call: the job keeps copies, since it runs on over later
// steps.
std::unique_ptr<vdbe::VacuumJob> make_vacuum_into_job(const std::shared_ptr<Connection>& conn, size_t db,
                                                      std::string_view schema_name, std::string_view dest_path) {
  return std::make_unique<VacuumIntoJob>(conn, db, schema_name, dest_path);
}

}  // namespace quarn_core::statement
