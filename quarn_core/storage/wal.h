#pragma once
// WalFile: one connection's handle on the write-ahead log of one database.
// It keeps the connection's own view (the snapshot its read transaction
// pinned, its running checksum, the read lock it holds, whether it is the
// writer) and reaches everything shared through a WalCoordination. It never
// waits for another connection: contention ends in Busy or BusySnapshot and
// the caller retries the whole transaction.
//
// Locks, in the order a thread takes them (each guards the state declared
// after it; Clang's thread-safety analysis checks both): ongoing_mu_ (the
// checkpoint in progress), checksum_mu_ (the commit's base), guard_mu_
// (the checkpoint's lock guard), io_ctx_mu_ (the I/O context). The pager
// calls in under its locks before the page cache's, and the checkpoint calls
// back into the pager's page cache and I/O context under ongoing_mu_
// (pager.h has that part of the order). All come before the shared log
// state's locks (wal_file_shared.h: rw, then the spin locks of the header,
// the frame index and its coverage) and the multi-process coordination's
// (shm_wal_coordination.h, mapped_shared_wal_coordination.h). The lock
// words of the read marks, the writer and the checkpointer (wal_lock.h) are
// never waited on: a busy word is a Busy answer.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quarn_core/io/completion.h"
#include "quarn_core/io/io_result.h"
#include "quarn_core/result.h"
#include "quarn_core/io/buffer.h"
#include "quarn_core/storage/checkpoint.h"
#include "quarn_core/storage/database_storage.h"
#include "quarn_core/storage/page.h"
#include "quarn_core/storage/wal_coordination.h"
#include "quarn_core/storage/wal_format.h"

namespace quarn_core::io {
class IO;
class File;
enum class FileSyncType : uint8_t;
}  // namespace quarn_core::io

namespace quarn_core::storage {

class BufferPool;

inline constexpr uint64_t WAL_TAG_NONE = ~uint64_t{0};
inline uint64_t wal_tag(uint32_t epoch, uint64_t frame) {
  return (uint64_t{epoch} << 44) | (frame & 0xfffffffffffull);
}

inline constexpr size_t NO_LOCK_HELD = ~size_t{0};
inline constexpr size_t WAL_MAX_BATCH_PAGES = 1024;
inline constexpr size_t DEFAULT_CHECKPOINT_THRESHOLD = 1000;
// begin_write_tx flag: try to restart a fully backfilled log first.
inline constexpr uint32_t WAL_WRITE_TX_RESTART = 2;

// One batch of frames built by prepare_frames, not yet applied to the view.
struct PreparedFrames {
  struct Entry {
    PageRef page;
    uint64_t frame = 0;
    WalChecksum checksum{0, 0};
  };
  // The bytes to write, two per frame: its header, then the page's own
  // buffer (or its encrypted image).
  std::vector<io::BufferRef> bufs;
  std::vector<Entry> frames;
  uint64_t offset = 0;
  WalChecksum final_checksum{0, 0};
  uint64_t final_max_frame = 0;
  uint32_t epoch = 0;
};

// A savepoint's position in the log.
struct WalSavepoint {
  uint64_t max_frame = 0;
  WalChecksum last_checksum{0, 0};
  uint32_t checkpoint_seq = 0;
};

struct WalPos {
  uint32_t checkpoint_seq = 0;
  uint64_t max_frame = 0;
  friend bool operator==(const WalPos&, const WalPos&) = default;
};

// Reads the page image of one frame (at `offset`, past its frame header) into
// a pool buffer, transformed by the I/O context: decrypted with the frame's
// page number, or refused under page checksums, which this build does not
// verify. `callback` sees the outcome after the transformation. `buffer`,
// when given, is filled instead (page-sized, referenced nowhere else).
Result<io::Completion> begin_read_wal_frame(const io::FileRef& file, uint64_t offset, const BufferPool& pool,
                                            size_t page_size, io::ReadCallback callback, uint64_t page_idx,
                                            const IOContext& ctx, io::BufferRef buffer = nullptr);

// The write-ahead log as one connection's pager sees it. WalFile is the
// implementation; the interface lets the pager be driven against others.
class Wal {
 public:
  virtual ~Wal() = default;
  virtual std::string debug() const = 0;

