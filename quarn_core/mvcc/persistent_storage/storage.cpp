#include "quarn_core/mvcc/persistent_storage/storage.h"

#include <limits>
#include <mutex>

#include "quarn_core/mvcc/persistent_storage/log_operation.h"

namespace quarn_core::mvcc::persistent_storage {

namespace {

Result<void> count_op(LogRecord& record) {
  if (record.op_count == std::numeric_limits<uint32_t>::max())
    return Err(TolveError::internal("logical log op_count exceeds u32"));
  ++record.op_count;
  return {};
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
    QTRY_VOID(append_index_row_op(record.buf, is_delete, table_id, version.btree_resident, payload, extension));
  } else {
    const int64_t rowid = std::get<0>(id.row_id);
    if (is_delete)
      QTRY_VOID(append_delete_table_row_op(record.buf, table_id, version.btree_resident, rowid, extension));
    else
      QTRY_VOID(append_upsert_table_row_op(record.buf, table_id, version.btree_resident, rowid, payload, extension));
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
  return c;
}

Result<io::Completion> Storage::reset_to_fresh_header() {
  std::lock_guard lock(mu_);
  auto c = log_.reset_to_fresh_header();
  // The log is at 0 once its new header is held, even when an I/O could
  // not be started.
  offset_.store(log_.offset(), std::memory_order_release);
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
  {
    std::lock_guard lock(mu_);
    QTRY_VOID(log_.confirm_pending_write(bytes));
  }
  offset_.fetch_add(bytes, std::memory_order_acq_rel);
  return {};
}

Result<std::optional<io::Completion>> Storage::discard_pending_log_write() {
  std::lock_guard lock(mu_);
  return log_.discard_pending_write();
}

void Storage::restore_logical_log_state_after_recovery(uint64_t offset, uint32_t running_crc) {
  std::lock_guard lock(mu_);
  log_.restore(offset, running_crc);
  offset_.store(offset, std::memory_order_release);
}

void Storage::set_header(const LogHeader& header) {
  std::lock_guard lock(mu_);
  log_.set_header(header);
}

std::shared_ptr<const storage::EncryptionContext> Storage::encryption_ctx() const {
  std::lock_guard lock(mu_);
  return log_.encryption();
}

}  // namespace quarn_core::mvcc::persistent_storage
