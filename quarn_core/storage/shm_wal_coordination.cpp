/*
 * Coordinates one write-ahead log between processes by pairing this process's own state (shared_,
 * partly driven through fallback_) with a mapped file that all of them see (authority_). A reader
 * takes a local read lock, stores a slot in the mapped file, and then checks its snapshot again.
 * Writers and checkpoints take the mapped lock before the local one and give them back in the
 * opposite order. Commits, backfills and restarts change the local state first and the mapped
 * header afterwards. Frame look-ups use the local cache where it covers the range asked for and
 * the mapped index otherwise. A failure in the mapped bookkeeping goes through distrust, after
 * which new transactions and checkpoints are refused.
 */
#include "quarn_core/storage/shm_wal_coordination.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "quarn_core/exception_error.h"
#include "quarn_core/io/io.h"
#include "quarn_core/log.h"
#include "quarn_core/storage/checkpoint.h"

namespace quarn_core::storage {

namespace {

using Grant = std::optional<ReadLockGrant>;

// The sequence and both salts must agree, since together they name one generation of the log. An
// invalid coverage matches no generation, so callers then start from an empty cache.
bool same_generation(const FrameCacheCoverage& c, const SharedWalCoordinationHeader& h) {
  return c.valid && c.checkpoint_seq == h.checkpoint_seq && c.salt_1 == h.salt_1 && c.salt_2 == h.salt_2;
}

bool same_generation(const SharedWalCoordinationHeader& a, const SharedWalCoordinationHeader& b) {
  return a.checkpoint_seq == b.checkpoint_seq && a.salt_1 == b.salt_1 && a.salt_2 == b.salt_2;
}

}  // namespace

// owner_ is built from the member authority_ because the parameter has been moved from by then. So
// authority_ must stay declared before owner_ in the class, and must not be null.
ShmWalCoordination::ShmWalCoordination(WalFileSharedRef shared,
                                       std::shared_ptr<MappedSharedWalCoordination> authority,
                                       std::shared_ptr<io::IO> io)
    : shared_(shared),
      fallback_(shared),
      authority_(std::move(authority)),
      io_(std::move(io)),
      owner_(authority_->owner_record()) {}

ShmWalCoordination::~ShmWalCoordination() {
  // A handle dropped inside a read transaction still gives its slot back.
  (void)drop_reader_slot();
}

std::string ShmWalCoordination::debug() const {
  std::string reader = "None";
  {
    std::lock_guard g(active_reader_mutex_);
    if (active_reader_) reader = fmt::format("Some({})", active_reader_->debug());
  }
  return fmt::format(
      "ShmWalCoordination {{ shared: {}, fallback: {}, authority: {}, active_reader: {}, owner: {} }}",
      shared_->debug(), fallback_.debug(), authority_->debug(), reader, owner_.debug());
}

// The error is read back from the authority instead of being returned as passed, so that a caller
// reports the reason the mapped file now carries. The dereference relies on mark_untrusted leaving
// a reason behind.
TolveError ShmWalCoordination::distrust(TolveError e) const {
  authority_->mark_untrusted(e);
  return *authority_->untrusted();
}

Result<void> ShmWalCoordination::check_trusted() const {
  if (auto e = authority_->untrusted()) return Err(std::move(*e));
  return {};
}

// The fields are taken from one copy of the header. Separate reads could pair the max_frame of one
// commit with the checksum of another.
WalSnapshot ShmWalCoordination::load_snapshot() const {
  const SharedWalCoordinationHeader h = authority_->read_header_snapshot();
  return WalSnapshot{h.max_frame, h.nbackfills, {h.checksum_1, h.checksum_2}, h.transaction_count,
                     h.checkpoint_seq};
}

// nbackfills is part of the comparison, so a snapshot goes stale through a checkpoint's progress
// as well as through a commit. With max_frame 90 on both sides, a backfill moving from 40 to 60 is
// already a mismatch.
bool ShmWalCoordination::header_matches(const SharedWalCoordinationHeader& h, const WalSnapshot& s) const {
  return h.max_frame == s.max_frame && h.nbackfills == s.nbackfills && h.checkpoint_seq == s.checkpoint_seq &&
         h.transaction_count == s.transaction_count && h.checksum_1 == s.last_checksum.first &&
         h.checksum_2 == s.last_checksum.second;
}

// ---------------------------------------------------------------- frame index

bool ShmWalCoordination::local_cache_covers(uint64_t hi) const {
  // Compares the frame number alone. Coverage of another checkpoint_seq is invalidated beforehand,
  // in ensure_local_frame_cache_covers.
  std::lock_guard c(shared_->coverage_lock);
  return shared_->frame_cache_coverage.valid && shared_->frame_cache_coverage.max_frame >= hi;
}

// Copies the missing frames from the mapped index without holding local locks, then installs them
// if nothing moved meanwhile. With coverage to 40, hi 100 and a published max_frame of 90, the
// target is 90 and exactly the 50 entries 41 to 90 are expected. The early returns are successes
// that leave the cache as it was, and look-ups beyond its coverage go on using the mapped index.
Result<void> ShmWalCoordination::top_up_local_cache(uint64_t hi) {
  // This process's writer adds frames of its own to the local cache; the
  // mapped index answers until it has published them.
  if (shared_->write_lock.held_exclusive()) return {};
  const SharedWalCoordinationHeader h1 = authority_->read_header_snapshot();
  if (h1.page_size == 0) return {};
  const uint64_t target = std::min(hi, h1.max_frame);
  const FrameCacheCoverage before = shared_->coverage_copy();
  const bool same = same_generation(before, h1);
  // Coverage of another generation counts for nothing: the copy then starts at frame 1 and the old
  // entries are cleared before the new ones go in.
  const uint64_t from = same ? before.max_frame : 0;
  if (same && from >= target) return {};
  auto frames = QTRY(authority_->frames_in_range(from + 1, target));
  // Keeps the loads of the entries ahead of the second header load. Without the fence the header
  // could be read first, and a restart that changed the entries afterwards would go unnoticed.
  std::atomic_thread_fence(std::memory_order_acquire);
  const SharedWalCoordinationHeader h2 = authority_->read_header_snapshot();
  // A restart meanwhile may have reused the entries; an index with fewer
  // entries than frames has overflowed or is being rolled back. Either way
  // the mapped index keeps answering.
  if (!same_generation(h1, h2) || frames.size() != target - from) return {};
  // The right count does not prove a run without gaps: 41, 43, 43 are three entries for the range
  // 41 to 43, yet 42 is missing. Coverage promises every frame up to its maximum.
  for (size_t k = 0; k < frames.size(); ++k)
    if (frames[k].first != from + 1 + k) return {};
  std::lock_guard c(shared_->frame_cache_lock);
  // Asked again under the cache lock, because a writer of this process may have started since the
  // first check and may be adding its own frames.
  if (shared_->write_lock.held_exclusive()) return {};
  // frame_cache_lock comes before coverage_lock here and wherever else this code holds both. The
  // opposite order could deadlock.
  std::lock_guard v(shared_->coverage_lock);
  // Another thread may have topped up or cut back the cache since `before` was copied. Adding the
  // frames then could enter some of them twice or leave a gap.
  if (!(shared_->frame_cache_coverage == before)) return {};
  if (!same) shared_->frame_cache.clear();
  // The index yields (frame, page) while the cache takes (page, frame), hence the swapped
  // arguments.
  for (const auto& [frame, page] : frames) shared_->frame_cache.add(page, frame);
  shared_->max_cached_frame.store(target);
  shared_->frame_cache_coverage = FrameCacheCoverage{target, h1.checkpoint_seq, h1.salt_1, h1.salt_2, true};
  return {};
}

// Success means that look-ups for the snapshot can be answered, not that the local cache holds all
// its frames. While the mapped index has not overflowed it can answer for whatever the top-up
// skipped. Once it has overflowed, the local cache is the sole source and must cover the whole
// snapshot.
Result<void> ShmWalCoordination::ensure_local_frame_cache_covers(const WalFile&, const WalSnapshot& s) {
  QTRY_VOID(check_trusted());
  if (s.max_frame == 0) return {};
  if (!authority_->frame_index_overflowed()) {
    {
      std::lock_guard c(shared_->coverage_lock);
      const FrameCacheCoverage cov = shared_->frame_cache_coverage;
      if (cov.valid && cov.checkpoint_seq == s.checkpoint_seq && cov.max_frame >= s.max_frame) return {};
      // A cache of another generation must not answer look-ups of this one.
      if (cov.valid && cov.checkpoint_seq != s.checkpoint_seq) shared_->frame_cache_coverage.valid = false;
    }
    auto r = top_up_local_cache(s.max_frame);
    if (!r) return Err(distrust(std::move(r).error()));
    return {};
  }
  const SharedWalCoordinationHeader h = authority_->read_header_snapshot();
  const FrameCacheCoverage cov = shared_->coverage_copy();
  // Snapshot, published header and cache must all belong to one generation, and the cache must
  // reach the snapshot's last frame. Anything less ends in Busy, because the overflowed index
  // cannot fill the gap.
  if (h.checkpoint_seq == s.checkpoint_seq && same_generation(cov, h) && cov.max_frame >= s.max_frame) return {};
  if (h.checkpoint_seq == s.checkpoint_seq)
    QDEBUG(
        "refusing live overflow fallback refresh on a read path because it would require blocking WAL scan I/O | "
        "snapshot={}, coverage_max_frame={}, coverage_valid={}",
        s.debug(), cov.max_frame, cov.valid);
  return Err(TolveError::busy());
}

// A watermark replaces the upper bound and drops the lower one to 0, though it must itself reach
// min_frame. With min_frame 10, a watermark of 50 searches 0 to 50 and a watermark of 5 finds
// nothing. Without one the search runs from min_frame to max_frame.
std::optional<uint64_t> ShmWalCoordination::find_frame(uint64_t page, uint64_t min_frame, uint64_t max_frame,
                                                       std::optional<uint64_t> watermark) const {
  const uint64_t upper = watermark ? *watermark : max_frame;
  if (local_cache_covers(upper) || authority_->frame_index_overflowed())
    return fallback_.find_frame(page, min_frame, max_frame, watermark);
  uint64_t lo = min_frame, hi = max_frame;
  if (watermark) {
    if (*watermark < min_frame) return std::nullopt;
    lo = 0;
    hi = *watermark;
  } else if (min_frame > max_frame) {
    return std::nullopt;
  }
  auto r = authority_->find_latest_frame(page, lo, hi);
  // The return type has no room for an error, so the failure is recorded in the trust state and
  // the page is reported as not found. Later calls to check_trusted then return the error.
  if (!r) {
    (void)distrust(std::move(r).error());
    return std::nullopt;
  }
  // A frame outside the bounds is treated as not found, so that a reader is not handed one newer
  // than its snapshot.
  if (*r && (**r < lo || **r > hi)) return std::nullopt;
  return *r;
}

std::vector<std::pair<uint64_t, uint64_t>> ShmWalCoordination::iter_latest_frames(uint64_t min_frame,
                                                                                  uint64_t max_frame) const {
  if (local_cache_covers(max_frame) || authority_->frame_index_overflowed())
    return fallback_.iter_latest_frames(min_frame, max_frame);
  auto r = authority_->iter_latest_frames(min_frame, max_frame);
  if (!r) {
    // The file is untrusted from here on: the checkpoint that asked cannot
    // publish the backfill it did not do, nor restart the log.
    (void)distrust(std::move(r).error());
    return {};
  }
  return std::move(*r);
}

// Appends up to `limit` pairs of page and newest frame, and returns the frame to pass as `from`
// next time, or a value above max_frame when done. From 1 to 600 the windows are 1 to 256, 257 to
// 512 and 513 to 600, and the result is 601.
uint64_t ShmWalCoordination::latest_frames_from(uint64_t from, uint64_t max_frame, size_t limit,
                                                std::vector<std::pair<uint64_t, uint64_t>>& out) const {
  if (local_cache_covers(max_frame) || authority_->frame_index_overflowed())
    return fallback_.latest_frames_from(from, max_frame, limit, out);
  // The mapped index a window of frames at a time; a frame is its page's
  // newest when the page's look-up in the snapshot names it.
  constexpr uint64_t kWindow = 256;
  uint64_t frame = std::max<uint64_t>(from, 1);
  while (frame <= max_frame) {
    const uint64_t hi = std::min(max_frame, frame + kWindow - 1);
    auto entries = authority_->frames_in_range(frame, hi);
    if (!entries) {
      // As for iter_latest_frames: untrusted, nothing more is copied.
      (void)distrust(std::move(entries).error());
      return max_frame + 1;
    }
    for (const auto& [f, page] : *entries) {
      if (f < frame) continue;
      // Checked before the look-up, so the returned frame has not been examined yet and the next
      // call begins with it. If the last allowed pair came from frame 7, the call returns at entry
      // 8 without asking whether 8 is its page's newest.
      if (limit == 0) return f;
      // The search stops at max_frame so that later commits do not hide a frame. For a page at
      // frames 5 and 9, a max_frame of 9 skips 5 and emits 9, while a max_frame of 8 emits 5.
      auto newest = authority_->find_latest_frame(page, 0, max_frame);
      if (!newest) {
        (void)distrust(std::move(newest).error());
        return max_frame + 1;
      }
      if (*newest && **newest == f) {
        out.emplace_back(page, f);
        --limit;
      }
    }
    frame = hi + 1;
  }
  return frame;
}

// ---------------------------------------------------------------- publication

void ShmWalCoordination::publish_commit(uint64_t max_frame, WalChecksum last_checksum,
                                        uint64_t transaction_count) {
  {
    // wal_header and last_checksum hold the same checksum pair and are changed together under rw,
    // so that a thread holding rw does not find them apart.
    std::unique_lock g(shared_->rw);
    shared_->max_frame.store(max_frame);
    shared_->last_checksum = last_checksum;
    shared_->transaction_count.store(transaction_count);
    std::lock_guard h(shared_->header_lock);
    shared_->wal_header.checksum_1 = last_checksum.first;
    shared_->wal_header.checksum_2 = last_checksum.second;
  }
  authority_->clear_backfill_proof();
  uint64_t previous_max = 0;
  SharedWalCoordinationHeader published;
  authority_->update_header([&](SharedWalCoordinationHeader& h) {
    previous_max = h.max_frame;
    // The published maximum does not move backwards, and the checksums are replaced only when they
    // belong to the frame it ends at. If the header already stands at 120, publishing 100 leaves
    // both 120 and its checksums alone.
    h.max_frame = std::max(h.max_frame, max_frame);
    if (h.max_frame == max_frame) {
      h.checksum_1 = last_checksum.first;
      h.checksum_2 = last_checksum.second;
    }
    h.transaction_count = std::max(h.transaction_count, transaction_count);
    h.visibility_generation += 1;
    published = h;
  });
  // The committing process's cache holds every frame it wrote; when it held
  // every frame before them as well, it now covers the commit.
  std::lock_guard c(shared_->coverage_lock);
  FrameCacheCoverage& cov = shared_->frame_cache_coverage;
  // Coverage grows only if it already reached the previous maximum. Covered to 40 with 40
  // published, a commit to 45 extends it to 45. Covered to 30, it stays at 30, because frames 31
  // to 40 may have come from another process and are not in this cache.
  if (!same_generation(cov, published) || cov.max_frame < previous_max) return;
  if (max_frame == 0)
    cov = FrameCacheCoverage{};
  else if (max_frame > cov.max_frame)
    cov.max_frame = max_frame;
}

void ShmWalCoordination::publish_backfill(uint64_t nbackfills) {
  if (auto e = authority_->untrusted()) {
    // A checkpoint that ran on an untrusted file may not have copied what
    // it claims: nothing is published, and readers keep reading the log.
    QERROR("backfill of {} frames not published: {}", nbackfills, e->to_string());
    return;
  }
  if (test_hooks_.before_backfill_publish) test_hooks_.before_backfill_publish();
  {
    std::unique_lock g(shared_->rw);
    shared_->nbackfills.store(nbackfills);
  }
  // With nothing backfilled there is nothing left to prove, and the proof goes before the header
  // shows zero.
  if (nbackfills == 0) authority_->clear_backfill_proof();
  authority_->update_header([&](SharedWalCoordinationHeader& h) { h.nbackfills = nbackfills; });
}

// The proof ties the backfill count to the size and header checksum given for the database file.
// It counts as durable only once the sync has succeeded, so a caller must not rely on it after an
// error.
Result<void> ShmWalCoordination::install_durable_backfill_proof(uint64_t nbackfills, uint32_t db_pages,
                                                                uint32_t header_crc, io::FileSyncType sync) {
  QTRY_VOID(check_trusted());
  QTRY_VOID(authority_->install_backfill_proof(nbackfills, DatabaseIdentity{db_pages, header_crc}));
  return authority_->sync(*io_, sync);
}

uint32_t ShmWalCoordination::checkpoint_epoch() const { return authority_->published_checkpoint_epoch(); }

uint32_t ShmWalCoordination::bump_checkpoint_epoch() {
  // The old value is read inside the header update, so that reading and raising it form one step.
  // An epoch of 7 returns 7 and leaves 8 in both the mapped header and the local copy.
  uint32_t e = 0;
  authority_->update_header([&](SharedWalCoordinationHeader& h) {
    e = h.checkpoint_epoch;
    h.checkpoint_epoch = e + 1;
  });
  std::unique_lock g(shared_->rw);
  shared_->checkpoint_epoch.store(e + 1);
  return e;
}

// ---------------------------------------------------------------- readers

Result<bool> ShmWalCoordination::publish_reader_slot(uint64_t max_frame) {
  // Answers true when the slot is stored, false when none could be had and the caller may try
  // again, and an error when the bookkeeping is broken. A handle holds one slot at a time, so a
  // second registration means that the last reader's slot was not given back.
  std::lock_guard g(active_reader_mutex_);
  if (active_reader_) return Err(distrust(TolveError::internal("shared reader registration leaked")));
  auto slot = authority_->register_reader_for_snapshot(owner_, max_frame);
  if (!slot) {
    // No slot because the claim found the file's bookkeeping broken.
    QTRY_VOID(check_trusted());
    return false;
  }
  active_reader_ = *slot;
  // The slot must be visible before the snapshot is checked again: a
  // checkpoint in another process that reads the published header after
  // that check then sees the slot too.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return true;
}

// Decides whether an announced checkpoint or restart rules out a snapshot. For a snapshot at 50, a
// reach of 50 does no harm. A reach of 80 refuses it if the header has 90 frames, since newer
// pages may be going into the database file. With a header at 60 the same reach lies beyond the
// published log and is ignored.
Result<bool> ShmWalCoordination::reach_refuses(uint64_t max_frame) const {
  const uint64_t reach = authority_->backfill_reach();
  if (reach <= max_frame) return false;
  if (reach != SHARED_WAL_RESTARTING_REACH) return reach <= authority_->read_header_snapshot().max_frame;
  // Only a live restarter, which holds the writer lock, counts.
  return authority_->writer_lock_active();
}

// The slot is moved out under the mutex and unregistered after it is released. A second call finds
// nothing and succeeds, so end_read_tx and the destructor can both call this.
Result<void> ShmWalCoordination::drop_reader_slot() {
  std::optional<SharedReaderSlot> slot;
  {
    std::lock_guard g(active_reader_mutex_);
    std::swap(slot, active_reader_);
  }
  if (!slot) return {};
  auto r = authority_->unregister_reader_for_snapshot(*slot);
  if (!r) return Err(distrust(std::move(r).error()));
  return {};
}

void ShmWalCoordination::release_local_read_lock(size_t slot) {
  std::shared_lock g(shared_->rw);
  auto r = shared_->read_locks[slot].unlock();
  if (!r) (void)distrust(r.error());
}

// An empty grant means that the snapshot went stale or a lock was taken, and the caller may retry
// with a fresh one. An error means that the mapped file is untrusted or the frame number does not
// fit a 32-bit read mark.
Result<std::optional<ReadLockGrant>> ShmWalCoordination::try_begin_read_tx(const WalSnapshot& s) {
  QTRY_VOID(check_trusted());
  if (s.max_frame > 0xffffffffull) return Err(TolveError::internal("max_frame exceeds u32 read mark range"));
  auto& locks = shared_->read_locks;
  // Publishes the slot and checks the snapshot once more; on any failure
  // the local lock `slot` is released again.
  auto finish = [&](ReadLockGrant grant) -> Result<Grant> {
    if (test_hooks_.before_reader_slot) test_hooks_.before_reader_slot();
    auto published = publish_reader_slot(s.max_frame);
    if (!published || !*published) {
      release_local_read_lock(grant.slot);
      if (!published) return Err(std::move(published).error());
      return Grant{};
    }
    // A checkpoint or restart that scanned the slots before this one was
    // stored has announced its reach; the reach is loaded before the header
    // (a restart clears it only after publishing the new generation).
    auto refused = reach_refuses(s.max_frame);
    if (!refused || *refused || !(load_snapshot() == s)) {
      // Both the slot and the local lock are given back before either error is looked at, so a
      // failure in one does not leave the other held.
      auto dropped = drop_reader_slot();
      release_local_read_lock(grant.slot);
      if (!refused) return Err(distrust(std::move(refused).error()));
      if (!dropped) return Err(std::move(dropped).error());
      return Grant{};
    }
    return Grant{grant};
  };

  // The whole log is already in the database file, for example at max_frame 120 and nbackfills
  // 120, so the reader needs no frames and takes lock 0 instead of a read mark. An empty log, 0
  // and 0, comes here too.
  if (s.max_frame == s.nbackfills) {
    if (!locks[0].try_shared()) return Grant{};
    // Read again after the lock is taken, because a commit may have landed between the snapshot
    // and the lock. Its newer frames would make the equality tested above untrue.
    const SharedWalCoordinationHeader h = authority_->read_header_snapshot();
    if (!(h.nbackfills == s.max_frame && header_matches(h, s))) {
      release_local_read_lock(0);
      return Grant{};
    }
    // Read lock 0 keeps this process's checkpoints out; the slot keeps other
    // processes from backfilling newer frames into the database file this
    // reader reads, and from restarting the log under it.
    return finish(ReadLockGrant{ReadLockKind::Lock0, 0});
  }

  const auto mark = shared_->choose_read_mark(static_cast<uint32_t>(s.max_frame));
  if (!mark) return Grant{};
  const size_t chosen = mark->slot;
  if (!locks[chosen].try_shared()) return Grant{};
  // The mark was chosen before the lock was held, so another thread may have changed it in
  // between. The shared lock pins it from here on, which is why the value is compared now.
  if (locks[chosen].value() != mark->mark || !header_matches(authority_->read_header_snapshot(), s)) {
    release_local_read_lock(chosen);
    return Grant{};
  }
  return finish(ReadLockGrant{ReadLockKind::Mark, chosen});
}

// The mapped slot goes first, whatever the kind of lock. A grant without a local lock may still
// have had one.
void ShmWalCoordination::end_read_tx(ReadLockGrant lock) {
  (void)drop_reader_slot();
  switch (lock.kind) {
    case ReadLockKind::NoLock:
      return;
    case ReadLockKind::Lock0:
      release_local_read_lock(0);
      return;
    case ReadLockKind::Mark:
      if (lock.slot >= WAL_READ_LOCK_SLOTS) {
        (void)distrust(TolveError::internal(fmt::format("read lock slot {} out of range", lock.slot)));
        return;
      }
      release_local_read_lock(lock.slot);
      return;
  }
}

// ---------------------------------------------------------------- writer and checkpoints

bool ShmWalCoordination::try_begin_write_tx() {
  // The mapped writer lock keeps other processes out and the local one keeps out other connections
  // of this process. Both are needed, and the mapped one is given back if the local one is taken.
  if (authority_->untrusted()) return false;
  if (!authority_->try_acquire_writer(owner_)) return false;
  bool local;
  {
    std::shared_lock g(shared_->rw);
    local = shared_->write_lock.try_exclusive();
  }
  if (local) {
    // A live restarter would hold the writer lock that is now ours, so a restart still announced
    // at this point was left by one that died. Clearing it stops it from refusing readers.
    authority_->clear_dead_restart_reach();
    return true;
  }
  if (auto r = authority_->release_writer(owner_); !r) (void)distrust(r.error());
  return false;
}

void ShmWalCoordination::end_write_tx() {
  fallback_.end_write_tx();
  if (auto r = authority_->release_writer(owner_); !r) (void)distrust(r.error());
}

// The result tells whether the writer lock is held as well, which is so in all modes but Passive,
// and it must be passed on to release_checkpoint_guard. The order is mapped checkpoint, mapped
// writer, local checkpoint, read lock 0, local writer. Any failure undoes the steps already taken,
// as recorded in the three flags.
Result<bool> ShmWalCoordination::acquire_checkpoint_guard(const CheckpointMode& mode) {
  QTRY_VOID(check_trusted());
  const bool writer = mode.kind != CheckpointMode::Kind::Passive;
  if (!authority_->try_acquire_checkpoint(owner_)) {
    QDEBUG("CheckpointGuard::new: shared checkpoint lock failed, returning Busy");
    return Err(TolveError::busy());
  }
  // Gives back, in reverse order, what was taken, and answers Busy.
  bool shared_writer = false, local_ck = false, local_r0 = false;
  auto busy = [&](const char* what) -> Result<bool> {
    {
      std::shared_lock g(shared_->rw);
      if (local_r0) (void)shared_->read_locks[0].unlock();
      if (local_ck) (void)shared_->checkpoint_lock.unlock();
    }
    if (shared_writer)
      if (auto r = authority_->release_writer(owner_); !r) return Err(distrust(std::move(r).error()));
    if (auto r = authority_->release_checkpoint(owner_); !r) return Err(distrust(std::move(r).error()));
    QDEBUG("CheckpointGuard: {} failed, returning Busy", what);
    return Err(TolveError::busy());
  };
  if (writer) {
    if (!authority_->try_acquire_writer(owner_)) return busy("shared write lock");
    shared_writer = true;
    authority_->clear_dead_restart_reach();
  }
  std::shared_lock g(shared_->rw);
  if (!shared_->checkpoint_lock.try_exclusive()) {
    // `busy` locks rw itself, and a thread must not lock a shared mutex it already holds. So the
    // guard is released before each call made under it.
    g.unlock();
    return busy("checkpoint lock");
  }
  local_ck = true;
  if (!shared_->read_locks[0].try_exclusive()) {
    g.unlock();
    return busy("read0 lock");
  }
  local_r0 = true;
  if (writer && !shared_->write_lock.try_exclusive()) {
    g.unlock();
    return busy("write lock");
  }
  return writer;
}

// The caller arrives holding the local checkpoint lock and hands it over: the failure paths
// release it, so the caller must not do so again. Success holds the same locks as a checkpoint
// that is not Passive and returns true for release_checkpoint_guard.
Result<bool> ShmWalCoordination::acquire_vacuum_checkpoint_guard_from_held_lock() {
  auto release_local_ck = [&] {
    std::shared_lock g(shared_->rw);
    (void)shared_->checkpoint_lock.unlock();
  };
  if (auto e = authority_->untrusted()) {
    release_local_ck();
    return Err(std::move(*e));
  }
  if (!authority_->try_acquire_checkpoint(owner_)) {
    release_local_ck();
    QDEBUG("CheckpointGuard: held VACUUM shared checkpoint lock failed, returning Busy");
    return Err(TolveError::busy());
  }
  if (!authority_->try_acquire_writer(owner_)) {
    release_local_ck();
    if (auto r = authority_->release_checkpoint(owner_); !r) return Err(distrust(std::move(r).error()));
    QDEBUG("CheckpointGuard: held VACUUM shared write lock failed, returning Busy");
    return Err(TolveError::busy());
  }
  std::shared_lock g(shared_->rw);
  const bool r0 = shared_->read_locks[0].try_exclusive();
  // Tried only after read lock 0 was obtained, so r0 alone tells the clean-up what to unlock and
  // the log line which lock failed.
  const bool wl = r0 && shared_->write_lock.try_exclusive();
  if (wl) return true;
  if (r0) (void)shared_->read_locks[0].unlock();
  (void)shared_->checkpoint_lock.unlock();
  g.unlock();
  if (auto r = authority_->release_writer(owner_); !r) return Err(distrust(std::move(r).error()));
  if (auto r = authority_->release_checkpoint(owner_); !r) return Err(distrust(std::move(r).error()));
  QDEBUG("CheckpointGuard: held VACUUM {} lock failed, returning Busy", r0 ? "write" : "read0");
  return Err(TolveError::busy());
}

void ShmWalCoordination::release_checkpoint_guard(bool holds_writer) {
  fallback_.release_checkpoint_guard(holds_writer);
  if (holds_writer)
    if (auto r = authority_->release_writer(owner_); !r) (void)distrust(r.error());
  if (auto r = authority_->release_checkpoint(owner_); !r) (void)distrust(r.error());
}

Result<uint64_t> ShmWalCoordination::determine_max_safe_checkpoint_frame(uint64_t max_frame) {
  if (max_frame > 0xffffffffull) return Err(TolveError::internal("max_frame exceeds u32 read mark range"));
  QTRY_VOID(check_trusted());
  // This process's own readers set the first limit, then the slots of the mapped file may lower
  // it. With max_frame 200, a local limit of 150 and a slot pinned at 120, 150 is announced and
  // 120 returned.
  uint64_t safe = QTRY(fallback_.determine_max_safe_checkpoint_frame(max_frame));
  // The reach is announced before the slots are scanned: a reader whose
  // slot the scan misses sees it when it checks its snapshot.
  const uint64_t announced = safe;
  const uint64_t before = authority_->announce_backfill(announced);
  auto pinned = authority_->min_active_reader_frame();
  if (!pinned) return Err(distrust(std::move(pinned).error()));
  if (*pinned) safe = std::min(safe, **pinned);
  authority_->settle_backfill(before, std::max(before, announced), safe);
  return safe;
}

// The lower of the local and the mapped pin, or nothing if neither exists. If the slots cannot be
// read, the local answer is returned and the file becomes untrusted, so check_trusted stops a
// checkpoint from starting on it.
std::optional<uint64_t> ShmWalCoordination::min_pinned_read_frame() const {
  std::optional<uint64_t> local = fallback_.min_pinned_read_frame();
  auto pinned = authority_->min_active_reader_frame();
  if (!pinned) {
    (void)distrust(std::move(pinned).error());
    return local;
  }
  if (!*pinned) return local;
  if (!local) return *pinned;
  return std::min(*local, **pinned);
}

// Takes the checksums, transaction count and epoch from the old header, since these carry on
// across a restart, and the sequence and salts from the arguments. The caller must hold the writer
// lock, as the cache is declared complete for a generation that has no frames yet.
void ShmWalCoordination::reset_local_for_new_generation(const SharedWalCoordinationHeader& h, uint32_t seq,
                                                        uint32_t salt_1, uint32_t salt_2) {
  std::unique_lock g(shared_->rw);
  shared_->max_frame.store(0);
  shared_->nbackfills.store(0);
  shared_->last_checksum = {h.checksum_1, h.checksum_2};
  shared_->transaction_count.store(h.transaction_count);
  shared_->checkpoint_epoch.store(h.checkpoint_epoch);
  {
    std::lock_guard hl(shared_->header_lock);
    WalHeader& w = shared_->wal_header;
    if (h.page_size != 0) w.page_size = h.page_size;
    w.checksum_1 = h.checksum_1;
    w.checksum_2 = h.checksum_2;
    w.checkpoint_seq = seq;
    w.salt_1 = salt_1;
    w.salt_2 = salt_2;
  }
  // Makes wal_is_initialized answer false for the new generation until the flag is set again, even
  // though the local header already carries the new salts.
  shared_->initialized.store(false);
  {
    std::lock_guard c(shared_->frame_cache_lock);
    shared_->frame_cache.clear();
    shared_->max_cached_frame.store(0);
    // The new generation starts here, under this process's writer lock:
    // the empty cache is complete for it.
    std::lock_guard v(shared_->coverage_lock);
    shared_->frame_cache_coverage = FrameCacheCoverage{0, seq, salt_1, salt_2, true};
  }
}

// Starts a new generation once no reader needs the old one. The caller must hold read lock 0
// exclusively, because the loops lock the slots from 1 up while the marks of all slots are set
// later. On success those locks stay held until end_restart; on failure they are released here.
Result<WalSnapshot> ShmWalCoordination::begin_restart(io::IO& io) {
  QTRY_VOID(check_trusted());
  auto& locks = shared_->read_locks;
  {
    std::shared_lock g(shared_->rw);
    for (size_t i = 1; i < WAL_READ_LOCK_SLOTS; ++i) {
      if (locks[i].try_exclusive()) {
        (void)locks[i].set_value(READ_MARK_NOT_USED);
        continue;
      }
      // Releases just the slots locked so far: if slot 3 is busy, slots 1 and 2 are unlocked.
      for (size_t j = 1; j < i; ++j) (void)locks[j].unlock();
      return Err(TolveError::busy());
    }
  }
  auto release_marks = [&] {
    std::shared_lock g(shared_->rw);
    for (size_t i = 1; i < WAL_READ_LOCK_SLOTS; ++i) (void)locks[i].unlock();
  };
  // The caller's own read transaction (a writer restarting the log before
  // it writes) does not count as a reader of the old generation.
  std::optional<SharedReaderSlot> own;
  {
    std::lock_guard g(active_reader_mutex_);
    own = active_reader_;
  }
  // Announced before the scan (it fences): a reader whose slot the scan
  // misses sees the restart when it checks its snapshot. Taken back when
  // the restart does not happen.
  const uint64_t before = authority_->announce_backfill(SHARED_WAL_RESTARTING_REACH);
  auto undo = [&] { authority_->settle_backfill(before, SHARED_WAL_RESTARTING_REACH, before); };
  auto live = authority_->min_active_reader_frame_except(own);
  if (!live) {
    undo();
    release_marks();
    return Err(distrust(std::move(live).error()));
  }
  if (*live) {
    undo();
    release_marks();
    QDEBUG("begin_restart: a reader of another process pins frame {}, returning Busy", **live);
    return Err(TolveError::busy());
  }
  if (test_hooks_.before_restart_publish) test_hooks_.before_restart_publish();
  const SharedWalCoordinationHeader h = authority_->read_header_snapshot();
  // Sequence and first salt go up by one and the second salt is drawn at random. From sequence 4
  // and salt 10 the new generation has 5 and 11, so coverage and snapshots of the old one no
  // longer match.
  const uint32_t seq = h.checkpoint_seq + 1;
  const uint32_t salt_1 = h.salt_1 + 1;
  const uint32_t salt_2 = static_cast<uint32_t>(io.generate_random_number());
  reset_local_for_new_generation(h, seq, salt_1, salt_2);
  {
    std::shared_lock g(shared_->rw);
    for (size_t i = 0; i < WAL_READ_LOCK_SLOTS; ++i) {
      // Slots 0 and 1 get mark 0, which suits the empty log, and the rest are unused. Setting a
      // mark fails without the exclusive lock, and the restart is then called off before the
      // header is published.
      if (!locks[i].set_value(i < 2 ? 0u : READ_MARK_NOT_USED)) {
        g.unlock();
        undo();
        release_marks();
        return Err(TolveError::internal("must hold exclusive lock"));
      }
    }
  }
  authority_->clear_backfill_proof();
  SharedWalCoordinationHeader published;
  // The fields change in one update, so that another process does not see the new salts with the
  // old max_frame. This comes after the local reset, as readers may act on the new generation as
  // soon as it is published.
  authority_->update_header([&](SharedWalCoordinationHeader& p) {
    p.max_frame = 0;
    p.nbackfills = 0;
    p.checkpoint_seq = seq;
    p.salt_1 = salt_1;
    p.salt_2 = salt_2;
    published = p;
  });
  // Nothing of the new generation is backfilled yet.
  authority_->set_backfill_reach(0);
  return WalSnapshot{0, 0, {published.checksum_1, published.checksum_2}, published.transaction_count, seq};
}

void ShmWalCoordination::end_restart() { fallback_.end_restart(); }

Result<std::optional<WalSnapshot>> ShmWalCoordination::try_restart_log_for_write(io::IO& io) {
  auto& r0 = shared_->read_locks[0];
  // One compare-and-swap turns the caller's shared hold on slot 0 into an exclusive one without a
  // moment in which it is unlocked. If that fails, the empty result tells the writer to append to
  // the log as it stands.
  if (!r0.cas_low(QuarnRwLock::kShared, QuarnRwLock::kExclusive)) return std::optional<WalSnapshot>{};
  // A checkpoint of another process running now works on the generation
  // this would end: the log is then appended to instead.
  if (!authority_->try_acquire_checkpoint(owner_)) {
    r0.store_low(QuarnRwLock::kShared);
    return std::optional<WalSnapshot>{};
  }
  auto r = begin_restart(io);
  // The shared hold is restored whether or not the restart worked, since the caller's read
  // transaction goes on and will release it. The restart's own error is returned only after the
  // mapped checkpoint lock is free again.
  r0.store_low(QuarnRwLock::kShared);
  if (auto released = authority_->release_checkpoint(owner_); !released) return Err(distrust(std::move(released).error()));
  if (!r) return Err(r.error());
  end_restart();
  return std::optional<WalSnapshot>{*r};
}

// ---------------------------------------------------------------- header and file

Result<std::shared_ptr<io::File>> ShmWalCoordination::prepare_truncate() { return fallback_.prepare_truncate(); }

Result<std::shared_ptr<io::File>> ShmWalCoordination::wal_file() const { return fallback_.wal_file(); }

WalHeader ShmWalCoordination::wal_header() const {
  WalHeader w = shared_->header_copy();
  const SharedWalCoordinationHeader h = authority_->read_header_snapshot();
  // A page size of zero means that no header has been published yet, so the local one is all there
  // is. Otherwise the published fields override the local copy, which may be a generation behind.
  if (h.page_size == 0) return w;
  w.page_size = h.page_size;
  w.checkpoint_seq = h.checkpoint_seq;
  w.salt_1 = h.salt_1;
  w.salt_2 = h.salt_2;
  w.checksum_1 = h.checksum_1;
  w.checksum_2 = h.checksum_2;
  return w;
}

// Changes the state behind shared_ although the method is const. The cached frames are left in
// place, but coverage of another generation is dropped, so local_cache_covers stops trusting them.
void ShmWalCoordination::adopt_authority_into_local() const {
  const SharedWalCoordinationHeader h = authority_->read_header_snapshot();
  {
    std::unique_lock g(shared_->rw);
    shared_->max_frame.store(h.max_frame);
    shared_->nbackfills.store(h.nbackfills);
    shared_->last_checksum = {h.checksum_1, h.checksum_2};
    shared_->transaction_count.store(h.transaction_count);
    shared_->checkpoint_epoch.store(h.checkpoint_epoch);
    std::lock_guard hl(shared_->header_lock);
    WalHeader& w = shared_->wal_header;
    w.page_size = h.page_size;
    w.checkpoint_seq = h.checkpoint_seq;
    w.salt_1 = h.salt_1;
    w.salt_2 = h.salt_2;
    w.checksum_1 = h.checksum_1;
    w.checksum_2 = h.checksum_2;
  }
  std::lock_guard v(shared_->coverage_lock);
  if (!same_generation(shared_->frame_cache_coverage, h)) shared_->frame_cache_coverage = FrameCacheCoverage{};
}

// Published frames imply a written log header, so a max_frame above 0 settles the question. With
// no frames, the local flag counts only if the local header has the published sequence, page size
// and salts. Otherwise another process has restarted the log and its header has yet to be written.
// The answer may bring the local state up to date as a side effect.
bool ShmWalCoordination::wal_is_initialized() const {
  const SharedWalCoordinationHeader h = authority_->read_header_snapshot();
  if (h.page_size == 0) return shared_->initialized.load();
  if (h.max_frame != 0) {
    adopt_authority_into_local();
    shared_->initialized.store(true);
    return true;
  }
  if (shared_->initialized.load()) {
    const WalHeader w = shared_->header_copy();
    if (w.checkpoint_seq == h.checkpoint_seq && w.page_size == h.page_size && w.salt_1 == h.salt_1 &&
        w.salt_2 == h.salt_2)
      return true;
  }
  adopt_authority_into_local();
  shared_->initialized.store(false);
  return false;
}

std::optional<WalHeader> ShmWalCoordination::prepare_wal_header(io::IO& io, uint16_t encoded_page_size) {
  // The fallback prepares the header from the local state, so that state must first catch up with
  // whatever other processes have published.
  if (authority_->read_header_snapshot().page_size != 0) adopt_authority_into_local();
  auto h = fallback_.prepare_wal_header(io, encoded_page_size);
  if (!h) return h;
  {
    // This process's writer starts the generation: its empty cache is
    // complete for it, and its own frames extend the coverage as they are
    // committed.
    std::lock_guard c(shared_->frame_cache_lock);
    shared_->frame_cache.clear();
    shared_->max_cached_frame.store(0);
    std::lock_guard v(shared_->coverage_lock);
    shared_->frame_cache_coverage = FrameCacheCoverage{0, h->checkpoint_seq, h->salt_1, h->salt_2, true};
  }
  // Publishes the new header to other processes. A failure shows up in the trust state, because
  // the return value has no room for it.
  if (auto r = sync_authority_from_local(); !r) (void)distrust(r.error());
  return h;
}

void ShmWalCoordination::mark_initialized() { fallback_.mark_initialized(); }

// Room is made in both indexes before any frame is written, while an error can still be returned.
// cache_frame runs too late for that. Exceptions thrown by the mapped side are turned into an
// error result.
Result<void> ShmWalCoordination::reserve_frames(uint64_t max_frame, uint64_t new_frames) {
  QTRY_VOID(fallback_.reserve_frames(max_frame, new_frames));
  return catch_exceptions([&] { return authority_->reserve_frames(max_frame, new_frames); });
}

void ShmWalCoordination::cache_frame(uint64_t page, uint64_t frame) {
  fallback_.cache_frame(page, frame);
  // Runs after the frame is written, where nothing may fail: a frame the
  // shared index cannot take makes the index untrusted instead.
  auto r = catch_exceptions([&] { return authority_->record_frame(page, frame); });
  if (!r) (void)distrust(r.error());
}

void ShmWalCoordination::rollback_cache(uint64_t frame) {
  fallback_.rollback_cache(frame);
  if (auto r = authority_->rollback_frames(frame); !r) (void)distrust(r.error());
  // The local cache still holds every frame up to `frame` it held before.
  std::lock_guard v(shared_->coverage_lock);
  FrameCacheCoverage& cov = shared_->frame_cache_coverage;
  // Coverage can only shrink here: covered to 90, a rollback to 70 leaves 70, while covered to 50
  // it stays at 50.
  if (cov.valid && cov.max_frame > frame) cov.max_frame = frame;
}

bool ShmWalCoordination::should_checkpoint_on_close() const { return authority_->only_process_with_file_open(); }

// ---------------------------------------------------------------- synchronisation

SharedWalCoordinationHeader ShmWalCoordination::local_authority_snapshot() const {
  SharedWalCoordinationHeader h;
  {
    std::shared_lock g(shared_->rw);
    h.max_frame = shared_->max_frame.load();
    h.nbackfills = shared_->nbackfills.load();
    h.transaction_count = shared_->transaction_count.load();
    h.checkpoint_epoch = shared_->checkpoint_epoch.load();
    h.checksum_1 = shared_->last_checksum.first;
    h.checksum_2 = shared_->last_checksum.second;
  }
  const WalHeader w = shared_->header_copy();
  h.checkpoint_seq = w.checkpoint_seq;
  h.page_size = w.page_size;
  h.salt_1 = w.salt_1;
  h.salt_2 = w.salt_2;
  // The visibility generation and the slot count are carried over from the mapped header, as the
  // local state has no copy of them. Otherwise publishing this header would overwrite them with
  // their defaults.
  const SharedWalCoordinationHeader published = authority_->read_header_snapshot();
  h.visibility_generation = published.visibility_generation;
  h.reader_slot_count = published.reader_slot_count;
  return h;
}

// The header goes out last. By then the old proof is gone, index entries past the local maximum
// are dropped and the reach matches the backfill count, so a process that reads the new header
// finds the rest in step with it.
Result<void> ShmWalCoordination::sync_authority_from_local() {
  const SharedWalCoordinationHeader h = local_authority_snapshot();
  authority_->clear_backfill_proof();
  QTRY_VOID(authority_->rollback_frames(h.max_frame));
  authority_->set_backfill_reach(h.nbackfills);
  authority_->publish_header(h);
  return {};
}

Result<void> ShmWalCoordination::sync_authority_frames_from_local() {
  std::vector<std::pair<uint64_t, uint64_t>> frames;
  {
    std::shared_lock g(shared_->rw);
    std::lock_guard c(shared_->frame_cache_lock);
    // The pages first, then their frames: the analysis cannot see the lock
    // held around a callback.
    std::vector<uint64_t> pages;
    shared_->frame_cache.for_each_page(UINT64_MAX, [&pages](uint64_t page, uint64_t) { pages.push_back(page); });
    for (uint64_t page : pages)
      for (uint64_t frame : shared_->frame_cache.at(page)) frames.emplace_back(frame, page);
  }
  // The cache is grouped by page but the index is filled in frame order. Page 2 at frames 1 and 4
  // and page 7 at frame 3 are recorded as 1, 3, 4. Recording runs on the copy, after the local
  // locks are released.
  std::sort(frames.begin(), frames.end());
  for (const auto& [frame, page] : frames) QTRY_VOID(authority_->record_frame(page, frame));
  return {};
}

Result<bool> ShmWalCoordination::authority_frame_index_matches_local_wal_scan(uint64_t max_frame) const {
  // The two lists are compared element by element, so they must agree in order as well as in
  // content.
  auto mapped = QTRY(authority_->iter_latest_frames(0, max_frame));
  return mapped == fallback_.iter_latest_frames(0, max_frame);
}

// Settles at open which side is right. The local state is published if the mapped header is blank,
// or if this process scanned the log itself and has the file exclusively. In any other case the
// mapped state is adopted.
Result<void> ShmWalCoordination::reconcile_at_open() {
  QTRY_VOID(check_trusted());
  const SharedWalCoordinationHeader h = authority_->read_header_snapshot();
  SharedWalCoordinationHeader blank;
  // The slot count is copied so that it cannot decide the comparison: a header with nothing else
  // set still counts as blank.
  blank.reader_slot_count = h.reader_slot_count;
  // A state taken over from the file has no frame cache to publish: the
  // file already holds what it was taken from.
  const bool scanned = shared_->built_from_scan.load();
  if (h == blank || (scanned && authority_->open_mode() == SharedWalCoordinationOpenMode::Exclusive)) {
    // The order matters: old index entries go first, then the header is published, then the frames
    // are recorded. Recording them earlier would let the rollback inside sync_authority_from_local
    // work on entries just added.
    authority_->discard_durable_frame_index_for_exclusive_rebuild();
    QTRY_VOID(sync_authority_from_local());
    return sync_authority_frames_from_local();
  }
  adopt_authority_into_local();
  return {};
}

}  // namespace quarn_core::storage