  virtual Result<bool> begin_read_tx() = 0;
  // After a begin_read_tx that reported a change: the pages that commits
  // of other connections wrote between this handle's previous view and the
  // new one, when the log still names them all (same log generation, no
  // view moved back). Absent when it cannot tell: every cached page is
  // suspect then.
  virtual std::optional<std::vector<uint64_t>> take_changed_pages() { return std::nullopt; }
  virtual bool mvcc_refresh_if_db_changed() = 0;
  virtual Result<void> begin_write_tx(uint32_t flags = 0) = 0;
  virtual void end_read_tx() = 0;
  virtual Result<void> end_write_tx() = 0;
  virtual bool holds_read_lock() const = 0;
  // Set while the connection's other statements are still reading when its
  // transaction commits: the commit gives up the write lock only, and the
  // read lock (whose view now ends at this commit) stays until the last of
  // them ends. No automatic checkpoint runs under it.
  void set_read_kept_past_commit(bool keep) { read_kept_past_commit_ = keep; }
  bool read_kept_past_commit() const { return read_kept_past_commit_; }
  virtual bool holds_write_lock() const = 0;
  virtual bool should_checkpoint_on_close() const = 0;
  virtual Result<std::optional<uint64_t>> find_frame(uint64_t page, std::optional<uint64_t> watermark = std::nullopt) = 0;
  // Reads the frame's image into `page` (held by its reader alone): into
  // its own bytes when they are a page's worth, else into a new buffer of
  // the pool.
  virtual Result<io::Completion> read_frame(uint64_t frame, const PageRef& page, const BufferPool& pool) = 0;
  virtual Result<io::Completion> read_frames_batch(uint64_t first_frame, std::span<const PageRef> pages,
                                                   const BufferPool& pool, io::BufferRef scratch = nullptr) = 0;
  virtual Result<io::Completion> read_frame_raw(uint64_t frame, io::BufferRef dest) = 0;
  virtual Result<void> write_frame_raw(const BufferPool& pool, uint64_t frame, uint64_t page_no, uint64_t db_size,
                                       std::span<const uint8_t> page, io::FileSyncType sync) = 0;
  virtual Result<std::optional<io::Completion>> prepare_wal_start(uint32_t page_size) = 0;
  // No sync kind (synchronous=OFF): the header counts as written without
  // waiting for the disk.
  virtual Result<io::Completion> prepare_wal_finish(std::optional<io::FileSyncType> sync) = 0;
  virtual Result<PreparedFrames> prepare_frames(std::span<const PageRef> pages, uint32_t page_size,
                                                std::optional<uint32_t> db_size, const PreparedFrames* previous) = 0;
  virtual void commit_prepared_frames(std::span<const PreparedFrames> batches) = 0;
  virtual void finalize_committed_pages(std::span<const PreparedFrames> batches) = 0;
  virtual Result<std::shared_ptr<io::File>> wal_file() const = 0;
  virtual Result<io::Completion> append_frames_vectored(std::span<const PageRef> pages, uint32_t page_size) = 0;
  virtual Result<void> finish_append_frames_commit() = 0;
  // After a commit that failed once its frames may have reached the file:
  // removes them (cuts the file, or breaks the first frame's checksum when
  // it cannot be cut), so that neither a reopen nor another connection's
  // scan of the file takes the transaction as committed, and takes the
  // handle's position back to where the commit's frames began. Nothing to
  // do when no commit is pending. An error means the frames may still count.
  virtual Result<void> discard_failed_commit(std::optional<io::FileSyncType> sync) = 0;
  virtual bool should_checkpoint() const = 0;
  virtual io::IOStep<CheckpointResult> checkpoint(CheckpointPager& pager, CheckpointMode mode) = 0;
  virtual Result<void> install_durable_backfill_proof(uint64_t nbackfills, uint32_t db_pages, uint32_t header_crc,
                                                      io::FileSyncType sync) = 0;
  virtual Result<void> publish_backfill(uint64_t nbackfills) = 0;
  virtual Result<io::Completion> sync(io::FileSyncType sync) = 0;
  virtual bool is_syncing() const = 0;
  virtual bool is_dirty() const = 0;
  virtual uint64_t get_max_frame_in_wal() const = 0;
  virtual uint32_t get_checkpoint_seq() const = 0;
  virtual uint64_t get_max_frame() const = 0;
  virtual WalPos connection_wal_pos() const = 0;
  virtual std::optional<uint64_t> min_pinned_read_frame() const = 0;
  virtual uint64_t get_min_frame() const = 0;
  virtual uint64_t backfill_frame() const = 0;
  virtual Result<void> rollback(std::optional<WalSavepoint> savepoint = std::nullopt) = 0;
  virtual void abort_checkpoint() = 0;
  virtual WalChecksum get_last_checksum() const = 0;
  virtual Result<std::vector<uint32_t>> changed_pages_after(uint64_t watermark) = 0;
  virtual void set_io_context(IOContext ctx) = 0;
  virtual void update_max_frame() = 0;
  // No sync kind (synchronous=OFF): truncated without a sync.
  virtual io::IOStep<io::Unit> truncate_wal(CheckpointResult& result, std::optional<io::FileSyncType> sync) = 0;
  virtual Result<void> try_begin_vacuum_checkpoint_lock() = 0;
  virtual void release_vacuum_checkpoint_lock() = 0;
  virtual Result<void> begin_vacuum_blocking_tx() = 0;
  virtual io::IOStep<CheckpointResult> vacuum_checkpoint_with_held_lock(CheckpointPager& pager) = 0;
  virtual Result<void> release_vacuum_lock() = 0;

