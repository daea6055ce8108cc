#include "quarn_core/storage/wal_coordination.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "quarn_core/exception_error.h"
#include "quarn_core/io/io.h"
#include "quarn_core/log.h"
#include "quarn_core/storage/checkpoint.h"

namespace quarn_core::storage {

std::string WalSnapshot::debug() const {
  return fmt::format(
      "WalSnapshot {{ max_frame: {}, nbackfills: {}, last_checksum: ({}, {}), transaction_count: {}, "
      "checkpoint_seq: {} }}",
      max_frame, nbackfills, last_checksum.first, last_checksum.second, transaction_count,
      checkpoint_seq);
}

std::string InProcessWalCoordination::debug() const {
  return fmt::format("InProcessWalCoordination {{ shared: {} }}", shared_->debug());
}

WalSnapshot InProcessWalCoordination::load_snapshot_locked() const {
  WalSnapshot s;
  s.max_frame = shared_->max_frame.load(std::memory_order_acquire);
  s.nbackfills = shared_->nbackfills.load(std::memory_order_acquire);
  s.last_checksum = shared_->last_checksum;
  s.transaction_count = shared_->transaction_count.load(std::memory_order_acquire);
  s.checkpoint_seq = shared_->header_copy().checkpoint_seq;
  return s;
}

WalSnapshot InProcessWalCoordination::load_snapshot() const {
  std::shared_lock g(shared_->rw);
  return load_snapshot_locked();
}

bool InProcessWalCoordination::state_equals(const WalSnapshot& s) const {
  return load_snapshot() == s;
}

void InProcessWalCoordination::publish_commit(uint64_t max_frame, WalChecksum last_checksum,
                                              uint64_t transaction_count) {
  std::unique_lock g(shared_->rw);
  shared_->max_frame.store(max_frame);
  shared_->last_checksum = last_checksum;
  shared_->transaction_count.store(transaction_count);
}

void InProcessWalCoordination::publish_backfill(uint64_t nbackfills) {
  std::unique_lock g(shared_->rw);
  shared_->nbackfills.store(nbackfills);
}

std::optional<uint64_t> InProcessWalCoordination::find_frame(uint64_t page, uint64_t min_frame,
                                                             uint64_t max_frame,
                                                             std::optional<uint64_t> watermark) const {
  // The index lock alone: the index changes only under it, and the frames
  // a reader asks about stay while it holds its read lock, so the published
  // counters (rw) are not needed for the answer.
  std::lock_guard c(shared_->frame_cache_lock);
  const uint64_t upper = watermark ? *watermark : max_frame;
  const uint64_t f = shared_->frame_cache.find(page, upper);
  if (f == 0 || (!watermark && f < min_frame)) return std::nullopt;
  return f;
}

std::vector<std::pair<uint64_t, uint64_t>> InProcessWalCoordination::iter_latest_frames(
    uint64_t min_frame, uint64_t max_frame) const {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  std::shared_lock g(shared_->rw);
  std::lock_guard c(shared_->frame_cache_lock);
  // Sized once: a checkpoint after a large transaction asks for tens of
  // thousands of pages, and doubling into them left up to half the list
  // unused while the checkpoint held it.
  out.reserve(shared_->frame_cache.page_count());
  shared_->frame_cache.for_each_page(max_frame, [&](uint64_t page, uint64_t frame) {
    if (frame >= min_frame) out.emplace_back(page, frame);
  });
  std::sort(out.begin(), out.end());
  return out;
}

uint64_t InProcessWalCoordination::latest_frames_from(uint64_t from, uint64_t max_frame, size_t limit,
                                                      std::vector<std::pair<uint64_t, uint64_t>>& out) const {
  std::shared_lock g(shared_->rw);
  std::lock_guard c(shared_->frame_cache_lock);
  return shared_->frame_cache.for_each_latest_from(
      from, max_frame, limit, [&](uint64_t page, uint64_t frame) { out.emplace_back(page, frame); });
}

uint32_t InProcessWalCoordination::checkpoint_epoch() const {
  return shared_->checkpoint_epoch.load(std::memory_order_acquire);
}

uint32_t InProcessWalCoordination::bump_checkpoint_epoch() {
  return shared_->checkpoint_epoch.fetch_add(1, std::memory_order_seq_cst);
}

void InProcessWalCoordination::unlock_slot(size_t slot) {
  if (slot >= WAL_READ_LOCK_SLOTS) {
    QERROR("read lock slot {} out of range", slot);
    return;
  }
  // The word alone, as try_begin_read_tx takes it: a restart, the one
  // holder of rw's exclusive side that sets read marks, holds every mark it
  // sets exclusively, so no shared hold it could meet is let go under it.
  auto r = shared_->read_locks[slot].unlock();
  if (!r) QERROR("read lock {} release failed: {}", slot, r.error().to_string());
}

Result<std::optional<ReadLockGrant>> InProcessWalCoordination::try_begin_read_tx(const WalSnapshot& s) {
  if (s.max_frame > 0xffffffffull)
    return Err(TolveError::internal("max_frame exceeds u32 read mark range"));
  auto& locks = shared_->read_locks;
  if (s.max_frame == s.nbackfills) {
    if (!locks[0].try_shared()) return std::optional<ReadLockGrant>{};
    if (state_equals(s)) return std::optional<ReadLockGrant>{ReadLockGrant{ReadLockKind::Lock0, 0}};
    unlock_slot(0);
    return std::optional<ReadLockGrant>{};
  }
  const auto mark = shared_->choose_read_mark(static_cast<uint32_t>(s.max_frame));
  if (!mark) return std::optional<ReadLockGrant>{};
  if (!locks[mark->slot].try_shared()) return std::optional<ReadLockGrant>{};
  if (locks[mark->slot].value() == mark->mark && state_equals(s))
    return std::optional<ReadLockGrant>{ReadLockGrant{ReadLockKind::Mark, mark->slot}};
  unlock_slot(mark->slot);
  return std::optional<ReadLockGrant>{};
}

void InProcessWalCoordination::end_read_tx(ReadLockGrant lock) {
  switch (lock.kind) {
    case ReadLockKind::NoLock:
      return;
    case ReadLockKind::Lock0:
      unlock_slot(0);
      return;
    case ReadLockKind::Mark:
      unlock_slot(lock.slot);
      return;
  }
}

bool InProcessWalCoordination::try_begin_write_tx() {
  std::shared_lock g(shared_->rw);
  return shared_->write_lock.try_exclusive();
}

void InProcessWalCoordination::end_write_tx() {
  std::shared_lock g(shared_->rw);
  auto r = shared_->write_lock.unlock();
  if (!r) QERROR("write lock release failed: {}", r.error().to_string());
}

Result<bool> InProcessWalCoordination::acquire_checkpoint_guard(const CheckpointMode& mode) {
  std::shared_lock g(shared_->rw);
  auto& ck = shared_->checkpoint_lock;
  auto& r0 = shared_->read_locks[0];
  auto& wl = shared_->write_lock;
  if (!ck.try_exclusive()) {
    QDEBUG("CheckpointGuard::new: checkpoint lock failed, returning Busy");
    return Err(TolveError::busy());
  }
  const bool full = mode.kind == CheckpointMode::Kind::Full;
  if (!r0.try_exclusive()) {
    (void)ck.unlock();
    if (full)
      QDEBUG("CheckpointGuard: read0 lock failed (Full), Busy");
    else
      QDEBUG("CheckpointGuard: read0 lock failed, returning Busy");
    return Err(TolveError::busy());
  }
  if (mode.kind == CheckpointMode::Kind::Passive) return false;
  if (!wl.try_exclusive()) {
    if (full) {
      (void)r0.unlock();
      (void)ck.unlock();
      QDEBUG("CheckpointGuard: write lock failed (Full), Busy");
    } else {
      (void)ck.unlock();
      (void)r0.unlock();
      QDEBUG("CheckpointGuard: write lock failed, returning Busy");
    }
    return Err(TolveError::busy());
  }
  return true;
}

Result<bool> InProcessWalCoordination::acquire_vacuum_checkpoint_guard_from_held_lock() {
  std::shared_lock g(shared_->rw);
  auto& ck = shared_->checkpoint_lock;
  auto& r0 = shared_->read_locks[0];
  if (!r0.try_exclusive()) {
    (void)ck.unlock();
    QDEBUG("CheckpointGuard: held VACUUM read0 lock failed, returning Busy");
    return Err(TolveError::busy());
  }
  if (!shared_->write_lock.try_exclusive()) {
    (void)r0.unlock();
    (void)ck.unlock();
    QDEBUG("CheckpointGuard: held VACUUM write lock failed, returning Busy");
    return Err(TolveError::busy());
  }
  return true;
}

void InProcessWalCoordination::release_checkpoint_guard(bool holds_writer) {
  std::shared_lock g(shared_->rw);
  if (holds_writer) (void)shared_->write_lock.unlock();
  (void)shared_->read_locks[0].unlock();
  (void)shared_->checkpoint_lock.unlock();
}

Result<uint64_t> InProcessWalCoordination::determine_max_safe_checkpoint_frame(uint64_t max_frame) {
  if (max_frame > 0xffffffffull)
    return Err(TolveError::internal("max_frame exceeds u32 read mark range"));
  std::shared_lock g(shared_->rw);
  uint64_t safe = max_frame;
  for (size_t i = 1; i < WAL_READ_LOCK_SLOTS; ++i) {
    auto& l = shared_->read_locks[i];
    uint32_t v = l.value();
    if (v >= safe) continue;
    if (l.try_exclusive()) {
      (void)l.set_value(i == 1 ? static_cast<uint32_t>(safe) : READ_MARK_NOT_USED);
      (void)l.unlock();
    } else {
      safe = v;
    }
  }
  return safe;
}

std::optional<uint64_t> InProcessWalCoordination::min_pinned_read_frame() const {
  std::shared_lock g(shared_->rw);
  std::optional<uint64_t> min;
  for (size_t i = 1; i < WAL_READ_LOCK_SLOTS; ++i) {
    const auto& l = shared_->read_locks[i];
    if ((l.raw() & 0xfffffffeull) == 0) continue;
    uint32_t v = l.value();
    if (v == READ_MARK_NOT_USED) continue;
    if (!min || v < *min) min = v;
  }
  return min;
}

Result<WalSnapshot> InProcessWalCoordination::begin_restart(io::IO& io) {
  auto& locks = shared_->read_locks;
  {
    std::shared_lock g(shared_->rw);
    for (size_t i = 1; i < WAL_READ_LOCK_SLOTS; ++i) {
      if (locks[i].try_exclusive()) {
        (void)locks[i].set_value(READ_MARK_NOT_USED);
        continue;
      }
      for (size_t j = 1; j < i; ++j) (void)locks[j].unlock();
      return Err(TolveError::busy());
    }
  }
  std::unique_lock g(shared_->rw);
  WalChecksum header_sum;
  {
    std::lock_guard h(shared_->header_lock);
    WalHeader& hd = shared_->wal_header;
    hd.checkpoint_seq += 1;
    hd.salt_1 += 1;
    hd.salt_2 = static_cast<uint32_t>(io.generate_random_number());
    header_sum = hd.checksum();
  }
  shared_->max_frame.store(0);
  shared_->nbackfills.store(0);
  shared_->last_checksum = header_sum;
  shared_->initialized.store(false);
  {
    std::lock_guard c(shared_->frame_cache_lock);
    shared_->frame_cache.clear();
    shared_->max_cached_frame.store(0);
  }
  for (size_t i = 0; i < WAL_READ_LOCK_SLOTS; ++i) {
    auto r = locks[i].set_value(i < 2 ? 0u : READ_MARK_NOT_USED);
    if (!r) return Err(TolveError::internal("must hold exclusive lock"));
  }
  return load_snapshot_locked();
}

void InProcessWalCoordination::end_restart() {
  std::shared_lock g(shared_->rw);
  for (size_t i = 1; i < WAL_READ_LOCK_SLOTS; ++i) (void)shared_->read_locks[i].unlock();
}

Result<std::optional<WalSnapshot>> InProcessWalCoordination::try_restart_log_for_write(io::IO& io) {
  auto& r0 = shared_->read_locks[0];
  // Only when this writer is read lock 0's sole holder may it take the slot
  // over; any other reader there still reads the database file as it is.
  if (!r0.cas_low(QuarnRwLock::kShared, QuarnRwLock::kExclusive)) return std::optional<WalSnapshot>{};
  auto r = begin_restart(io);
  r0.store_low(QuarnRwLock::kShared);
  if (!r) return Err(r.error());
  end_restart();
  return std::optional<WalSnapshot>{*r};
}

Result<std::shared_ptr<io::File>> InProcessWalCoordination::prepare_truncate() {
  if (!shared_->enabled.load()) return Err(TolveError::internal("WAL must be enabled"));
  shared_->initialized.store(false);
  std::shared_lock g(shared_->rw);
  if (!shared_->file) return Err(TolveError::internal("WAL file not open"));
  return shared_->file;
}

WalHeader InProcessWalCoordination::wal_header() const { return shared_->header_copy(); }

Result<std::shared_ptr<io::File>> InProcessWalCoordination::wal_file() const {
  if (!shared_->enabled.load()) return Err(TolveError::internal("WAL must be enabled"));
  // The file is set when the shared state is made, before any connection
  // can reach it, and never replaced: read without the lock (every read
  // transaction's begin asks).
  if (!shared_->file) return Err(TolveError::internal("WAL file not open"));
  return shared_->file;
}

bool InProcessWalCoordination::wal_is_initialized() const { return shared_->initialized.load(); }

std::optional<WalHeader> InProcessWalCoordination::prepare_wal_header(io::IO& io,
                                                                      uint16_t encoded_page_size) {
  std::unique_lock g(shared_->rw);
  if (shared_->initialized.load()) return std::nullopt;
  WalHeader copy;
  {
    std::lock_guard h(shared_->header_lock);
    WalHeader& hd = shared_->wal_header;
    hd.magic = WAL_MAGIC_LE;
    if (hd.page_size == 0) hd.page_size = encoded_page_size == 1 ? 65536u : encoded_page_size;
    if (hd.salt_1 == 0 && hd.salt_2 == 0) {
      hd.salt_1 = static_cast<uint32_t>(io.generate_random_number());
      hd.salt_2 = static_cast<uint32_t>(io.generate_random_number());
    }
    auto sum = compute_wal_header_checksum(hd);
    hd.checksum_1 = sum.first;
    hd.checksum_2 = sum.second;
    copy = hd;
  }
  shared_->last_checksum = copy.checksum();
  return copy;
}

void InProcessWalCoordination::mark_initialized() { shared_->initialized.store(true); }

Result<void> InProcessWalCoordination::reserve_frames(uint64_t max_frame, uint64_t new_frames) {
  return catch_exceptions([&]() -> Result<void> {
    std::shared_lock g(shared_->rw);
    std::lock_guard c(shared_->frame_cache_lock);
    shared_->frame_cache.reserve(max_frame, new_frames);
    return {};
  });
}

void InProcessWalCoordination::cache_frame(uint64_t page, uint64_t frame) {
  std::shared_lock g(shared_->rw);
  std::lock_guard c(shared_->frame_cache_lock);
  // A number reused after a rollback or restart drops what the index says
  // about it and later frames.
  shared_->frame_cache.add(page, frame);
  shared_->max_cached_frame.store(frame);
}

void InProcessWalCoordination::rollback_cache(uint64_t frame) {
  std::shared_lock g(shared_->rw);
  std::lock_guard c(shared_->frame_cache_lock);
  shared_->frame_cache.truncate_after(frame);
  if (shared_->max_cached_frame.load() > frame) shared_->max_cached_frame.store(frame);
}

}  // namespace quarn_core::storage
