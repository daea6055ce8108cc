#include "quarn_core/mvcc/persistent_storage/storage.h"

#include <limits>
#include <mutex>

#include "quarn_core/io/sync_io.h"
#include "quarn_core/log.h"

#include "quarn_core/mvcc/persistent_storage/log_operation.h"

namespace quarn_core::mvcc::persistent_storage {

namespace {

Result<void> count_op(LogRecord& record) {
  if (record.op_count == std::numeric_limits<uint32_t>::max())
    return Err(TolveError::internal("logical log op_count exceeds u32"));
  ++record.op_count;
  return {};
}

// The file made durable, on the caller's thread: at once where the back end
// syncs within the call, else its completion waited for through the log's
// back end.
Result<void> sync_file(const io::FileRef& file, io::FileSyncType type, io::IO& io) {
  if (auto now = io::sync_now(*file, type)) return *now;
  io::Completion c = QTRY(file->sync(io::Completion::new_sync([](io::WriteOutcome) {}), type));
  return io.wait_for_completion(std::move(c));
}

}  // namespace

Storage::Storage(io::FileRef file, std::shared_ptr<io::IO> io, std::shared_ptr<const storage::EncryptionContext> enc)
    : log_(std::move(file), std::move(io), std::move(enc)) {}

Result<void> Storage::serialize_row_version(LogRecord& record, const database::RowID& id,
                                            const database::RowVersion& version, bool ended,
                                            std::span<const uint8_t> extension) {
  const int64_t table_id = id.table_id.value;
  const bool is_delete = ended;
  const auto payload = QTRY(version.row.payload());
  if (id.row_id.index() == 1) {
    QTRY_VOID(append_index_row_op(record.buf, is_delete, table_id, version.btree_resident(), payload, extension));
  } else {
    const int64_t rowid = std::get<0>(id.row_id);
    if (is_delete)
      QTRY_VOID(append_delete_table_row_op(record.buf, table_id, version.btree_resident(), rowid, extension));
    else
      QTRY_VOID(append_upsert_table_row_op(record.buf, table_id, version.btree_resident(), rowid, payload, extension));
  }
  return count_op(record);
}

Result<void> Storage::serialize_database_header(LogRecord& record, std::span<const uint8_t, 100> header) {
  if (record.has_header) return Err(TolveError::internal("a log record holds one header operation"));
  append_update_header_op(record.buf, header);
  record.has_header = true;
  return count_op(record);
}

Result<std::pair<io::Completion, uint64_t>> Storage::log_tx(LogRecord record) {
  std::lock_guard lock(mu_);
  return log_.frame_and_pwrite_tx(std::move(record));
}

Result<database::DurableStorage::LoggedTx> Storage::log_tx_settled(LogRecord record) {
  std::lock_guard lock(mu_);
  auto [c, n] = QTRY(log_.frame_and_pwrite_tx(std::move(record)));
  // An empty completion: the bytes are in the file already.
  if (!c.is_empty()) return LoggedTx{std::move(c), n, false};
  QTRY_VOID(settle_finished_write());
  return LoggedTx{std::move(c), n, true};
}

Result<void> Storage::settle_finished_write() {
  QTRY_VOID(log_.check_finished_write());
  log_.recycle_finished_write();
  return {};
}

Result<std::optional<io::Completion>> Storage::on_log_write_complete() {
  std::lock_guard lock(mu_);
  QTRY_VOID(settle_finished_write());
  return std::nullopt;
}

Result<std::optional<io::Completion>> Storage::upgrade_header_for_log_tx(const LogRecord& record) {
  // Almost no record needs the newer format: that answer is the record's
  // alone, and takes no lock every commit would wait on.
  if (!record.needs_version_3()) return std::nullopt;
  std::lock_guard lock(mu_);
  return log_.upgrade_header_for_log_tx(record);
}

Result<io::Completion> Storage::sync(io::FileSyncType sync_type) {
  std::lock_guard lock(mu_);
  return log_.sync(sync_type);
}

Result<io::Completion> Storage::update_header() {
  std::lock_guard lock(mu_);
  return log_.update_header();
}

Result<io::Completion> Storage::truncate(uint64_t checkpointed_ts) {
  std::lock_guard lock(mu_);
  auto c = QTRY(log_.truncate(checkpointed_ts));
  offset_.store(log_.offset(), std::memory_order_release);
  // Emptied only when every commit in it is in the database file (a
  // commit still waiting for its sync keeps the checkpoint's bound below
  // its own timestamp, which the log holds).
  if (log_.offset() == 0) settle_all();
  return c;
}

Result<io::Completion> Storage::reset_to_fresh_header() {
  std::lock_guard lock(mu_);
  auto c = log_.reset_to_fresh_header();
  // The log is at 0 once its new header is held, even when an I/O could
  // not be started.
  offset_.store(log_.offset(), std::memory_order_release);
  settle_all();
  return c;
}

io::FileRef Storage::get_logical_log_file() const {
  std::lock_guard lock(mu_);
  return log_.file();
}

bool Storage::should_checkpoint() const {
  const int64_t threshold = threshold_.load(std::memory_order_acquire);
  if (threshold < 0) return false;
  return offset_.load(std::memory_order_acquire) >= static_cast<uint64_t>(threshold);
}

Result<void> Storage::advance_logical_log_offset_after_success(uint64_t bytes) {
  // The road of a caller that waits for no group: numbered and settled
  // like an unsynced commit, so that no later cut goes back over it.
  QTRY(confirm_append(bytes, false));
  return {};
}

Result<std::optional<io::Completion>> Storage::discard_pending_log_write() {
  std::lock_guard lock(mu_);
  return log_.discard_pending_write();
}

void Storage::settle_all() {
  settled_ = appended_;
  settled_at_ = LogPoint{log_.offset(), log_.running_crc()};
}

Result<uint64_t> Storage::confirm_append(uint64_t bytes, bool synced) {
  uint64_t seq = 0;
  {
    std::lock_guard lock(mu_);
    // A sync that failed meanwhile cut the log back over this frame.
    if (!log_.has_pending_write() && !lost_.empty()) return Err(lost_.back().error);
    QTRY_VOID(log_.confirm_pending_write(bytes));
    seq = ++appended_;
    if (!synced && settled_ == seq - 1) {
      // Nothing unsynced waits before it: it stands as it is.
      settled_ = seq;
      settled_at_ = LogPoint{log_.offset(), log_.running_crc()};
      seq = 0;
    }
  }
  offset_.fetch_add(bytes, std::memory_order_acq_rel);
  return seq;
}

const TolveError* Storage::lost_error(uint64_t seq) const {
  for (const Lost& l : lost_)
    if (seq >= l.first && seq <= l.last) return &l.error;
  return nullptr;
}

void Storage::lose_unsettled(const TolveError& error) {
  // A frame written and not yet confirmed goes with the rest: its number
  // is taken here, and its confirmation finds its write gone.
  const bool pending = log_.has_pending_write();
  if (pending) ++appended_;
  if (appended_ > settled_) lost_.push_back(Lost{settled_ + 1, appended_, error});
  // The log stands at settled_at_ again: what follows is numbered on from
  // here, and nothing unsynced waits before it.
  settled_ = appended_;
  if (log_.offset() == settled_at_.offset && !pending) return;
  auto c = log_.rewind(settled_at_.offset, settled_at_.running_crc);
  offset_.store(log_.offset(), std::memory_order_release);
  if (!c) QERROR("cutting the logical log back after a failed sync: {}", c.error().to_string());
}

Result<void> Storage::make_durable(uint64_t seq, io::FileSyncType sync_type) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (const TolveError* e = lost_error(seq)) return Err(*e);
    if (seq <= settled_) return {};
    if (syncing_) {
      synced_.wait(lock);
      continue;
    }
    // This caller syncs for every append confirmed by now.
    syncing_ = true;
    const uint64_t target = appended_;
    const LogPoint at{log_.offset(), log_.running_crc()};
    const io::FileRef file = log_.file();
    const std::shared_ptr<io::IO> io = log_.io();
    lock.unlock();
    Result<void> r = sync_file(file, sync_type, *io);
    lock.lock();
    syncing_ = false;
    if (r) {
      if (target > settled_) {
        settled_ = target;
        settled_at_ = at;
      }
    } else {
      lose_unsettled(r.error());
    }
    synced_.notify_all();
  }
}

void Storage::restore_logical_log_state_after_recovery(uint64_t offset, uint32_t running_crc) {
  std::lock_guard lock(mu_);
  log_.restore(offset, running_crc);
  offset_.store(offset, std::memory_order_release);
  settle_all();
}

void Storage::set_header(const LogHeader& header) {
  std::lock_guard lock(mu_);
  log_.set_header(header);
  settle_all();
}

std::shared_ptr<const storage::EncryptionContext> Storage::encryption_ctx() const {
  std::lock_guard lock(mu_);
  return log_.encryption();
}

}  // namespace quarn_core::mvcc::persistent_storage