 private:
  // Touched by the owning connection's thread only.
  bool read_kept_past_commit_ = false;
};

// One frame for writing: a buffer of page size + 24 bytes from the pool's
// frame arena (or a temporary one) holding the frame chained from `prev`.
// Returns the new checksum pair and the frame.
std::pair<WalChecksum, io::BufferRef> prepare_wal_frame(const BufferPool& pool, const WalHeader& header, WalChecksum prev,
                                                   uint32_t page_size, uint32_t page_no, uint32_t db_size,
                                                   std::span<const uint8_t> image);

// Writes the 32-byte header at offset 0. `short_write` is set when the
// write completes with fewer bytes.
Result<io::Completion> begin_write_wal_header(const io::FileRef& file, const WalHeader& header,
                                              std::shared_ptr<std::atomic<bool>> short_write);

class WalFile final : public Wal, public std::enable_shared_from_this<WalFile> {
 public:
  WalFile(std::shared_ptr<io::IO> io, WalCoordinationRef coordination,
          std::pair<WalChecksum, uint64_t> position, std::shared_ptr<BufferPool> buffer_pool);
  ~WalFile() override;
  WalFile(const WalFile&) = delete;
  WalFile& operator=(const WalFile&) = delete;

  static std::shared_ptr<WalFile> new_with_coordination(std::shared_ptr<io::IO> io,
                                                        WalCoordinationRef coordination,
                                                        std::pair<WalChecksum, uint64_t> position,
                                                        std::shared_ptr<BufferPool> buffer_pool);
  // A handle over an in-process coordination of `shared`, positioned at its
  // published end.
  static std::shared_ptr<WalFile> new_(std::shared_ptr<io::IO> io, WalFileSharedRef shared,
                                       std::shared_ptr<BufferPool> buffer_pool);

  std::string debug() const override;

  // ---- read side
  // Pins a snapshot; true when it differs from this handle's previous view
  // (the caller then drops the pages it cached).
  Result<bool> begin_read_tx() override;
  std::optional<std::vector<uint64_t>> take_changed_pages() override { return std::exchange(changed_pages_, {}); }
  void end_read_tx() override;
  bool mvcc_refresh_if_db_changed() override;
  bool holds_read_lock() const override { return max_frame_read_lock_index_.load() != NO_LOCK_HELD; }
  bool holds_write_lock() const override { return write_lock_held_.load(); }
  size_t read_lock_index() const { return max_frame_read_lock_index_.load(); }
  // The newest frame holding `page` in this view; absent: read the database file.
  Result<std::optional<uint64_t>> find_frame(uint64_t page, std::optional<uint64_t> watermark = std::nullopt) override;
  Result<io::Completion> read_frame(uint64_t frame, const PageRef& page, const BufferPool& pool) override;
  // Frames first, first + 1, ... hold pages[0], pages[1], ... : one read. All
  // pages are installed, or none.
  Result<io::Completion> read_frames_batch(uint64_t first_frame, std::span<const PageRef> pages,
                                           const BufferPool& pool, io::BufferRef scratch = nullptr) override;
  // The whole frame (header and plaintext image) into `dest` (page size + 24 bytes).
  Result<io::Completion> read_frame_raw(uint64_t frame, io::BufferRef dest) override;
  // The distinct pages of the frames after `watermark`, in order of first
  // appearance; waits for its reads.
  Result<std::vector<uint32_t>> changed_pages_after(uint64_t watermark) override;

