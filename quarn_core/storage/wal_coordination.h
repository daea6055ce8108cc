#pragma once
// WalCoordination: everything the connections of one database share about
// the write-ahead log, behind one interface: the published snapshot, the
// frame index, the header of a new generation, and the read marks, the
// single writer and the single checkpointer. No operation waits for another
// transaction: a lock that is not free is answered at once (false, absent or
// Busy) and the caller decides whether to retry.
//
// InProcessWalCoordination serves one process; a cross-process
// implementation fulfils the same contracts over a shared coordination file
// and keeps an in-process one for its local half.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quarn_core/result.h"
#include "quarn_core/storage/wal_file_shared.h"
#include "quarn_core/storage/wal_format.h"

namespace quarn_core::io {
class IO;
class File;
enum class FileSyncType : uint8_t;
}  // namespace quarn_core::io

namespace quarn_core::storage {

class WalFile;
struct CheckpointMode;

// The published state of the log.
struct WalSnapshot {
  uint64_t max_frame = 0;
  uint64_t nbackfills = 0;
  WalChecksum last_checksum{0, 0};
  uint64_t transaction_count = 0;
  uint32_t checkpoint_seq = 0;
  friend bool operator==(const WalSnapshot&, const WalSnapshot&) = default;
  std::string debug() const;
};

enum class ReadLockKind : uint8_t { NoLock = 0, Lock0 = 1, Mark = 2 };

struct ReadLockGrant {
  ReadLockKind kind = ReadLockKind::NoLock;
  size_t slot = 0;
  friend bool operator==(const ReadLockGrant&, const ReadLockGrant&) = default;
};

class WalCoordination {
 public:
  virtual ~WalCoordination() = default;
  virtual std::string debug() const = 0;

  virtual WalSnapshot load_snapshot() const = 0;
  // Afterwards find_frame and iter_latest_frames answer for every frame up to
  // the snapshot's max_frame.
  virtual Result<void> ensure_local_frame_cache_covers(const WalFile& wal, const WalSnapshot& s) = 0;
  // Whether ensure_local_frame_cache_covers has anything to do: a page look-up
  // skips building the snapshot it is asked with when not.
  virtual bool frame_cache_may_lag() const { return true; }
  virtual void publish_commit(uint64_t max_frame, WalChecksum last_checksum,
                              uint64_t transaction_count) = 0;
  virtual void publish_backfill(uint64_t nbackfills) = 0;
  virtual Result<void> install_durable_backfill_proof(uint64_t nbackfills, uint32_t db_pages,
                                                      uint32_t header_crc,
                                                      io::FileSyncType sync) = 0;
  virtual std::optional<uint64_t> find_frame(uint64_t page, uint64_t min_frame, uint64_t max_frame,
                                             std::optional<uint64_t> watermark) const = 0;
  // Per page its newest frame within [min_frame, max_frame], by page number.
  virtual std::vector<std::pair<uint64_t, uint64_t>> iter_latest_frames(uint64_t min_frame,
                                                                        uint64_t max_frame) const = 0;
  // From frame `from` on, in frame order, the pages whose newest frame at
  // or below `max_frame` lies there: at most `limit` (page, frame) pairs
  // appended to `out`. Returns the frame to go on from, past `max_frame`
  // once the range is done.
  virtual uint64_t latest_frames_from(uint64_t from, uint64_t max_frame, size_t limit,
                                      std::vector<std::pair<uint64_t, uint64_t>>& out) const = 0;
  virtual uint32_t checkpoint_epoch() const = 0;
  virtual uint32_t bump_checkpoint_epoch() = 0;

  virtual Result<std::optional<ReadLockGrant>> try_begin_read_tx(const WalSnapshot& s) = 0;
  virtual void end_read_tx(ReadLockGrant lock) = 0;
  virtual bool try_begin_write_tx() = 0;
  virtual void end_write_tx() = 0;

  // Returns holds_writer.
  virtual Result<bool> acquire_checkpoint_guard(const CheckpointMode& mode) = 0;
  virtual Result<bool> acquire_vacuum_checkpoint_guard_from_held_lock() = 0;
  virtual void release_checkpoint_guard(bool holds_writer) = 0;
  virtual Result<uint64_t> determine_max_safe_checkpoint_frame(uint64_t max_frame) = 0;
  virtual std::optional<uint64_t> min_pinned_read_frame() const = 0;
  virtual Result<WalSnapshot> begin_restart(io::IO& io) = 0;
  virtual void end_restart() = 0;
  virtual Result<std::optional<WalSnapshot>> try_restart_log_for_write(io::IO& io) = 0;

