// WalFile's checkpoint: copies, for every page in the log, its newest frame up
// to a safe limit into the database file, and in Restart and Truncate mode
// starts a new log generation. A resumable state machine: each call either
// finishes with a result or returns the group of completions to wait for.
#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <span>

#include <fmt/format.h>

#include "quarn_core/io/io.h"
#include "quarn_core/io/sync_io.h"
#include "quarn_core/log.h"
#include "quarn_core/storage/buffer_pool.h"
#include "quarn_core/storage/wal.h"

namespace quarn_core::storage {

bool WalFile::should_checkpoint() const {
  WalSnapshot s = coordination_->load_snapshot();
  return s.nbackfills + checkpoint_threshold_ < s.max_frame;
}

Result<void> WalFile::install_durable_backfill_proof(uint64_t nbackfills, uint32_t db_pages,
                                                     uint32_t header_crc, io::FileSyncType sync_type) {
  return coordination_->install_durable_backfill_proof(nbackfills, db_pages, header_crc, sync_type);
}

Result<void> WalFile::publish_backfill(uint64_t n) {
  WalSnapshot s = coordination_->load_snapshot();
  if (n < s.nbackfills || n > s.max_frame)
    return Err(TolveError::internal(fmt::format(
        "published backfill must stay within the current WAL generation | publish_backfill={}, "
        "current_nbackfills={}, current_max_frame={}",
        n, s.nbackfills, s.max_frame)));
  coordination_->publish_backfill(n);
  return {};
}

void WalFile::abort_checkpoint() {
  {
    std::lock_guard g(guard_mu_);
    checkpoint_guard_.reset();
  }
  {
    std::unique_lock g(ongoing_mu_);
    ongoing_.reset();
  }
  syncing_->store(false);
}

io::IOStep<CheckpointResult> WalFile::checkpoint(CheckpointPager& pager, CheckpointMode mode) {
  return run_checkpoint(pager, mode, false);
}

io::IOStep<CheckpointResult> WalFile::vacuum_checkpoint_with_held_lock(CheckpointPager& pager) {
  return run_checkpoint(pager, CheckpointMode::truncate(), true);
}

io::IOStep<CheckpointResult> WalFile::run_checkpoint(CheckpointPager& pager, const CheckpointMode& mode,
                                                     bool held_lock) {
  auto r = checkpoint_inner(pager, mode, held_lock);
  if (r) return r;
  QERROR("WAL checkpoint failed: {}", r.error().to_string());
  {
    std::lock_guard g(guard_mu_);
    checkpoint_guard_.reset();
  }
  {
    // A failed run leaves nothing behind: page images it gathered would be
    // written by the next run although they may belong to frames that are
    // no longer the newest.
    std::unique_lock g(ongoing_mu_);
    ongoing_.reset();
  }
  return r;
}

Result<bool> WalFile::process_pending_reads() {
  auto& reads = ongoing_.pending_reads;
  std::optional<CompletionError> err;
  bool drained = false;
  std::vector<InflightRead> keep;
  keep.reserve(reads.size());
  for (auto& r : reads) {
    if (!r.completion.finished()) {
      keep.push_back(std::move(r));
      continue;
    }
    if (auto e = r.completion.get_error()) {
      err = *e;
      continue;
    }
    io::BufferRef b;
    {
      std::lock_guard g(r.slot->mu);
      b = std::move(r.slot->buf);
    }
    if (b) {
      ongoing_.backfill_batch.insert(r.page_id, std::move(b));
      drained = true;
    } else {
      err = CompletionError::io_error(0, "read");
    }
  }
  reads = std::move(keep);
  if (err) return Err(TolveError::completion(*err));
  return drained;
}

namespace {

// The image of `frame` read at once into a buffer of the pool; nullopt when
// `file` does not read within the call.
Result<std::optional<io::BufferRef>> read_frame_now(io::File& file, const BufferPool& pool, uint64_t page_size,
                                                    uint64_t frame) {
  if (frame == 0) return Err(TolveError::internal("Frame ID must be 1-based"));
  if (pool.page_size_set() && pool.page_size() != page_size)
    return Err(TolveError::corrupt(
        fmt::format("WAL page size {} differs from the database page size {}", page_size, pool.page_size())));
  io::BufferRef b = pool.allocate_for_read(page_size);
  const uint64_t at = wal_frame_offset(frame, page_size) + WAL_FRAME_HEADER_SIZE;
  auto now = io::pread_now(file, at, b->as_mut_slice());
  if (!now) return std::optional<io::BufferRef>{};
  if (!*now) return Err(now->error());
  if (**now != page_size)
    return Err(TolveError::completion(CompletionError::short_read_wal_frame(at, page_size, **now)));
  return std::optional<io::BufferRef>{std::move(b)};
}

// The rest of the copy done within the call, for a log and a database file
// that both take their I/O at once and store pages as they are: each frame
// not cached is read into a slot of one buffer kept for the whole copy, and
// each run of consecutive pages (in frame order, a batch at most) goes to
// the database file as one write. The buffer holds a quarter of a batch
// and a run also ends when its slots are full: a whole batch of them would
// stand beside a full page cache after every large commit. A failure stops
// the copy where it is, as a failed batch does: what was written stays
// written, nothing is published, and the next run copies every frame again.
Result<void> copy_now(OngoingCheckpoint& oc, const WalCoordination& coordination, CheckpointPager& pager,
                      io::File& wal, const BufferPool& pool, uint64_t page_size, uint32_t epoch) {
  constexpr size_t kRun = CHECKPOINT_BATCH_PAGES;
  constexpr size_t kSlots = kRun / 4;
  std::unique_ptr<uint8_t[]> slots;
  size_t slots_used = 0;
  std::array<std::span<const uint8_t>, kRun> images;
  // The cached images of the run, kept alive until it is written.
  std::array<io::BufferRef, kRun> held;
  size_t n = 0, n_held = 0;
  uint64_t first = 0;
  auto flush = [&]() -> Result<void> {
    if (n == 0) return {};
    auto r = pager.write_pages_now(first, std::span<const std::span<const uint8_t>>(images.data(), n));
    for (size_t i = 0; i < n_held; ++i) held[i].reset();
    n = n_held = slots_used = 0;
    return r;
  };
  for (;;) {
    if (oc.window_pos >= oc.window.size()) {
      if (oc.next_frame > oc.max_frame) break;
      oc.window.clear();
      oc.window_pos = 0;
      oc.next_frame = coordination.latest_frames_from(oc.next_frame, oc.max_frame, CHECKPOINT_BATCH_PAGES, oc.window);
      continue;
    }
    const auto [page, frame] = oc.window[oc.window_pos];
    if (frame == 0) return Err(TolveError::internal("Frame ID must be 1-based"));
    if (n == kRun || slots_used == kSlots || (n != 0 && page != first + n)) QTRY_VOID(flush());
    if (n == 0) first = page;
    auto cached = QTRY(pager.cache_get_for_checkpoint(page, frame, epoch));
    if (cached) {
      if (!*cached) return Err(TolveError::internal("buffer missing"));
      images[n++] = (*cached)->as_slice();
      held[n_held++] = std::move(*cached);
    } else {
      if (!slots) {
        // Asked of the log's header once a frame is read from it, as the
        // copy through batches asks it.
        if (pool.page_size_set() && pool.page_size() != page_size)
          return Err(TolveError::corrupt(
              fmt::format("WAL page size {} differs from the database page size {}", page_size, pool.page_size())));
        slots.reset(new uint8_t[kSlots * page_size]);
      }
      const std::span<uint8_t> slot(slots.get() + slots_used * page_size, page_size);
      const uint64_t at = wal_frame_offset(frame, page_size) + WAL_FRAME_HEADER_SIZE;
      auto got = io::pread_now(wal, at, slot);
      if (!got) return Err(TolveError::internal("the log file is not read within the call"));
      if (!*got) return Err(std::move(*got).error());
      if (**got != page_size)
        return Err(TolveError::completion(CompletionError::short_read_wal_frame(at, page_size, **got)));
      ++slots_used;
      images[n++] = slot;
    }
    ++oc.window_pos;
  }
  return flush();
}

}  // namespace

Result<io::Completion> WalFile::issue_wal_read_into_buffer(uint64_t page, uint64_t frame, InflightRead& out) {
  if (frame == 0) return Err(TolveError::internal("Frame ID must be 1-based"));
  const uint64_t page_size = coordination_->wal_header().page_size;
  const uint64_t offset = wal_frame_offset(frame, page_size);
  auto slot = std::make_shared<InflightRead::Slot>();
  QDEBUG("Issuing WAL read: page_id={}, frame_id={}, offset={}", page, frame, offset);
  auto file = QTRY(coordination_->wal_file());
  io::ReadCallback cb = [slot](io::ReadOutcome o) -> std::optional<CompletionError> {
    if (!o) return std::nullopt;
    auto& [b, n] = *o;
    if (n >= 0 && static_cast<size_t>(n) == b->len()) {
      std::lock_guard g(slot->mu);
      slot->buf = b;
    }
    return std::nullopt;
  };
  auto c = QTRY(begin_read_wal_frame(file, offset + WAL_FRAME_HEADER_SIZE, *buffer_pool_, page_size, std::move(cb),
                                     page, io_context()));
  out.slot = slot;
  out.completion = c;
  out.page_id = page;
  return c;
}

Result<io::IOResult<CheckpointResult>> WalFile::checkpoint_inner(CheckpointPager& pager,
                                                                 const CheckpointMode& mode, bool held_lock) {
  using Kind = CheckpointMode::Kind;
  for (;;) {
    CheckpointState state;
    {
      std::shared_lock g(ongoing_mu_);
      state = ongoing_.state;
      QTRACE("checkpoint_inner: {}", ongoing_.debug());
    }
    switch (state) {
      case CheckpointState::Start: {
        WalSnapshot s1 = coordination_->load_snapshot();
        QDEBUG("shared_wal: max_frame={}, nbackfills={}", s1.max_frame, s1.nbackfills);
        if (s1.max_frame <= s1.nbackfills && held_lock)
          return Err(TolveError::internal(fmt::format(
              "held checkpoint-lock path requires WAL frames to backfill | max_frame={}, nbackfills={}", s1.max_frame,
              s1.nbackfills)));
        if (s1.max_frame <= s1.nbackfills && !mode.restarts()) {
          CheckpointResult r;
          r.wal_max_frame = s1.max_frame;
          r.wal_total_backfilled = s1.nbackfills;
          return io::IOResult<CheckpointResult>::done(std::move(r));
        }
        {
          std::lock_guard g(guard_mu_);
          bool keep = checkpoint_guard_ &&
                      ((checkpoint_guard_->kind() == CheckpointLocks::Kind::Read0 && mode.kind == Kind::Passive) ||
                       (checkpoint_guard_->kind() == CheckpointLocks::Kind::Writer && mode.restarts()));
          if (!keep) {
            checkpoint_guard_.reset();
            bool writer = held_lock ? QTRY(coordination_->acquire_vacuum_checkpoint_guard_from_held_lock())
                                    : QTRY(coordination_->acquire_checkpoint_guard(mode));
            checkpoint_guard_.emplace(writer ? CheckpointLocks::Kind::Writer : CheckpointLocks::Kind::Read0,
                                      coordination_);
          }
        }
        WalSnapshot s2 = coordination_->load_snapshot();
        uint64_t safe = QTRY(coordination_->determine_max_safe_checkpoint_frame(s2.max_frame));
        uint64_t limit = safe;
        if (mode.kind == Kind::Passive && mode.upper_bound_inclusive) {
          limit = std::min(safe, *mode.upper_bound_inclusive);
        } else if (mode.kind == Kind::Truncate && mode.upper_bound_inclusive &&
                   *mode.upper_bound_inclusive < safe) {
          QDEBUG("abort checkpoint because latest frame in WAL is greater than upper_bound in TRUNCATE mode: {} != {}",
                 safe, *mode.upper_bound_inclusive);
          return Err(TolveError::busy());
        }
        // From the snapshot taken under the checkpoint locks: a log restart
        // between s1 and the locks would make s1's count one of another
        // generation.
        uint64_t minf = s2.nbackfills + 1;
        {
          std::unique_lock g(ongoing_mu_);
          ongoing_.min_frame = minf;
          ongoing_.max_frame = limit;
        }
        WalSnapshot s3 = coordination_->load_snapshot();
        s3.max_frame = limit;
        QTRY_VOID(coordination_->ensure_local_frame_cache_covers(*this, s3));
        QDEBUG("checkpoint_inner::Start: min_frame={}, max_frame={}", minf, limit);
        {
          std::unique_lock g(ongoing_mu_);
          // The frame index is walked in frame order as the copy goes: only
          // frames up to `limit` are asked for, and no writer changes them
          // while the checkpoint lock is held (a writer only appends past
          // the published end or rolls back its own frames beyond it).
          ongoing_.window.clear();
          ongoing_.window.reserve(CHECKPOINT_BATCH_PAGES);
          ongoing_.window_pos = 0;
          ongoing_.next_frame = minf;
          ongoing_.inflight_writes.clear();
          ongoing_.pending_reads.clear();
          ongoing_.pending_reads.reserve(CHECKPOINT_MAX_PENDING_READS);
          ongoing_.backfill_batch.clear();
          ongoing_.state = CheckpointState::Processing;
          ongoing_.started_at = io_->current_time_monotonic();
        }
        QDEBUG("checkpoint_start(min_frame={}, max_frame={})", minf, limit);
        break;
      }
      case CheckpointState::Processing: {
        std::unique_lock g(ongoing_mu_);
        auto& oc = ongoing_;
        // A batch that failed is reported even when it also finished: with
        // back ends that complete inside the call, every failed batch is
        // already done here, and dropping it first would lose the error and
        // count pages as copied that never reached the database file.
        std::optional<CompletionError> write_error;
        for (const auto& w : oc.inflight_writes)
          if (!write_error) write_error = w.state->error();
        size_t before = oc.inflight_writes.size();
        std::erase_if(oc.inflight_writes, [](const InflightBackfill& w) { return w.state->done.load(); });
        if (oc.inflight_writes.size() != before) QDEBUG("Completed a write batch");
        bool drained = QTRY(process_pending_reads());
        if (drained) QDEBUG("Drained reads into batch");
        {
          if (auto e = write_error) {
            std::vector<io::Completion> cs;
            for (const auto& r : oc.pending_reads) cs.push_back(r.completion);
            QTRY_VOID(io_->cancel(cs));
            QTRY_VOID(io_->drain_completions(cs));
            return Err(TolveError::completion(*e));
          }
        }
        const uint32_t epoch = coordination_->checkpoint_epoch();
        // Stored frames are the pages' own bytes (no cipher, no page
        // checksums) and a back end reads them within the call: each is read
        // straight into its batch, with no request, completion or callback
        // per page.
        const uint64_t page_size = coordination_->wal_header().page_size;
        std::optional<io::FileRef> direct;
        if (io_context().kind() == IOContext::Kind::None) direct = QTRY(coordination_->wal_file());
        if (direct && *direct && io::takes_io_now(**direct) && oc.pending_reads.empty() &&
            oc.inflight_writes.empty() && oc.backfill_batch.empty() && pager.writes_pages_now()) {
          QTRY_VOID(copy_now(oc, *coordination_, pager, **direct, *buffer_pool_, page_size, epoch));
          oc.state = CheckpointState::DetermineResult;
          break;
        }
        std::vector<io::Completion> issued;
        while (oc.backfill_batch.len() < CHECKPOINT_BATCH_PAGES &&
               oc.pending_reads.size() < CHECKPOINT_MAX_PENDING_READS) {
          if (oc.window_pos >= oc.window.size()) {
            if (oc.next_frame > oc.max_frame) break;
            oc.window.clear();
            oc.window_pos = 0;
            // The window was sized in Start: filling it allocates nothing
            // under the index's spin lock.
            oc.next_frame =
                coordination_->latest_frames_from(oc.next_frame, oc.max_frame, CHECKPOINT_BATCH_PAGES, oc.window);
            continue;
          }
          auto [page, frame] = oc.window[oc.window_pos];
          auto cached = QTRY(pager.cache_get_for_checkpoint(page, frame, epoch));
          if (cached) {
            if (!*cached) return Err(TolveError::internal("buffer missing"));
            oc.backfill_batch.insert(page, *cached);
            ++oc.window_pos;
            continue;
          }
          if (direct) {
            auto b = QTRY(read_frame_now(**direct, *buffer_pool_, page_size, frame));
            if (b) {
              oc.backfill_batch.insert(page, std::move(*b));
              ++oc.window_pos;
              continue;
            }
            direct.reset();
          }
          InflightRead r;
          auto c = QTRY(issue_wal_read_into_buffer(page, frame, r));
          oc.pending_reads.push_back(std::move(r));
          issued.push_back(c);
          ++oc.window_pos;
        }
        const bool all_handled = oc.all_listed();
        if (oc.inflight_writes.size() < CHECKPOINT_MAX_INFLIGHT_WRITES &&
            (oc.backfill_batch.len() >= CHECKPOINT_BATCH_PAGES ||
             (all_handled && !oc.backfill_batch.empty() && oc.pending_reads.empty()))) {
          BackfillBatch batch = std::move(oc.backfill_batch);
          oc.backfill_batch.clear();
          if (!batch.empty()) {
            auto st = std::make_shared<InflightBackfill::State>();
            auto cs = QTRY(pager.write_pages_vectored(batch, st));
            for (auto& c : cs) issued.push_back(std::move(c));
            oc.inflight_writes.push_back(InflightBackfill{st});
          }
        }
        // Pending reads issued by an earlier step are waited for too.
        for (const auto& r : oc.pending_reads)
          if (!r.completion.finished() &&
              std::none_of(issued.begin(), issued.end(), [&](const io::Completion& c) { return c.same_as(r.completion); }))
            issued.push_back(r.completion);
        if (!issued.empty()) {
          io::CompletionGroup group([](io::WriteOutcome) {});
          for (const auto& c : issued) group.add(c);
          io::Completion gc = std::move(group).build();
          if (!gc.is_empty() && !gc.finished()) return io::IOResult<CheckpointResult>::io(gc);
          break;  // everything already finished: next step at once
        }
        if (!all_handled || !oc.pending_reads.empty() || !oc.backfill_batch.empty() ||
            !oc.inflight_writes.empty()) {
          // With synchronous back ends writes finish inside the call; a
          // batch whose completions all finished is drained next turn.
          bool writes_done = std::all_of(oc.inflight_writes.begin(), oc.inflight_writes.end(),
                                         [](const InflightBackfill& w) { return w.state->done.load(); });
          bool reads_done = std::all_of(oc.pending_reads.begin(), oc.pending_reads.end(),
                                        [](const InflightRead& r) { return r.completion.finished(); });
          if ((!oc.inflight_writes.empty() && writes_done) || (!oc.pending_reads.empty() && reads_done)) break;
          return Err(TolveError::internal("checkpoint stuck: no inflight completions but not complete"));
        }
        oc.state = CheckpointState::DetermineResult;
        break;
      }
      case CheckpointState::DetermineResult: {
        std::unique_lock g(ongoing_mu_);
        auto& oc = ongoing_;
        if (!oc.all_listed() || !oc.pending_reads.empty() || !oc.backfill_batch.empty() ||
            !oc.inflight_writes.empty())
          return Err(TolveError::internal("checkpoint pending flush must have finished"));
        WalSnapshot s = coordination_->load_snapshot();
        CheckpointResult r;
        r.wal_max_frame = s.max_frame;
        r.wal_total_backfilled = oc.max_frame;
        r.wal_checkpoint_backfilled = oc.max_frame + 1 > oc.min_frame ? oc.max_frame + 1 - oc.min_frame : 0;
        QDEBUG("checkpoint_result={}, mode={}", r.debug(), mode.debug());
        if (mode.kind != Kind::Passive && r.wal_max_frame != r.wal_total_backfilled) return Err(TolveError::busy());
        if (mode.restarts()) {
          {
            std::lock_guard gg(guard_mu_);
            if (!checkpoint_guard_ || !checkpoint_guard_->holds_writer())
              return Err(TolveError::internal(fmt::format(
                  "We must hold writer and checkpoint locks to restart the log | checkpoint_guard={}",
                  checkpoint_guard_ ? checkpoint_guard_->debug() : "None")));
          }
          QDEBUG("restart_log");
          WalSnapshot t = QTRY(coordination_->begin_restart(*io_));
          set_last_checksum(t.last_checksum);
          max_frame_.store(t.max_frame);
          checkpoint_seq_.store(t.checkpoint_seq);
          min_frame_.store(0);
        }
        oc.result = std::move(r);
        oc.state = CheckpointState::Finalize;
        break;
      }
      case CheckpointState::Finalize: {
        if (mode.restarts()) coordination_->end_restart();
        std::unique_lock g(ongoing_mu_);
        auto& oc = ongoing_;
        if (!oc.result) return Err(TolveError::internal("unexpected state"));
        CheckpointResult r = std::move(*oc.result);
        oc.result.reset();
        uint32_t prev = coordination_->bump_checkpoint_epoch();
        QDEBUG("increment checkpoint epoch: prev={}", prev);
        QDEBUG("checkpoint_result={}", r.debug());
        {
          std::lock_guard gg(guard_mu_);
          if (r.wal_max_frame == r.wal_total_backfilled || r.wal_checkpoint_backfilled != 0) {
            r.maybe_guard = std::move(checkpoint_guard_);
            checkpoint_guard_.reset();
          } else {
            checkpoint_guard_.reset();
          }
        }
        oc.inflight_writes.clear();
        oc.backfill_batch.clear();
        oc.window.clear();
        oc.window_pos = 0;
        oc.next_frame = 0;
        auto elapsed = io_->current_time_monotonic().nanos - oc.started_at.nanos;
        QDEBUG("total time spent checkpointing: {}", static_cast<uint64_t>(elapsed / 1'000'000));
        oc.state = CheckpointState::Start;
        return io::IOResult<CheckpointResult>::done(std::move(r));
      }
    }
  }
}

}  // namespace quarn_core::storage