  // ---- write side
  Result<void> begin_write_tx(uint32_t flags = 0) override;
  Result<void> end_write_tx() override;
  // `page_size` as the database header stores it (1 means 65536).
  Result<std::optional<io::Completion>> prepare_wal_start(uint32_t page_size) override;
  Result<io::Completion> prepare_wal_finish(std::optional<io::FileSyncType> sync) override;
  Result<PreparedFrames> prepare_frames(std::span<const PageRef> pages, uint32_t page_size,
                                        std::optional<uint32_t> db_size, const PreparedFrames* previous) override;
  void commit_prepared_frames(std::span<const PreparedFrames> batches) override;
  void finalize_committed_pages(std::span<const PreparedFrames> batches) override;
  Result<void> finish_append_frames_commit() override;
  Result<void> discard_failed_commit(std::optional<io::FileSyncType> sync) override;
  Result<io::Completion> append_frames_vectored(std::span<const PageRef> pages, uint32_t page_size) override;
  Result<io::Completion> sync(io::FileSyncType sync) override;
  // Writes (or, for an existing frame, verifies) one frame copied from
  // another log; waits for its I/O. `page` is the plaintext image.
  Result<void> write_frame_raw(const BufferPool& pool, uint64_t frame, uint64_t page_no, uint64_t db_size,
                               std::span<const uint8_t> page, io::FileSyncType sync) override;
  bool is_syncing() const override { return syncing_->load(); }
  bool is_dirty() const override { return dirty_->load(); }
  Result<void> rollback(std::optional<WalSavepoint> savepoint = std::nullopt) override;
  // One step per call: truncate to 0 bytes, then sync, then done.
  io::IOStep<io::Unit> truncate_wal(CheckpointResult& result, std::optional<io::FileSyncType> sync) override;
  Result<std::shared_ptr<io::File>> wal_file() const override { return coordination_->wal_file(); }

  // ---- checkpoint
  bool should_checkpoint() const override;
  bool should_checkpoint_on_close() const override { return coordination_->should_checkpoint_on_close(); }
  io::IOStep<CheckpointResult> checkpoint(CheckpointPager& pager, CheckpointMode mode) override;
  Result<void> install_durable_backfill_proof(uint64_t nbackfills, uint32_t db_pages,
                                              uint32_t header_crc, io::FileSyncType sync) override;
  Result<void> publish_backfill(uint64_t nbackfills) override;
  uint64_t backfill_frame() const override { return coordination_->load_snapshot().nbackfills; }
  void abort_checkpoint() override;

  // ---- VACUUM: excludes every reader and writer of the process while it
  // copies a rebuilt database through the log.
  Result<void> try_begin_vacuum_checkpoint_lock() override;
  void release_vacuum_checkpoint_lock() override;
  Result<void> begin_vacuum_blocking_tx() override;
  // A Truncate checkpoint under the checkpoint lock VACUUM already holds.
  io::IOStep<CheckpointResult> vacuum_checkpoint_with_held_lock(CheckpointPager& pager) override;
  Result<void> release_vacuum_lock() override;
  void set_checkpoint_threshold(size_t t) { checkpoint_threshold_ = t; }
  // How page images are transformed on their way to and from the log.
  void set_io_context(IOContext ctx) override;

  // ---- positions
  uint64_t get_max_frame_in_wal() const override { return coordination_->load_snapshot().max_frame; }
  uint32_t get_checkpoint_seq() const override { return coordination_->load_snapshot().checkpoint_seq; }
  uint64_t get_max_frame() const override { return max_frame_.load(); }
  uint64_t get_min_frame() const override { return min_frame_.load(); }
  WalChecksum get_last_checksum() const override;
  WalPos connection_wal_pos() const override { return {checkpoint_seq_.load(), max_frame_.load()}; }
  std::optional<uint64_t> min_pinned_read_frame() const override { return coordination_->min_pinned_read_frame(); }
  void update_max_frame() override { max_frame_.store(coordination_->load_snapshot().max_frame); }
  const WalCoordinationRef& coordination() const { return coordination_; }

