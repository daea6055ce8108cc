// The end of a write transaction: commit of the dirty pages as log frames,
// rollback, and the reset of the pager's resumable operations.
#include <fmt/format.h>

#include "quarn_core/exception_error.h"
#include "quarn_core/io/io.h"
#include "quarn_core/io/write_batch.h"
#include "quarn_core/log.h"
#include "quarn_core/storage/page_cache.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/storage/pager_internal.h"
#include "quarn_core/storage/wal.h"

namespace quarn_core::storage {

using pager_detail::valid_page_size;

namespace {
TolveError io_failure(const char* op) { return TolveError::completion(CompletionError::io_error(0, op)); }

// What fails after a commit is logged, never returned; when even the
// message cannot be made, it goes unlogged.
void note_after_commit(const char* what, const TolveError& e) noexcept {
  try {
    QWARN("{} after the commit failed: {}", what, e.to_string());
  } catch (...) {
  }
}

// The locks and the published schema of a transaction whose commit frame
// is in the log; cannot fail.
void end_committed_write(Wal& wal, PagerConnection& conn) noexcept {
  const bool schema_did_change = conn.get_tx_state().schema_did_change();
  // Published while the write lock is still held: a connection that reads
  // the new schema cookie finds the catalog that goes with it. One that
  // could not be published (memory ran out) is read again from the file by
  // the connections that see the new cookie.
  if (schema_did_change) {
    try {
      conn.schema_committed();
    } catch (...) {
      note_after_commit("publishing the schema", current_exception_error());
    }
  }
  if (wal.holds_write_lock()) (void)wal.end_write_tx();  // held: cannot fail
  if (!wal.read_kept_past_commit()) wal.end_read_tx();
}
}  // namespace

void Pager::CommitInfo::reset() {
  completions.clear();
  group_completion.reset();
  page_sources.clear();
  batch.clear();
  read_back.clear();
  prepared_frames.clear();
  logged.clear();
  next_source = 0;
  state = CommitState{};
}

CommitState Pager::commit_state() const {
  std::shared_lock g(commit_mu_);
  return commit_.state;
}

io::Completion Pager::commit_completion() {
  std::unique_lock g(commit_mu_);
  if (commit_.group_completion) return *commit_.group_completion;
  io::CompletionGroup group([](io::WriteOutcome) {});
  for (const auto& c : commit_.completions) group.add(c);
  io::Completion gc = std::move(group).build();
  commit_.group_completion = gc;
  return gc;
}

// The waits of the log preparation: pending while a completion is in
// flight, its error once one has failed, done (and forgotten) when all
// succeeded.
io::IOStep<io::Unit> Pager::settle_commit_completions() {
  io::CompletionsPoll poll;
  {
    std::unique_lock g(commit_mu_);
    poll = io::poll_completions(commit_.completions);
    if (!poll.pending) commit_.completions.clear();
  }
  if (poll.pending) return io::IOResult<io::Unit>::io(*poll.pending);
  if (poll.error) return Err(TolveError::completion(*poll.error));
  return io::io_done();
}

io::IOStep<io::Unit> Pager::commit_tx(PagerConnection& conn, bool update_transaction_state) {
  if (conn.is_nested()) return io::io_done();
  if (!wal_) {
    QTRY_VOID(clear_savepoints());
    end_transaction_followers(false);
    return io::io_done();
  }
  // Everything below runs once the commit frame is in the log: the
  // transaction is committed whatever fails now, so the caller hears of
  // success and what could not be done is left for later or logged.
  auto finish = [&]() -> io::IOStep<io::Unit> {
    if (update_transaction_state) conn.set_tx_state(TransactionState::none());
    {
      std::unique_lock g(commit_mu_);
      commit_.reset();
    }
    end_transaction_followers(false);
    // A savepoint left over would only hold the before-images of pages now
    // committed: none can roll back past the commit.
    if (auto r = catch_exceptions([&] { return clear_savepoints(); }); !r)
      note_after_commit("clearing the savepoints", r.error());
    return io::io_done();
  };
  for (;;) {
    CommitState st = commit_state();
    QDEBUG("commit_state: {}", st.debug());
    if (st.kind == CommitStateKind::AutoCheckpoint) {
      auto r = catch_exceptions([&] { return checkpoint(CheckpointMode::passive(), conn.sync(), false); });
      if (r && r->is_io()) return std::move(r->completions());
      if (!r) {
        QDEBUG("auto-checkpoint failed: {}", r.error().to_string());
        clear_checkpoint_state();
        wal_->abort_checkpoint();
      }
      return finish();
    }
    // A checkpoint would run under the read lock kept for the connection's
    // other statements; a later commit runs it.
    bool allow = conn.checkpoints_automatically() && !conn.uses_mvcc() && !wal_->read_kept_past_commit();
    QTRY_IO(commit_wal(allow, conn.sync(), conn.retries_data_sync()));
    end_committed_write(*wal_, conn);
    if (commit_state().kind == CommitStateKind::AutoCheckpoint) continue;
    return finish();
  }
}

io::IOStep<io::Unit> Pager::commit_wal(bool allow_auto_checkpoint, SyncMode sync_mode, bool data_sync_retry) {
  {
    std::unique_lock g(commit_mu_);
    if (commit_.state.kind == CommitStateKind::PrepareWal) commit_.reset();
  }
  while (!spill_idle()) {
    auto s = QTRY(try_spill_dirty_pages());
    if (s.is_io()) return std::move(s.completions());
  }
  // An allocation that fails on the way is an error like any other: the
  // commit's state goes, and the caller rolls back.
  auto r = catch_exceptions([&] { return commit_wal_inner(allow_auto_checkpoint, sync_mode, data_sync_retry); });
  if (!r) {
    {
      std::unique_lock g(commit_mu_);
      commit_.reset();
    }
    // Frames written before the failure (the commit frame among them, when
    // only its sync failed) would make the transaction committed for the
    // next reader of the file while the caller hears that it failed.
    if (auto d = wal_->discard_failed_commit(sync_type_under(sync_mode)); !d) {
      QERROR("commit failed ({}), and its frames could not be removed from the log", r.error().to_string());
      return std::unexpected(std::move(d).error());
    }
  }
  return r;
}

io::IOStep<io::Unit> Pager::commit_wal_inner(bool allow_auto_checkpoint, SyncMode sync_mode, bool data_sync_retry) {
  if (!wal_) return Err(TolveError::internal("commit_wal() called without WAL"));
  using K = CommitStateKind;
  auto set_state = [&](CommitState s) {
    std::unique_lock g(commit_mu_);
    commit_.state = s;
  };
  auto page_size_field = [&]() -> Result<uint32_t> {
    uint32_t ps = page_size_.load();
    if (ps == 0) return Err(TolveError::internal("page size must be known at commit time"));
    if (!valid_page_size(ps)) return Err(TolveError::internal("invalid page size stored"));
    return pager_detail::encode_page_size(ps);
  };
  for (;;) {
    CommitState st = commit_state();
    QTRACE("commit_wal_inner state={}", st.debug());
    switch (st.kind) {
      case K::PrepareWal: {
        if (!valid_page_size(page_size_.load())) {
          PageRef p1 = QTRY_IO(read_header_page());
          uint32_t ps = HeaderRef(p1).borrow().page_size().get();
          if (!valid_page_size(ps))
            return Err(TolveError::corrupt(fmt::format("invalid page size in database header: {}", ps)));
          page_size_.store(ps);
        }
        auto c = QTRY(wal_->prepare_wal_start(QTRY(page_size_field())));
        if (!c) {
          set_state({K::GetDbSize});
          break;
        }
        std::unique_lock g(commit_mu_);
        commit_.state = {K::PrepareWalSync};
        commit_.completions = {*c};
        break;
      }
      case K::PrepareWalSync: {
        // The log header must be written before it is synced: a failed
        // write would otherwise leave a log taken as initialized without
        // a header on disk.
        QTRY_IO(settle_commit_completions());
        auto c = QTRY(wal_->prepare_wal_finish(sync_type_under(sync_mode)));
        std::unique_lock g(commit_mu_);
        commit_.state = {K::GetDbSize};
        commit_.completions = {c};
        break;
      }
      case K::GetDbSize: {
        QTRY_IO(settle_commit_completions());
        PageRef p1 = QTRY_IO(read_header_page());
        if (p1->get().as_slice().size() < kDatabaseHeaderSize) return Err(TolveError::internal("page 1 holds no database header"));
        const DatabaseHeader h = HeaderRef(p1).borrow();
        schema_cookie_.store(h.schema_cookie());
        set_state({K::ScanAndIssueReads, h.database_size()});
        break;
      }
      case K::ScanAndIssueReads: {
        std::unique_lock cg(commit_mu_);
        std::shared_lock dg(dirty_mu_);
        std::unique_lock pg(cache_mu_);
        auto& ci = commit_;
        if (dirty_.empty()) {
          ci.state = {K::WaitSync};
          break;
        }
        const size_t n = dirty_.size();
        // Only pages still in the cache are read from it, at most a cache's
        // worth: a reserve for every dirty page of a long transaction (most
        // of them spilled) would hold that much for the connection's life.
        ci.page_sources.clear();
        ci.completions.clear();
        ci.group_completion.reset();
        ci.batch.reserve(std::min(n, kCommitBatchPages));
        ci.logged.clear();
        // A page spilled in this transaction and not changed since has its
        // image in the log already, as an uncommitted frame that the commit
        // frame makes part of the transaction: it is not read back nor
        // written again. A dirty page leaves the cache only once spilled.
        // Only the commit frame itself needs a page: when every dirty page
        // was spilled, the last one is written again to carry it.
        // The dirty set is walked in place (its lock is held): a list of
        // its numbers, 4 bytes a page of a long transaction, stood on top of
        // the commit's peak.
        std::optional<uint32_t> last_logged;
        std::optional<TolveError> failed;
        // The walk runs here, under commit_mu_ and cache_mu_ taken above;
        // the analysis does not carry held locks into a lambda.
        dirty_.for_each([&](uint32_t no) NO_THREAD_SAFETY_ANALYSIS {
          if (!cache_->contains_key(PageCacheKey(no))) {
            last_logged = no;
            return true;
          }
          if (const Page* p = cache_->peek_loaded(no); p && p->is_dirty() && p->is_spilled()) {
            auto got = cache_->get(PageCacheKey(no));
            if (!got) {
              failed = std::move(got).error();
              return false;
            }
            if (*got && got->get() == p) {
              ci.logged.push_back(std::move(*got));
              last_logged = no;
              return true;
            }
          }
          ci.page_sources.push_back(PageSource{no, true, nullptr});
          return true;
        });
        if (failed) return std::unexpected(std::move(*failed));
        if (ci.page_sources.empty() && last_logged) {
          const bool cached = cache_->contains_key(PageCacheKey(*last_logged));
          if (cached) std::erase_if(ci.logged, [&](const PageRef& p) { return p->get_id() == *last_logged; });
          ci.page_sources.push_back(PageSource{*last_logged, cached, nullptr});
        }
        ci.state = {K::PrepareFrames, st.db_size};
        break;
      }
      case K::WaitBatchedReads: {
        io::CompletionsPoll poll;
        {
          std::shared_lock g(commit_mu_);
          poll = io::poll_completions(commit_.completions);
        }
        if (poll.pending) return io::IOResult<io::Unit>::io(commit_completion());
        const bool failed = poll.error.has_value();
        if (failed) return Err(io_failure("read"));
        std::unique_lock g(commit_mu_);
        commit_.completions.clear();
        commit_.group_completion.reset();
        commit_.state = {K::PrepareFrames, st.db_size};
        break;
      }
      case K::PrepareFrames: {
        // One batch of frames is prepared and written at a time, so a commit
        // holds at most one batch of frame images beyond the dirty pages.
        const uint32_t psf = QTRY(page_size_field());
        std::unique_lock cg(commit_mu_);
        auto& ci = commit_;
        if (ci.next_source < ci.page_sources.size()) {
          std::unique_lock pg(cache_mu_);
          // The pages of this batch that are no longer cached are read back
          // now: a commit holds one batch of them, not all.
          const size_t batch_end = std::min(ci.page_sources.size(), ci.next_source + kCommitBatchPages);
          for (size_t i = ci.next_source; i < batch_end; ++i) {
            PageSource& src = ci.page_sources[i];
            if (src.cached || src.read) continue;
            auto [page, c] = QTRY(read_page_no_cache(src.no, std::nullopt, false));
            src.read = std::move(page);
            if (c.finished() && !c.succeeded())
              return Err(TolveError::completion(c.get_error().value_or(CompletionError::io_error(0, "read"))));
            if (!c.finished()) ci.completions.push_back(c);
          }
          if (!ci.completions.empty()) {
            ci.state = {K::WaitBatchedReads, st.db_size};
            pg.unlock();
            cg.unlock();
            return io::IOResult<io::Unit>::io(commit_completion());
          }
          for (;;) {
            PageSource& src = ci.page_sources[ci.next_source];
            PageRef page;
            if (src.cached) {
              page = QTRY(cache_->get(PageCacheKey(src.no)));
              if (!page) return Err(TolveError::internal("page evicted between scan and prepare"));
            } else {
              page = std::move(src.read);
              ci.read_back.push_back(page);
            }
            if (!page->is_loaded())
              return Err(TolveError::internal(
                  fmt::format("dirty page {} has no buffer loaded at commit time", page->get_id())));
            if (!page->get().overflow_cells.empty())
              return Err(TolveError::internal(fmt::format("dirty page still has overflow cells at commit time | page_id={}", page->get_id())));
            ci.next_source++;
            ci.batch.push_back(page);
            if (ci.next_source == ci.page_sources.size() || ci.batch.size() == kCommitBatchPages) break;
          }
          for (const auto& p : ci.batch) {
            QTRACE("set_write_pending(page={})", p->get_id());
            p->set_write_pending();
          }
          bool last = ci.next_source == ci.page_sources.size();
          auto pf = QTRY(wal_->prepare_frames(ci.batch, psf, last ? std::optional<uint32_t>(st.db_size) : std::nullopt,
                                              ci.prepared_frames.empty() ? nullptr : &ci.prepared_frames.back()));
          QDEBUG("prepare_collected_frames: offset={}", pf.offset);
          ci.prepared_frames.push_back(std::move(pf));
          ci.batch.clear();
        }
        if (ci.prepared_frames.empty()) {
          std::shared_lock dg(dirty_mu_);
          if (!dirty_.empty()) return Err(TolveError::internal("dirty pages must be empty if no frames prepared"));
          return io::io_done();
        }
        auto file = QTRY(wal_->wal_file());
        io::WriteBatch wb(file);
        const PreparedFrames& pf = ci.prepared_frames.back();
        if (!pf.bufs.empty()) wb.add_run(pf.offset, pf.bufs);
        ci.completions = QTRY(std::move(wb).submit());
        ci.group_completion.reset();
        ci.state = {K::WaitWrites, st.db_size};
        break;
      }
      case K::WaitWrites: {
        io::CompletionsPoll poll;
        {
          std::shared_lock g(commit_mu_);
          poll = io::poll_completions(commit_.completions);
        }
        if (poll.pending) return io::IOResult<io::Unit>::io(commit_completion());
        const bool failed = poll.error.has_value();
        std::unique_lock g(commit_mu_);
        commit_.completions.clear();
        commit_.group_completion.reset();
        if (failed) {
          commit_.prepared_frames.clear();
          return Err(io_failure("write"));
        }
        // The written images are dropped; the frame list stays for the
        // commit's bookkeeping.
        std::vector<io::BufferRef>().swap(commit_.prepared_frames.back().bufs);
        if (!commit_.read_back.empty()) note_path_change();
        for (const PageRef& p : commit_.read_back) p->unload();
        commit_.read_back.clear();
        if (commit_.next_source < commit_.page_sources.size())
          commit_.state = {K::PrepareFrames, st.db_size};
        else
          commit_.state = {K::WaitSync};
        break;
      }
      case K::WaitSync: {
        std::optional<io::Completion> c;
        {
          std::shared_lock g(commit_mu_);
          if (commit_.completions.size() > 1) return Err(TolveError::internal("WaitSync expects at most one in-flight fsync completion"));
          if (!commit_.completions.empty()) c = commit_.completions.front();
        }
        if (!c && sync_mode == SyncMode::Full && wal_->is_dirty()) {
          c = QTRY(wal_->sync(get_sync_type()));
          std::unique_lock g(commit_mu_);
          commit_.completions = {*c};
        }
        if (c) {
          if (!c->finished()) return io::IOResult<io::Unit>::io(*c);
          std::unique_lock g(commit_mu_);
          commit_.completions.clear();
          if (!c->succeeded()) {
            commit_.prepared_frames.clear();
            // Without data_sync_retry the frames' state on disk is unknown
            // after a failed sync; the commit fails either way and the
            // caller rolls back, which is all this process can do about it.
            if (!data_sync_retry) QERROR("fsync failed with data_sync_retry off: the log's durability is unknown");
            return Err(io_failure("sync"));
          }
        }
        std::unique_lock g(commit_mu_);
        if (commit_.prepared_frames.empty()) return io::io_done();
        commit_.state = {K::WalCommitDone};
        break;
      }
      case K::WalCommitDone: {
        std::unique_lock g(commit_mu_);
        wal_->commit_prepared_frames(commit_.prepared_frames);
        wal_->finalize_committed_pages(commit_.prepared_frames);
        QTRY_VOID(wal_->finish_append_frames_commit());
        // The spilled pages keep the tag of the frame that holds them.
        for (const PageRef& p : commit_.logged) {
          if (!p->is_dirty() || !p->is_spilled()) continue;
          const uint64_t tag = p->wal_tag();
          p->clear_dirty();
          p->clear_spilled();
          p->set_wal_tag_raw(tag);
        }
        commit_.logged.clear();
        {
          // Every page the transaction wrote is clean now: eviction may
          // take them again.
          std::unique_lock cg(cache_mu_);
          cache_->unpark_all();
        }
        {
          std::unique_lock dg(dirty_mu_);
          dirty_.clear();
          note_dirty_reset();
        }
        commit_.prepared_frames.clear();
        if (allow_auto_checkpoint && wal_->should_checkpoint()) commit_.state = {K::AutoCheckpoint};
        return io::io_done();
      }
      case K::AutoCheckpoint: return Err(TolveError::internal("checkpoint must be handled externally"));
    }
  }
}

Result<void> Pager::rollback_tx(PagerConnection& conn) {
  if (conn.is_nested()) return {};
  if (!wal_) {
    end_transaction_followers(true);
    return {};
  }
  const TransactionState state = conn.get_tx_state();
  const bool is_write = state.is_write();
  const bool schema_did_change = state.schema_did_change();
  QDEBUG("rollback_tx(schema_did_change={})", schema_did_change);
  // The locks are released whatever failed on the way; the first failure is
  // what the caller hears of.
  Result<void> out;
  // Other statements of the connection still read: the read transaction
  // outlives the write, and their cursors come back by key to the pages as
  // they were before it.
  const bool keep_read = wal_->read_kept_past_commit();
  if (is_write) {
    out = clear_savepoints();
    auto r = rollback(schema_did_change, conn, true, keep_read ? CursorPositions::Keep : CursorPositions::Drop);
    if (out && !r) out = std::move(r);
    if (wal_->holds_write_lock()) (void)wal_->end_write_tx();
  } else {
    out = rollback(false, conn, false, CursorPositions::Drop);
  }
  if (!keep_read) wal_->end_read_tx();
  return out;
}

Result<void> Pager::rollback(bool schema_did_change, PagerConnection& conn, bool is_write,
                             CursorPositions positions) {
  QDEBUG("rollback(schema_did_change={})", schema_did_change);
  end_transaction_followers(true);
  // A read transaction has nothing to undo; dirty pages in one mean the
  // caller wrote outside a write transaction: they are dropped all the same
  // and the caller is told.
  const bool stray_writes = !is_write && dirty_page_count() != 0;
  if (is_write || stray_writes) {
    (void)clear_page_cache(true, positions);  // cannot fail with dirty pages included
    std::unique_lock g(dirty_mu_);
    dirty_.clear();
    note_dirty_reset();
  }
  reset_internal_states();
  forget_schema_cookie();
  if (schema_did_change) conn.schema_rolled_back();
  if (is_write && wal_) {
    // A commit abandoned half way must not leave its frames to be read.
    auto discarded = wal_->discard_failed_commit(sync_type_under(conn.sync()));
    QTRY_VOID(wal_->rollback(std::nullopt));
    QTRY_VOID(discarded);
  }
  if (stray_writes) return Err(TolveError::internal("a read transaction held dirty pages"));
  return {};
}

Result<void> Pager::rollback_attached() {
  end_transaction_followers(true);
  if (!wal_) return {};
  Result<void> out;
  if (wal_->holds_write_lock()) {
    out = clear_savepoints();
    (void)clear_page_cache(true);  // cannot fail with dirty pages included
    {
      std::unique_lock g(dirty_mu_);
      dirty_.clear();
      note_dirty_reset();
    }
    reset_internal_states();
    forget_schema_cookie();
    if (auto r = wal_->discard_failed_commit(get_sync_type()); !r && out) out = std::move(r);
    if (auto r = wal_->rollback(std::nullopt); !r && out) out = std::move(r);
    (void)wal_->end_write_tx();
  } else {
    reset_internal_states();
    if (wal_->holds_read_lock()) wal_->end_read_tx();
  }
  if (wal_->holds_read_lock()) wal_->end_read_tx();
  return out;
}

void Pager::reset_commit_info() {
  std::unique_lock g(commit_mu_);
  commit_.reset();
}

void Pager::reset_internal_states() {
  {
    std::unique_lock g(pending_mu_);
    pending_reads_.clear();
    pending_read_count_.store(0, std::memory_order_release);
  }
  {
    std::unique_lock g(checkpoint_mu_);
    checkpoint_state_ = PagerCheckpointState{};
  }
  syncing_->store(false);
  {
    std::unique_lock g(commit_mu_);
    commit_.reset();
  }
  {
    std::lock_guard g(alloc_mu_);
    alloc_.reset();
  }
  {
    std::lock_guard g(free_mu_);
    free_.reset();
  }
  {
    std::unique_lock g(spill_mu_);
    spill_ = SpillState{};
  }
  {
    std::lock_guard g(vacuum_mu_);
    vacuum_ = VacuumState{};
  }
  {
    std::lock_guard g(header_mu_);
    header_state_ = HeaderRefState{};
  }
}

}  // namespace quarn_core::storage
