#pragma once
// Storage: the version store's durable storage over the database's own
// logical log. It owns the LogicalLog behind a mutex, encodes
// row versions straight into a record's buffer, and publishes the log's
// confirmed size in an atomic so that the per-commit checkpoint test takes
// no lock.
//
// Lock: `mu_` guards `log_`, and is released before any operation returns
// (normally before its I/O ends). A plain mutex: every commit takes it
// for its write and for its confirmation (and at FULL for its wait, which
// lets it go across the sync), and the only readers (the file and the
// encryption context) are rare and short.
// The offset and the threshold are atomics read without it.
//
// Group commit: appends are numbered as they are confirmed (appended_).
// `settled_` is the last append nothing may cut any more: synced, or
// acknowledged unsynced with nothing unsynced before it; `settled_at_` is
// where the log stood after it. One caller of make_durable at a time syncs
// (syncing_), outside mu_, so that appends go on meanwhile; what it synced
// is every append confirmed as it began. Its failure cuts the log back to
// `settled_at_` and fails every append past it (lost_): those are exactly
// the commits not yet reported, since an unsynced commit behind a waiting
// synced one waits with it.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quarn_core/mvcc/database/durable_storage.h"
#include "quarn_core/mvcc/persistent_storage/logical_log.h"

namespace quarn_core::mvcc::persistent_storage {

inline constexpr int64_t kDefaultCheckpointThreshold = 4120000;

class Storage final : public database::DurableStorage {
 public:
  Storage(io::FileRef file, std::shared_ptr<io::IO> io, std::shared_ptr<const storage::EncryptionContext> enc);

  Result<void> serialize_row_version(LogRecord& record, const database::RowID& id,
                                     const database::RowVersion& version, bool ended,
                                     std::span<const uint8_t> extension) override;
  Result<void> serialize_database_header(LogRecord& record, std::span<const uint8_t, 100> header) override;
  Result<std::pair<io::Completion, uint64_t>> log_tx(LogRecord record) override;
  // One hold of the lock for the frame's write and, when the file took it
  // within the call, for the check that it was written whole.
  Result<LoggedTx> log_tx_settled(LogRecord record) override;
  Result<std::optional<io::Completion>> upgrade_header_for_log_tx(const LogRecord& record) override;
  Result<io::Completion> sync(io::FileSyncType sync_type) override;
  // Fails when the frame just written fell short.
  Result<std::optional<io::Completion>> on_log_write_complete() override;
  Result<io::Completion> update_header() override;
  Result<io::Completion> truncate(uint64_t checkpointed_ts) override;
  Result<io::Completion> reset_to_fresh_header() override;
  io::FileRef get_logical_log_file() const override;
  uint64_t logical_log_offset() const override { return offset_.load(std::memory_order_acquire); }
  bool should_checkpoint() const override;
  void set_checkpoint_threshold(int64_t threshold) override {
    threshold_.store(threshold, std::memory_order_release);
  }
  int64_t checkpoint_threshold() const override { return threshold_.load(std::memory_order_acquire); }
  Result<void> advance_logical_log_offset_after_success(uint64_t bytes) override;
  Result<std::optional<io::Completion>> discard_pending_log_write() override;
  bool groups_commits() const override { return true; }
  Result<uint64_t> confirm_append(uint64_t bytes, bool synced) override;
  Result<void> make_durable(uint64_t seq, io::FileSyncType sync_type) override;
  void restore_logical_log_state_after_recovery(uint64_t offset, uint32_t running_crc) override;
  void set_header(const LogHeader& header) override;
  Result<void> on_checkpoint_start() override { return {}; }
  Result<void> on_checkpoint_end(const Result<void>&) override { return {}; }
  std::shared_ptr<const storage::EncryptionContext> encryption_ctx() const override;
  std::string debug() const override { return "LogicalLog { logical_log }"; }

  // The writer itself, for tests and recovery's inspection; the caller
  // holds no lock, so only while nothing else runs.
  LogicalLog& log_for_tests() { return log_; }

 private:
  // on_log_write_complete's work; under mu_.
  Result<void> settle_finished_write();
  // Nothing confirmed is unsettled any more (the log was emptied or read
  // back); under mu_.
  void settle_all();
  // A sync failed with `error`: every append past settled_ is lost and the
  // log cut back to settled_at_; under mu_.
  void lose_unsettled(const TolveError& error);
  // The error that failed append `seq`, if one did; under mu_.
  const TolveError* lost_error(uint64_t seq) const;

  struct LogPoint {
    uint64_t offset = 0;
    uint32_t running_crc = 0;
  };
  struct Lost {
    uint64_t first = 0;
    uint64_t last = 0;
    TolveError error;
  };

  mutable std::mutex mu_;
  LogicalLog log_;
  std::atomic<uint64_t> offset_{0};
  std::atomic<int64_t> threshold_{kDefaultCheckpointThreshold};
  // The group commit's state, under mu_ (see the top of this file).
  uint64_t appended_ = 0;
  uint64_t settled_ = 0;
  LogPoint settled_at_;
  bool syncing_ = false;
  std::condition_variable synced_;
  std::vector<Lost> lost_;
};

}  // namespace quarn_core::mvcc::persistent_storage
