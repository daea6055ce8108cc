#pragma once
// DurableStorage: where the store's commits become durable. The logical log
// of this database is the usual back end (persistent_storage/storage.h); an
// embedder may bring its own, bound only by this interface.
//
// A commit encodes its changes into a LogRecord (serialize_*), upgrades the
// log's header when its record needs it, appends it (log_tx), waits for the
// write, syncs unless synchronous is off, and confirms the append as it ends
// (confirm_append, by default advance_logical_log_offset_after_success).
// The checkpoint empties the log (truncate); recovery restores the append
// position and chain.
//
// A storage that groups commits (groups_commits) takes another road at
// synchronous FULL: the append is confirmed as soon as its write finished
// (confirm_append), before any sync, so that the next commit appends behind
// it, and make_durable then waits until a sync covered it, one sync
// serving every append it found confirmed.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "quarn_core/io/completion.h"
#include "quarn_core/io/file.h"
#include "quarn_core/io/io.h"
#include "quarn_core/mvcc/database/row.h"
#include "quarn_core/mvcc/persistent_storage/log_header.h"
#include "quarn_core/mvcc/persistent_storage/log_record.h"
#include "quarn_core/result.h"
#include "quarn_core/storage/encryption.h"

namespace quarn_core::mvcc::database {

using persistent_storage::LogHeader;
using persistent_storage::LogRecord;

class DurableStorage {
 public:
  virtual ~DurableStorage() = default;

  // Appends one row operation, a deletion when `ended` (the version's end
  // as the log records it), from the version's row and B-tree flag; a
  // non-empty `extension` travels with it.
  virtual Result<void> serialize_row_version(LogRecord& record, const RowID& id, const RowVersion& version,
                                             bool ended, std::span<const uint8_t> extension) = 0;
  // Appends the header operation (at most one per record).
  virtual Result<void> serialize_database_header(LogRecord& record, std::span<const uint8_t, 100> header) = 0;
  // Appends the record as one frame: the write's completion and its length.
  virtual Result<std::pair<io::Completion, uint64_t>> log_tx(LogRecord record) = 0;
  // What log_tx gives, and whether on_log_write_complete already ran for
  // the frame (its write finished within the call).
  struct LoggedTx {
    io::Completion completion;
    uint64_t bytes = 0;
    bool settled = false;
  };
  // log_tx, and for a write that finished within the call also
  // on_log_write_complete, which then has nothing to wait for: a storage
  // that does both under one hold of its lock overrides this. The default
  // leaves the second to the commit's next step, as before.
  virtual Result<LoggedTx> log_tx_settled(LogRecord record) {
    auto [c, n] = QTRY(log_tx(std::move(record)));
    return LoggedTx{std::move(c), n, false};
  }
  virtual Result<std::optional<io::Completion>> upgrade_header_for_log_tx(const LogRecord& record) = 0;
  virtual Result<io::Completion> sync(io::FileSyncType sync_type) = 0;
  virtual Result<std::optional<io::Completion>> on_log_write_complete() = 0;
  virtual Result<io::Completion> update_header() = 0;
  virtual Result<io::Completion> truncate(uint64_t checkpointed_ts) = 0;
  virtual Result<io::Completion> reset_to_fresh_header() = 0;
  virtual io::FileRef get_logical_log_file() const = 0;
  // The log's size as last confirmed.
  virtual uint64_t logical_log_offset() const = 0;
  virtual bool should_checkpoint() const = 0;
  // Negative: no automatic checkpoint.
  virtual void set_checkpoint_threshold(int64_t threshold) = 0;
  virtual int64_t checkpoint_threshold() const = 0;
  virtual Result<void> advance_logical_log_offset_after_success(uint64_t bytes) = 0;
  // Whether confirm_append and make_durable below group commits; a storage
  // that does not keeps the road of one sync per commit.
  virtual bool groups_commits() const { return false; }
  // The finished append of `bytes` is confirmed: its number in the order of
  // appends, to hand to make_durable, or 0 when nothing needs to wait (an
  // unsynced commit with no synced one still waiting before it).
  // `synced`: the commit waits for a sync (synchronous FULL).
  virtual Result<uint64_t> confirm_append(uint64_t bytes, bool synced) {
    (void)synced;
    QTRY_VOID(advance_logical_log_offset_after_success(bytes));
    return uint64_t{0};
  }
  // Returns once append `seq` is durable, syncing the log itself when no
  // other caller is; the error of the sync that failed it otherwise. Every
  // append the storage had confirmed past its last durable one when a sync
  // failed fails with it: the log is cut back to that point.
  virtual Result<void> make_durable(uint64_t seq, io::FileSyncType sync_type) {
    (void)seq;
    (void)sync_type;
    return {};
  }
  // A log write that will never be confirmed. The log is cut back to where
  // the frame began; the completion of that cut, when one was started.
  virtual Result<std::optional<io::Completion>> discard_pending_log_write() = 0;
  virtual void restore_logical_log_state_after_recovery(uint64_t offset, uint32_t running_crc) = 0;
  virtual void set_header(const LogHeader& header) = 0;
  virtual Result<void> on_checkpoint_start() = 0;
  virtual Result<void> on_checkpoint_end(const Result<void>& outcome) = 0;
  // The page encryption the storage applies to what it writes; null when it
  // writes in clear.
  virtual std::shared_ptr<const storage::EncryptionContext> encryption_ctx() const = 0;
  virtual std::string debug() const = 0;
};

// Where the logical log of the database at `db_path` lives: the full file
// name followed by "-log", so that every database has a log of its own
// ("data.db" -> "data.db-log", "data.sqlite" -> "data.sqlite-log").
std::string log_path_for(const std::string& db_path);

}  // namespace quarn_core::mvcc::database