  virtual Result<std::shared_ptr<io::File>> prepare_truncate() = 0;
  virtual WalHeader wal_header() const = 0;
  virtual Result<std::shared_ptr<io::File>> wal_file() const = 0;
  virtual const WalFileSharedRef& shared_wal_state() const = 0;
  virtual bool wal_is_initialized() const = 0;
  virtual std::optional<WalHeader> prepare_wal_header(io::IO& io, uint16_t encoded_page_size) = 0;
  virtual void mark_initialized() = 0;
  // Room for `new_frames` more frames numbered up to `max_frame`, so that
  // caching them allocates nothing: a commit takes it before its commit
  // frame is written, since nothing may fail after that write.
  virtual Result<void> reserve_frames(uint64_t max_frame, uint64_t new_frames) = 0;
  virtual void cache_frame(uint64_t page, uint64_t frame) = 0;
  virtual void rollback_cache(uint64_t frame) = 0;
  virtual bool should_checkpoint_on_close() const = 0;
};

using WalCoordinationRef = std::shared_ptr<WalCoordination>;

class InProcessWalCoordination final : public WalCoordination {
 public:
  explicit InProcessWalCoordination(WalFileSharedRef shared) : shared_(std::move(shared)) {}

  std::string debug() const override;
  WalSnapshot load_snapshot() const override;
  Result<void> ensure_local_frame_cache_covers(const WalFile&, const WalSnapshot&) override {
    return {};
  }
  // Every commit of this process adds its frames before it is published.
  bool frame_cache_may_lag() const override { return false; }
  void publish_commit(uint64_t max_frame, WalChecksum last_checksum,
                      uint64_t transaction_count) override;
  void publish_backfill(uint64_t nbackfills) override;
  Result<void> install_durable_backfill_proof(uint64_t, uint32_t, uint32_t,
                                              io::FileSyncType) override {
    return {};
  }
  std::optional<uint64_t> find_frame(uint64_t page, uint64_t min_frame, uint64_t max_frame,
                                     std::optional<uint64_t> watermark) const override;
  std::vector<std::pair<uint64_t, uint64_t>> iter_latest_frames(uint64_t min_frame,
                                                                uint64_t max_frame) const override;
  uint64_t latest_frames_from(uint64_t from, uint64_t max_frame, size_t limit,
                              std::vector<std::pair<uint64_t, uint64_t>>& out) const override;
  uint32_t checkpoint_epoch() const override;
  uint32_t bump_checkpoint_epoch() override;
  Result<std::optional<ReadLockGrant>> try_begin_read_tx(const WalSnapshot& s) override;
  void end_read_tx(ReadLockGrant lock) override;
  bool try_begin_write_tx() override;
  void end_write_tx() override;
  Result<bool> acquire_checkpoint_guard(const CheckpointMode& mode) override;
  Result<bool> acquire_vacuum_checkpoint_guard_from_held_lock() override;
  void release_checkpoint_guard(bool holds_writer) override;
  Result<uint64_t> determine_max_safe_checkpoint_frame(uint64_t max_frame) override;
  std::optional<uint64_t> min_pinned_read_frame() const override;
  Result<WalSnapshot> begin_restart(io::IO& io) override;
  void end_restart() override;
  Result<std::optional<WalSnapshot>> try_restart_log_for_write(io::IO& io) override;
  Result<std::shared_ptr<io::File>> prepare_truncate() override;
  WalHeader wal_header() const override;
  Result<std::shared_ptr<io::File>> wal_file() const override;
  const WalFileSharedRef& shared_wal_state() const override { return shared_; }
  bool wal_is_initialized() const override;
  std::optional<WalHeader> prepare_wal_header(io::IO& io, uint16_t encoded_page_size) override;
  void mark_initialized() override;
  Result<void> reserve_frames(uint64_t max_frame, uint64_t new_frames) override;
  void cache_frame(uint64_t page, uint64_t frame) override;
  void rollback_cache(uint64_t frame) override;
  bool should_checkpoint_on_close() const override { return true; }

 private:
  // The published state read again equals the snapshot.
  bool state_equals(const WalSnapshot& s) const;
  WalSnapshot load_snapshot_locked() const REQUIRES_SHARED(shared_->rw);
  void unlock_slot(size_t slot);

  WalFileSharedRef shared_;
};

}  // namespace quarn_core::storage
