// Checkpoints as the pager drives them: the log copies its frames, then the
// database file is truncated and synced, its header re-read as proof of what
// it durably holds, the backfill published, and the log truncated.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <type_traits>
#include <cstring>

#include "quarn_core/coding.h"
#include "quarn_core/io/block_on.h"
#include "quarn_core/io/io.h"
#include "quarn_core/io/sync_io.h"
#include "quarn_core/log.h"
#include "quarn_common/crc32c.h"
#include "quarn_core/storage/encryption.h"
#include "quarn_core/storage/page_cache.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/storage/pager_internal.h"
#include "quarn_core/storage/wal.h"

namespace quarn_core::storage {


namespace {

// The literal has 15 characters, so the 16-byte array also holds the terminating NUL. That byte
// belongs to the magic on disk, and comparisons cover all 16 bytes.
constexpr char kSqliteMagic[16] = "SQLite format 3";

}  // namespace

// A run that returned to wait for I/O, or that stopped with an error, keeps its phase, so this
// stays true between calls until Finish or clear_checkpoint_state() resets it.
bool Pager::is_checkpointing() const {
  std::shared_lock g(checkpoint_mu_);
  return checkpoint_state_.phase.kind != CheckpointPhaseKind::Idle;
}

// Phase, mode and stored result go together, along with any guard the result holds. The next call
// to checkpoint_inner() then starts from Idle and takes its own arguments.
void Pager::clear_checkpoint_state() {
  std::unique_lock g(checkpoint_mu_);
  checkpoint_state_ = PagerCheckpointState{};
}

// Drops the pager's phase, the commit state and the log's own checkpoint progress. The two locks
// are taken one after the other, never nested.
void Pager::cleanup_after_checkpoint_failure() {
  clear_checkpoint_state();
  {
    std::unique_lock g(commit_mu_);
    commit_.state = CommitState{};
  }
  if (wal_) wal_->abort_checkpoint();
}

// The stored start of the file is a valid header: the SQLite magic, or on an
// encrypted database the engine header of its cipher in front of a header
// whose other fields are stored in the clear.
bool Pager::identity_header_ok(std::span<const uint8_t> b) const {
  // The length is not checked here, so the caller must pass at least a header's worth of bytes;
  // ReadDbIdentity makes sure of 100 before it calls.
  if (std::memcmp(b.data(), kSqliteMagic, 16) == 0) return true;
  IOContext ctx = io_context();
  if (auto mode = ctx.cipher_mode()) {
    auto eh = engine_header(*mode);
    if (std::equal(eh.begin(), eh.end(), b.begin())) return true;
  }
  return false;
}

// Offers a cached page to the checkpoint in place of the frame's bytes, but only if the page is
// exactly that frame. A mismatch is an empty result, not an error.
Result<std::optional<io::BufferRef>> Pager::cache_get_for_checkpoint(uint64_t page_no, uint64_t frame, uint32_t epoch) {
  std::unique_lock g(cache_mu_);
  PageRef p = QTRY(cache_->get(PageCacheKey(page_no)));
  if (!p) return std::optional<io::BufferRef>{};
  const uint64_t tag = p->wal_tag();
  // The frame number alone is not enough, because a restarted log uses its numbers again: frame 7
  // of sequence 3 must not stand in for frame 7 of sequence 4. A dirty page holds changes the
  // frame does not have.
  const bool valid = Page::is_frame_tag(tag) && p->wal_tag_frame() == frame && p->wal_tag_checkpoint_seq() == epoch &&
                     !p->is_dirty() && p->is_loaded() && !p->is_locked() && p->has_buffer();
  if (!valid) {
    QTRACE("cache_get_for_checkpoint: page {} has frame/tag {}: (dirty={}), need frame {} and seq {}", page_no,
           fmt::format("({}, {})", p->wal_tag_frame(), p->wal_tag_checkpoint_seq()), p->is_dirty(), frame, epoch);
    return std::optional<io::BufferRef>{};
  }
  QDEBUG("cache_get_for_checkpoint: page {} frame {} is valid", page_no, frame);
  return std::optional<io::BufferRef>{Page::lend_bytes(p)};
}

// Starts the writes of one batch and returns their completions. The state is marked done once, by
// whichever run ends last, and carries the first error if there was one.
Result<std::vector<io::Completion>> Pager::write_pages_vectored(const BackfillBatch& batch,
                                                                std::shared_ptr<InflightBackfill::State> state) {
  // The batch's own map goes to the writer: no copy of a tree of page
  // references per batch.
  static_assert(std::is_same_v<uint64_t, size_t>, "page numbers of a batch are the writer's keys");
  const std::map<size_t, io::BufferRef>& pages = batch.pages();
  // The storage helper reports through its own flag and error cell; a
  // watcher completion per run carries both into the log's batch state.
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto first_error = std::make_shared<FirstErrorCell>();
  QTRY_VOID(ensure_page_size_known());
  auto cs = QTRY(storage::write_pages_vectored(*db_file_, *io_, page_size_.load(), io_context(), pages, done,
                                               first_error));
  // The count starts at the full number of runs, before any is counted off. With three runs, two
  // that have already finished bring it to 1, and only the third sees fetch_sub return 1 and
  // publishes.
  auto remaining = std::make_shared<std::atomic<size_t>>(cs.size());
  auto publish = [state, done, first_error] {
    // The error is stored before the done flag, so whoever sees done set also finds the error.
    if (auto e = first_error->get()) state->set_error_once(*e);
    state->done.store(true);
  };
  // With no runs nothing would ever count down to zero, and the batch would wait forever, so it is
  // published here.
  if (cs.empty()) {
    publish();
    return cs;
  }
  std::vector<io::Completion> out;
  for (auto& c : cs) {
    if (c.finished()) {
      if (remaining->fetch_sub(1) == 1) publish();
      out.push_back(c);
      continue;
    }
    // Asynchronous back ends: one group per run that reports when it ends.
    io::CompletionGroup g([remaining, publish](io::WriteOutcome) {
      if (remaining->fetch_sub(1) == 1) publish();
    });
    g.add(c);
    out.push_back(std::move(g).build());
  }
  return out;
}

// write_pages_now() hands the images to the file unchanged, so any context that has to transform
// pages rules it out, as does a file that cannot finish I/O within the call.
bool Pager::writes_pages_now() {
  return io_context().kind() == IOContext::Kind::None && file_taking_io_now(*db_file_) != nullptr;
}

// Image i lands on page first_page + i, in one contiguous write. An empty list succeeds without
// touching the file.
Result<void> Pager::write_pages_now(uint64_t first_page, std::span<const std::span<const uint8_t>> images) {
  io::File* file = file_taking_io_now(*db_file_);
  if (!file) return Err(TolveError::internal("the database file is not written within the call"));
  if (images.empty()) return {};
  QTRY_VOID(ensure_page_size_known());
  const size_t ps = page_size_.load();
  // Checked before anything is written: one image of another size would shift every image behind
  // it off its page boundary.
  for (const auto& im : images)
    if (im.size() != ps)
      return Err(TolveError::internal(fmt::format("a page image of {} bytes for {}-byte pages", im.size(), ps)));
  uint64_t pos;
  // Pages count from 1, so page 3 with 4096-byte pages starts at byte 8192. Page 0 would wrap
  // around in the subtraction and is refused, like a product that overflows.
  if (first_page == 0 || __builtin_mul_overflow(first_page - 1, uint64_t{ps}, &pos))
    return Err(TolveError(TolveError::Kind::IntegerOverflow));
  auto written = io::pwritev_now(*file, pos, images);
  // Two layers of result: an empty outer one means the file did not take the write within the
  // call, while an inner error comes from the write itself.
  if (!written) return Err(TolveError::internal("the database file is not written within the call"));
  if (!*written) return Err(std::move(*written).error());
  // A partial write is reported, not continued: three 4096-byte images must give exactly 12288
  // bytes.
  if (**written != images.size() * ps)
    return Err(TolveError::completion(CompletionError::short_write()));
  return {};
}

// May return for I/O before it is finished; the caller waits for the completion and calls again.
// The arguments count only on the call that finds the state Idle.
io::IOStep<CheckpointResult> Pager::checkpoint(CheckpointMode mode, SyncMode sync_mode, bool clear_page_cache) {
  QDEBUG("pager_checkpoint");
  return checkpoint_inner(mode, sync_mode, clear_page_cache, false);
}

Result<void> Pager::release_checkpoint_result(CheckpointResult& r) {
  r.maybe_guard.reset();
  return {};
}

// Each pass of the loop copies the phase and runs one step. A step that waits for I/O returns its
// completion and leaves the phase stored, so the next call resumes there. An error also leaves the
// phase in place, and the state must be cleared before a fresh run.
io::IOStep<CheckpointResult> Pager::checkpoint_inner(CheckpointMode mode_arg, SyncMode sync_arg, bool clear_arg,
                                                     bool vacuum_lock_held) {
  if (!wal_) return Err(TolveError::internal("checkpoint() called on database without WAL"));
  using P = CheckpointPhaseKind;
  auto& cs = checkpoint_state_;
  for (;;) {
    CheckpointPhase ph;
    {
      // The lock is held for the copy only, because the steps below take the same mutex
      // exclusively.
      std::shared_lock g(checkpoint_mu_);
      ph = cs.phase;
    }
    switch (ph.kind) {
      case P::Idle: {
        std::unique_lock g(checkpoint_mu_);
        cs.mode = mode_arg;
        cs.vacuum_lock_held = vacuum_lock_held;
        cs.phase = CheckpointPhase{P::CheckpointWal, sync_arg, clear_arg};
        break;
      }
      case P::CheckpointWal: {
        CheckpointMode mode;
        bool held;
        {
          std::shared_lock g(checkpoint_mu_);
          mode = *cs.mode;
          held = cs.vacuum_lock_held;
        }
        // The phase is still CheckpointWal when the log returns for I/O, so the next call enters
        // the log's checkpoint again and lets it go on.
        auto r = held ? wal_->vacuum_checkpoint_with_held_lock(*this) : wal_->checkpoint(*this, mode);
        if (!r) return Err(r.error());
        if (r->is_io()) return std::move(r->completions());
        CheckpointResult res = std::move(*r).value();
        std::unique_lock g(checkpoint_mu_);
        const bool sync_on = ph.sync_mode != SyncMode::Off;
        CheckpointPhase next = ph;
        // Only a fully copied log takes this path. With 120 frames and 120 backfilled it does;
        // with 100 backfilled, the last 20 frames exist only in the log.
        if (mode.kind == CheckpointMode::Kind::Truncate && res.wal_max_frame == res.wal_total_backfilled) {
          next.kind = P::TruncateDbFile;
          next.page1_evicted = false;
        } else if (res.wal_checkpoint_backfilled > 0 && sync_on) {
          next.kind = P::SyncDbFile;
        } else if (res.wal_checkpoint_backfilled > 0 && !mode.restarts()) {
          // Without syncing the copied frames still count as backfilled:
          // unpublished, the log could never restart and would grow forever.
          next.kind = P::ReadDbIdentity;
          next.identity = std::make_shared<IdentityRead>();
          next.identity->buffer = io::make_buffer(io::Buffer::new_temporary(512));
          // -1 stands for no successful read. A failed read leaves it there, and the length check
          // in ReadDbIdentity then rejects it.
          next.identity->bytes_read = std::make_shared<std::atomic<int64_t>>(-1);
          next.identity->backfill_frame = res.wal_total_backfilled;
        } else {
          next.kind = P::Finish;
        }
        cs.result = std::move(res);
        cs.phase = next;
        break;
      }
      case P::TruncateDbFile: {
        CheckpointMode mode;
        bool truncate_sent;
        {
          std::shared_lock g(checkpoint_mu_);
          if (!cs.mode || cs.mode->kind != CheckpointMode::Kind::Truncate)
            return Err(TolveError::internal("mode should be truncate in CheckpointPhase::TruncateDbFile"));
          if (!cs.result) return Err(TolveError::internal("result should be set"));
          mode = *cs.mode;
          truncate_sent = cs.result->db_truncate_sent;
        }
        if (!truncate_sent) {
          // Remembered in the stored phase because reading the header may return for I/O. Coming
          // back must not evict the page that was just being loaded.
          if (!ph.page1_evicted) {
            {
              std::unique_lock g(cache_mu_);
              QTRACE("cache_delete(key={})", 1);
              if (cache_->contains_key(PageCacheKey(1)))
                if (auto r = cache_->_delete(PageCacheKey(1), true); !r) return Err(r.error().into_tolve());
            }
            std::unique_lock g(checkpoint_mu_);
            cs.phase.page1_evicted = true;
          }
          PageRef p1 = QTRY_IO(read_header_page());
          if (!p1->is_loaded()) return Err(TolveError::internal("buffer not loaded"));
          const DatabaseHeader h = HeaderRef(p1).borrow();
          schema_cookie_.store(h.schema_cookie());
          uint32_t ps = h.page_size().get();
          if (!pager_detail::valid_page_size(ps)) ps = 4096;
          // Widened before multiplying, since the product can exceed 32 bits. A header of 50 pages
          // of 4096 bytes gives 204800, so a file of 217088 bytes loses its last three pages; a
          // shorter file is left alone.
          const uint64_t expected = uint64_t{h.database_size()} * ps;
          auto size = db_file_->size();
          if (!size) {
            QDEBUG("checkpoint(TRUNCATE): db_file.size unavailable, skipping db truncate pre-check: {}",
                   size.error().to_string());
          } else if (*size > expected) {
            auto c = QTRY(db_file_->truncate(static_cast<size_t>(expected), io::Completion::new_trunc([expected](io::WriteOutcome) {
              QTRACE("Database file truncated to expected size: {} bytes", expected);
            })));
            std::unique_lock g(checkpoint_mu_);
            // With this set, the next call skips the header and size check and moves on to the
            // following phase.
            cs.result->db_truncate_sent = true;
            return io::IOResult<CheckpointResult>::io(c);
          }
        }
        std::unique_lock g(checkpoint_mu_);
        // The database is synced before the log is cut, because until then the log may hold the
        // only durable copy of the pages. With syncing off that step is left out.
        cs.phase.kind = ph.sync_mode != SyncMode::Off ? P::SyncDbFile : P::TruncateWalFile;
        break;
      }
      case P::SyncDbFile: {
        bool sync_sent;
        {
          std::shared_lock g(checkpoint_mu_);
          if (!cs.result) return Err(TolveError::internal("result should be set"));
          sync_sent = cs.result->db_sync_sent;
        }
        // This phase is passed twice: the first visit starts the sync and returns its completion,
        // the second expects the sync to have ended and picks the next phase.
        if (!sync_sent) {
          auto c = QTRY(begin_sync(*db_file_, syncing_, get_sync_type()));
          std::unique_lock g(checkpoint_mu_);
          cs.result->db_sync_sent = true;
          return io::IOResult<CheckpointResult>::io(c);
        }
        if (syncing_->load()) return Err(TolveError::internal("syncing should be done"));
        std::unique_lock g(checkpoint_mu_);
        if (!cs.mode) return Err(TolveError::internal("mode should be set"));
        const auto& r = *cs.result;
        // A mode that restarts the log, or a run that copied nothing, skips proof and publishing;
        // PublishBackfill refuses a run with zero frames.
        if (cs.mode->restarts() || r.wal_checkpoint_backfilled == 0) {
          cs.phase.kind = cs.mode->kind == CheckpointMode::Kind::Truncate ? P::TruncateWalFile : P::Finish;
        } else {
          cs.phase.kind = P::ReadDbIdentity;
          cs.phase.identity = std::make_shared<IdentityRead>();
          cs.phase.identity->buffer = io::make_buffer(io::Buffer::new_temporary(512));
          cs.phase.identity->bytes_read = std::make_shared<std::atomic<int64_t>>(-1);
          cs.phase.identity->backfill_frame = r.wal_total_backfilled;
        }
        break;
      }
      case P::ReadDbIdentity: {
        auto id = ph.identity;
        if (!id->read_issued) {
          // The callback shares ownership of the cell, so a read that ends after the checkpoint
          // state was cleared still writes to live memory.
          auto cell = id->bytes_read;
          auto c = QTRY(db_file_->read_header(io::Completion::new_read(
              id->buffer, [cell](io::ReadOutcome o) -> std::optional<CompletionError> {
                if (o) cell->store(o->second);
                return std::nullopt;
              })));
          id->read_issued = true;
          return io::IOResult<CheckpointResult>::io(c);
        }
        const int64_t n = id->bytes_read->load();
        // The SQLite header is 100 bytes long. The magic test, the field at offset 28 and the
        // checksum below all rely on this check.
        if (n < 100) return Err(TolveError::corrupt("database header unreadable after checkpoint sync"));
        auto b = id->buffer->as_slice();
        if (!identity_header_ok(b)) return Err(TolveError::corrupt("database header magic mismatch"));
        // Bytes 28 to 31 of the header hold the database size in pages, big-endian.
        const uint32_t pages = read_be32(b.data() + 28);
        const uint32_t crc = quarn_common::crc32c(b.subspan(0, 100));
        // The proof is installed before the phase moves to PublishBackfill, so a frame count is
        // not published on this path without it.
        QTRY_VOID(wal_->install_durable_backfill_proof(id->backfill_frame, pages, crc, get_sync_type()));
        std::unique_lock g(checkpoint_mu_);
        cs.phase.kind = P::PublishBackfill;
        cs.phase.backfill_frame = id->backfill_frame;
        cs.phase.identity.reset();
        break;
      }
      case P::AwaitBackfillProof: {
        std::unique_lock g(checkpoint_mu_);
        cs.phase.kind = P::PublishBackfill;
        break;
      }
      case P::PublishBackfill: {
        CheckpointMode::Kind kind;
        {
          std::shared_lock g(checkpoint_mu_);
          if (!cs.result) return Err(TolveError::internal("result should be set"));
          const auto& r = *cs.result;
          // The frame to publish must be the one this run's result reports, and must lie within
          // the log: 100 published, 100 backfilled and 120 in the log passes, 121 backfilled of
          // 120 does not.
          if (r.wal_checkpoint_backfilled == 0)
            return Err(TolveError::internal(fmt::format("PublishBackfill phase requires frames backfilled during checkpoint | publish_backfill={}, "
                            "wal_max_frame={}, wal_total_backfilled={}, wal_checkpoint_backfilled={}",
                            ph.backfill_frame, r.wal_max_frame, r.wal_total_backfilled, r.wal_checkpoint_backfilled)));
          if (ph.backfill_frame != r.wal_total_backfilled)
            return Err(TolveError::internal(fmt::format("PublishBackfill target must match checkpoint result | publish_backfill={}, "
                            "wal_total_backfilled={}",
                            ph.backfill_frame, r.wal_total_backfilled)));
          if (r.wal_total_backfilled > r.wal_max_frame)
            return Err(TolveError::internal(fmt::format("checkpoint result cannot backfill beyond WAL max frame | wal_total_backfilled={}, "
                            "wal_max_frame={}",
                            r.wal_total_backfilled, r.wal_max_frame)));
          kind = cs.mode->kind;
        }
        QTRY_VOID(wal_->publish_backfill(ph.backfill_frame));
        std::unique_lock g(checkpoint_mu_);
        cs.phase.kind = kind == CheckpointMode::Kind::Truncate ? P::TruncateWalFile : P::Finish;
        break;
      }
      case P::TruncateWalFile: {
        std::unique_lock g(checkpoint_mu_);
        if (!cs.mode || cs.mode->kind != CheckpointMode::Kind::Truncate)
          return Err(TolveError::internal("mode should be truncate in CheckpointPhase::TruncateWalFile"));
        if (!cs.result) return Err(TolveError::internal("result should be set"));
        // The log works on the stored result, and this phase repeats until both its truncate and
        // its sync are marked as sent, across as many calls as that takes.
        if (!cs.result->wal_truncate_sent || !cs.result->wal_sync_sent) {
          auto r = QTRY(wal_->truncate_wal(*cs.result, sync_type_under(ph.sync_mode)));
          if (r.is_io()) return std::move(r.completions());
          break;
        }
        cs.phase.kind = P::Finish;
        break;
      }
      case P::Finish: {
        CheckpointResult r;
        {
          std::unique_lock g(checkpoint_mu_);
          if (!cs.result) return Err(TolveError::internal("result should be set"));
          r = std::move(*cs.result);
          // The state returns to Idle before the cache is cleared, so a failure there does not
          // leave a finished checkpoint looking as if it were still running.
          cs = PagerCheckpointState{};
        }
        if (ph.clear_page_cache) {
          // Cursors are invalidated first, since they may rest on pages the cache is about to
          // drop.
          invalidate_all_cursors();
          std::unique_lock g(cache_mu_);
          if (auto c = cache_->clear(false); !c) {
            r.maybe_guard.reset();
            return Err(TolveError::internal(fmt::format("Failed to clear page cache: {}", c.error().debug())));
          }
        }
        QTRY_VOID(release_checkpoint_result(r));
        return io::IOResult<CheckpointResult>::done(std::move(r));
      }
    }
  }
}

// Drives checkpoint() to its end on the calling thread and clears the page cache on success. After
// an error the phase is still stored; checkpoint_shutdown() shows the cleanup.
Result<CheckpointResult> Pager::blocking_checkpoint(CheckpointMode mode, SyncMode sync_mode) {
  QDEBUG("blocking_checkpoint");
  return io::block_on(*io_, [&] { return checkpoint(mode, sync_mode, true); });
}

Result<void> Pager::checkpoint_shutdown(bool checkpoint_now, SyncMode sync_mode) {
  if (!wal_) return Err(TolveError::internal("checkpoint_shutdown() called on database without WAL"));
  if (sync_mode != SyncMode::Off) {
    // The log is synced and waited for first, so its commits are durable even if the checkpoint is
    // not wanted or does not succeed. Failing here is an error; a failed checkpoint is only
    // logged.
    auto c = QTRY(wal_->sync(get_sync_type()));
    QTRY_VOID(io_->wait_for_completion(c));
  }
  if (!checkpoint_now) return {};
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto r = blocking_checkpoint(CheckpointMode::truncate(), sync_mode);
    if (r) return {};
    // A run that failed must not be continued by the next attempt.
    clear_checkpoint_state();
    wal_->abort_checkpoint();
    // Only a busy database is worth another attempt. Any other error ends the shutdown checkpoint
    // at once, still with success, and the frames stay in the log.
    if (!r.error().is(TolveError::Kind::Busy)) {
      QWARN("checkpoint on shutdown failed: {}", r.error().to_string());
      return {};
    }
  }
  QWARN("Failed to checkpoint WAL on shutdown after 3 attempts, giving up");
  return {};
}

}  // namespace quarn_core::storage