 private:
  bool view_equals(const WalSnapshot& s) const;
  // The pages of the frames between the current view and `s`, when `s`
  // only adds frames to the same generation.
  std::optional<std::vector<uint64_t>> pages_written_since_view(const WalSnapshot& s) const;
  void adopt(const WalSnapshot& s);
  void set_last_checksum(WalChecksum c);
  Result<void> try_restart_log_before_write();
  void increment_checkpoint_epoch();
  void reset_internal_states();
  void release_vacuum_read_lock_guard();
  Result<io::IOResult<CheckpointResult>> checkpoint_inner(CheckpointPager& pager, const CheckpointMode& mode,
                                                          bool held_lock);
  io::IOStep<CheckpointResult> run_checkpoint(CheckpointPager& pager, const CheckpointMode& mode, bool held_lock);
  Result<bool> process_pending_reads() REQUIRES(ongoing_mu_);
  Result<io::Completion> issue_wal_read_into_buffer(uint64_t page, uint64_t frame, InflightRead& out);
  // The image a frame stores for `page`: as is, or encrypted.
  Result<io::BufferRef> frame_image(const PageRef& page) const;
  IOContext io_context() const;
  // Frames this write transaction wrote again in place keep a stale
  // checksum until the chain is computed again from the lowest of them:
  // before anything is chained after the last frame (a commit, a raw
  // frame). Reads and rewrites the frames from there on.
  Result<void> rechain_rewritten_frames();

  std::shared_ptr<io::IO> io_;
  WalCoordinationRef coordination_;
  std::shared_ptr<BufferPool> buffer_pool_;

  mutable quarn_common::SharedMutex ongoing_mu_;
  OngoingCheckpoint ongoing_ GUARDED_BY(ongoing_mu_);
  // Set by begin_read_tx and read by the same connection: no lock.
  std::optional<std::vector<uint64_t>> changed_pages_;
  mutable quarn_common::SharedMutex checksum_mu_ ACQUIRED_AFTER(ongoing_mu_);
  // The running checksum, its two words in one: every read transaction's
  // begin compares it and adopts it, and a lock for one value cost two
  // lock round trips each time. Nothing reads it together with another
  // field under a lock (the view's frame counters are atomics of their own).
  std::atomic<uint64_t> last_checksum_;
  static uint64_t pack_checksum(WalChecksum c) { return uint64_t{c.first} << 32 | c.second; }
  static WalChecksum unpack_checksum(uint64_t w) {
    return {static_cast<uint32_t>(w >> 32), static_cast<uint32_t>(w)};
  }
  // Where the frames of the commit being written begin (the last frame
  // before them and the chain there), from its first batch until it is
  // published or discarded. Frames before it (spilled pages of the same
  // transaction) stay when the commit fails: a retried commit builds on them.
  std::optional<std::pair<uint64_t, WalChecksum>> commit_base_ GUARDED_BY(checksum_mu_);
  mutable quarn_common::Mutex guard_mu_ ACQUIRED_AFTER(checksum_mu_);
  std::optional<CheckpointLocks> checkpoint_guard_ GUARDED_BY(guard_mu_);

  std::shared_ptr<std::atomic<bool>> syncing_;
  std::shared_ptr<std::atomic<bool>> header_short_write_;
  std::shared_ptr<std::atomic<bool>> dirty_;
  size_t checkpoint_threshold_ = DEFAULT_CHECKPOINT_THRESHOLD;
  std::atomic<size_t> max_frame_read_lock_index_{NO_LOCK_HELD};
  std::atomic<uint64_t> max_frame_;
  // The lowest frame rewritten in place since the chain last held; 0 when
  // last_checksum_ is the chain's true end.
  std::atomic<uint64_t> rechain_from_{0};
  std::atomic<uint64_t> min_frame_{0};
  std::atomic<uint64_t> transaction_count_{0};
  // The shared hold of the VACUUM lock every read transaction keeps.
  // kind of VACUUM lock hold: none, Read (a read transaction), Write (VACUUM).
  std::atomic<uint8_t> vacuum_guard_{0};
  std::atomic<uint32_t> checkpoint_seq_{0};
  std::atomic<bool> write_lock_held_{false};
  mutable quarn_common::SharedMutex io_ctx_mu_ ACQUIRED_AFTER(guard_mu_);
  IOContext io_ctx_ GUARDED_BY(io_ctx_mu_);
  // Whether io_ctx_ is the plain context, stored with it under io_ctx_mu_:
  // a frame read and a frame's image ask only this, without the lock.
  std::atomic<bool> io_ctx_plain_{true};
  // The log file, taken when a read transaction begins and let go when it
  // ends: the frame reads in between use it without asking the shared
  // state (a lock and a reference copy per frame). Set and read by the
  // connection's own thread only, as the read lock index is.
  std::shared_ptr<io::File> read_file_;
};

using WalRef = std::shared_ptr<Wal>;

}  // namespace quarn_core::storage
