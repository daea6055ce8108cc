#pragma once
// ShmWalCoordination: the WalCoordination of a database that several
// processes share. Two halves are kept in step: the process-local state
// (WalFileShared and its lock words, driven through an embedded
// InProcessWalCoordination, which keeps this process's connections apart)
// and the mapped "-qshm" file, whose published header is the truth about
// the log for every process and whose byte locks keep processes apart.
//
// A reader takes a local read lock and a reader slot in the file at its
// max_frame; the slot is what other processes' checkpoints and restarts
// respect. That holds for a reader of a fully backfilled snapshot too
// (read lock 0): it reads the database file, so no other process may
// backfill newer frames into it or restart the log under it.
//
// Frame look-ups: the mapped index answers for any process, but every
// look-up walks a hash chain per block. Each process therefore keeps its own
// frame cache complete up to `frame_cache_coverage`, topped up from the
// mapped index (memory reads only, no log I/O) when a read transaction
// begins; a look-up within the coverage is answered locally. Once the mapped
// index has overflowed, only the local cache answers, and a snapshot beyond
// its coverage is Busy rather than a scan of the log on a read path.
//
// A bookkeeping breach of the file (a lock or slot that cannot be released,
// a registration that leaked) makes the file untrusted for this database:
// the operation that met it and every later one that can fail report that
// error until the database is opened again.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quarn_common/mutex.h"
#include "quarn_core/result.h"
#include "quarn_core/storage/mapped_shared_wal_coordination.h"
#include "quarn_core/storage/wal_coordination.h"

namespace quarn_core::storage {

class ShmWalCoordination final : public WalCoordination {
 public:
  ShmWalCoordination(WalFileSharedRef shared, std::shared_ptr<MappedSharedWalCoordination> authority,
                     std::shared_ptr<io::IO> io);
  ~ShmWalCoordination() override;

  std::string debug() const override;
  WalSnapshot load_snapshot() const override;
  Result<void> ensure_local_frame_cache_covers(const WalFile& wal, const WalSnapshot& s) override;
  void publish_commit(uint64_t max_frame, WalChecksum last_checksum, uint64_t transaction_count) override;
  void publish_backfill(uint64_t nbackfills) override;
  Result<void> install_durable_backfill_proof(uint64_t nbackfills, uint32_t db_pages, uint32_t header_crc,
                                              io::FileSyncType sync) override;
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
  // The local index only: a frame the shared index has no room for is
  // marked as overflowed, and readers fall back on their local indexes.
  Result<void> reserve_frames(uint64_t max_frame, uint64_t new_frames) override;
  void cache_frame(uint64_t page, uint64_t frame) override;
  void rollback_cache(uint64_t frame) override;
  bool should_checkpoint_on_close() const override;

  // ---- synchronisation of the two halves, for the open path
  // The published header as the local state would write it.
  SharedWalCoordinationHeader local_authority_snapshot() const;
  // Publishes the local state (header fields, backfill proof cleared, index
  // cut back to the local max_frame).
  Result<void> sync_authority_from_local();
  // Records every frame of the local frame cache in the mapped index.
  Result<void> sync_authority_frames_from_local();
  // The mapped index and the local cache name the same newest frame for
  // every page up to `max_frame`.
  Result<bool> authority_frame_index_matches_local_wal_scan(uint64_t max_frame) const;
  // Makes the local state the published one (a live log: the file wins).
  void adopt_authority_into_local() const;
  // At open, after the local state was built: a blank file, or one no other
  // process has open when the local state is a scan of the log (the log is
  // the truth), is rewritten from the local state; otherwise the file's
  // state is adopted.
  Result<void> reconcile_at_open();

  // Seams for tests that interleave processes step by step; empty otherwise.
  struct TestHooks {
    // After a reader checked the published header, before it stores its slot.
    std::function<void()> before_reader_slot;
    // After a checkpoint copied its frames, before it publishes them.
    std::function<void()> before_backfill_publish;
    // After a log restart found no reader, before it publishes the new generation.
    std::function<void()> before_restart_publish;
  };
  void set_test_hooks(TestHooks hooks) { test_hooks_ = std::move(hooks); }

  const std::shared_ptr<MappedSharedWalCoordination>& authority() const { return authority_; }
  SharedOwnerRecord owner() const { return owner_; }
  // The error that made the coordination file untrusted, if any.
  std::optional<TolveError> untrusted() const { return authority_->untrusted(); }

 private:
  // Marks the file untrusted with `e` (the first error wins) and returns it.
  TolveError distrust(TolveError e) const;
  Result<void> check_trusted() const;
  bool header_matches(const SharedWalCoordinationHeader& h, const WalSnapshot& s) const;
  // Publishes a reader slot for `max_frame` and keeps it in active_reader_.
  // Absent when no slot is free even after reclaiming dead readers'.
  Result<bool> publish_reader_slot(uint64_t max_frame);
  // Whether the backfill reach refuses a snapshot ending at `max_frame`.
  Result<bool> reach_refuses(uint64_t max_frame) const;
  // Gives this handle's reader slot back, if it holds one.
  Result<void> drop_reader_slot();
  void release_local_read_lock(size_t slot);
  // Tops the local frame cache up from the mapped index to `hi`.
  Result<void> top_up_local_cache(uint64_t hi);
  // Local coverage for the published generation, reaching `hi`.
  bool local_cache_covers(uint64_t hi) const;
  void reset_local_for_new_generation(const SharedWalCoordinationHeader& published, uint32_t checkpoint_seq,
                                      uint32_t salt_1, uint32_t salt_2);

  WalFileSharedRef shared_;
  InProcessWalCoordination fallback_;
  std::shared_ptr<MappedSharedWalCoordination> authority_;
  std::shared_ptr<io::IO> io_;
  // Held while a reader slot is registered in the mapping, so the mapping's
  // locks come after it (mapped_shared_wal_coordination.h); no lock of the
  // shared log state (wal_file_shared.h) is taken under it.
  mutable quarn_common::Mutex active_reader_mutex_;
  std::optional<SharedReaderSlot> active_reader_ GUARDED_BY(active_reader_mutex_);
  SharedOwnerRecord owner_;
  TestHooks test_hooks_;
};

}  // namespace quarn_core::storage
