// Spilling: when the page cache fills with dirty pages, up to 1024 of them
// are written out (as uncommitted log frames, or straight into the file of a
// database without a log) so that the cache may evict them.
#include <algorithm>

#include <fmt/format.h>

#include "quarn_core/io/io.h"
#include "quarn_core/log.h"
#include "quarn_core/storage/page_cache.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/storage/pager_internal.h"
#include "quarn_core/storage/wal.h"

namespace quarn_core::storage {


bool Pager::spill_idle() const {
  std::shared_lock g(spill_mu_);
  return spill_.kind == SpillKind::Idle;
}

uint32_t Pager::encoded_page_size_or_default() const {
  uint32_t ps = page_size_.load();
  if (!pager_detail::valid_page_size(ps)) ps = 4096;
  return pager_detail::encode_page_size(ps);
}

size_t Pager::mark_spilled(const std::vector<PinGuard>& pages) {
  std::unique_lock g(cache_mu_);
  size_t marked = 0;
  for (const auto& pg : pages) {
    const PageRef& p = pg.page();
    bool tagged = p->has_wal_tag();
    QTRACE("has_wal_tag(page={}) = {} (tag={:x})", p->get_id(), tagged, p->wal_tag());
    if (!tagged) {
      QDEBUG("try_spill_dirty_pages: page {} modified during write, not marking as spilled", p->get_id());
      continue;
    }
    QTRACE("set_spilled(page={})", p->get_id());
    cache_->change_counted(p->get_id(), p.get(), [&] { p->set_spilled(); });
    ++marked;
  }
  return marked;
}

void Pager::finish_ephemeral_spill(const std::vector<PinGuard>& pages) {
  std::unique_lock g(cache_mu_);
  // Cleaned through the cache, so that its count of evictable pages takes
  // in those still on the ring: a pager that spills ahead of need asks that
  // count after every miss.
  for (const auto& pg : pages) {
    const PageRef& p = pg.page();
    if (p->wal_tag() == Page::kNoWalTag) continue;
    QTRACE("clear_dirty(page={})", p->get_id());
    cache_->change_counted(p->get_id(), p.get(), [&] {
      p->clear_dirty();
      p->clear_wal_tag();
    });
  }
  cache_->unpark_all();
}

namespace {
// A wait of a spill: pending while in flight; once failed, the spill is over
// and its error is the caller's (the pages stay dirty and unspilled).
std::optional<io::Completion> unfinished(const std::optional<io::Completion>& c) {
  if (c && !c->finished()) return c;
  return std::nullopt;
}
std::optional<CompletionError> failure(const io::Completion& c) {
  if (c.finished() && !c.succeeded()) return c.get_error().value_or(CompletionError::io_error(0, "write"));
  return std::nullopt;
}
}  // namespace

io::IOStep<io::Unit> Pager::try_spill_dirty_pages() {
  auto give_up = [&](const CompletionError& e) -> io::IOStep<io::Unit> {
    std::unique_lock g(spill_mu_);
    spill_ = SpillState{};
    return Err(TolveError::completion(e));
  };
  for (;;) {
    SpillState st;
    {
      std::shared_lock g(spill_mu_);
      st.kind = spill_.kind;
      st.completion = spill_.completion;
      for (const auto& pg : spill_.pages) st.pages.emplace_back(pg);  // one more pin each, for this copy
      st.completions = spill_.completions;
    }
    switch (st.kind) {
      case SpillKind::PreparingWalStart: {
        if (auto c = unfinished(st.completion)) return io::IOResult<io::Unit>::io(*c);
        if (st.completion)
          if (auto e = failure(*st.completion)) return give_up(*e);
        if (!wal_) return Err(TolveError::internal("PreparingWalStart requires a WAL"));
        auto c = QTRY(wal_->prepare_wal_finish(get_sync_type()));
        std::unique_lock g(spill_mu_);
        spill_.kind = SpillKind::PreparingWalFinish;
        spill_.completion = c;
        continue;
      }
      case SpillKind::PreparingWalFinish: {
        if (auto c = unfinished(st.completion)) return io::IOResult<io::Unit>::io(*c);
        if (st.completion)
          if (auto e = failure(*st.completion)) return give_up(*e);
        std::vector<PinGuard> pages = std::move(st.pages);
        {
          std::unique_lock g(spill_mu_);
          spill_ = SpillState{};
        }
        return spill_append_frames_to_wal(std::move(pages));
      }
      case SpillKind::WaitWalWrites: {
        for (const auto& c : st.completions)
          if (!c.finished()) return io::IOResult<io::Unit>::io(c);
        for (const auto& c : st.completions)
          if (auto e = failure(c)) return give_up(*e);
        size_t marked = mark_spilled(st.pages);
        if (!st.pages.empty() && marked == 0)
          QWARN("try_spill_dirty_pages: no pages marked as spilled out of {}, all were modified during write",
                st.pages.size());
        {
          std::unique_lock g(spill_mu_);
          spill_ = SpillState{};
        }
        QTRACE("try_spill_dirty_pages: successfully spilled {} / {} pages to WAL", marked, st.pages.size());
        return io::io_done();
      }
      case SpillKind::WaitDbWrites: {
        for (const auto& c : st.completions)
          if (!c.finished()) return io::IOResult<io::Unit>::io(c);
        for (const auto& c : st.completions)
          if (auto e = failure(c)) return give_up(*e);
        finish_ephemeral_spill(st.pages);
        {
          std::unique_lock g(spill_mu_);
          spill_ = SpillState{};
        }
        QTRACE("try_spill_dirty_pages: successfully spilled {} pages to disk", st.pages.size());
        return io::io_done();
      }
      case SpillKind::Idle: break;
    }
    break;
  }
  SpillDecision d;
  {
    std::shared_lock g(cache_mu_);
    // A batch of an eighth of the cache: large enough that spills stay rare,
    // small enough that the frames being written stay a small part of the
    // memory the cache size allows.
    d = cache_->check_spill(std::clamp<size_t>(cache_->capacity() / 8, 16, kMaxBatchPages));
  }
  if (d.kind == SpillDecision::Kind::NoSpillNeeded) return io::io_done();
  if (d.kind == SpillDecision::Kind::CacheFull) {
    QDEBUG("try_spill_dirty_pages: cache full, no spillable pages");
    return io::io_done();
  }
  if (d.pages.empty()) return io::io_done();
  QDEBUG("try_spill_dirty_pages: spilling {} pages", d.pages.size());
  if (wal_) {
    auto c = QTRY(wal_->prepare_wal_start(encoded_page_size_or_default()));
    if (c) {
      std::unique_lock g(spill_mu_);
      spill_.kind = SpillKind::PreparingWalStart;
      spill_.completion = *c;
      spill_.pages = std::move(d.pages);
      g.unlock();
      return try_spill_dirty_pages();
    }
    return spill_append_frames_to_wal(std::move(d.pages));
  }
  // No log: the pages go straight into the database file and become clean.
  for (const auto& pg : d.pages) {
    QTRACE("set_write_pending(page={})", pg->get_id());
    pg->set_write_pending();
  }
  IOContext ctx = io_context();
  std::vector<io::Completion> completions;
  for (const auto& pg : d.pages) {
    auto c = begin_write_btree_page(*db_file_, ctx, pg.page());
    if (!c) {
      QTRY_VOID(io_->cancel(completions));
      QTRY_VOID(io_->drain_completions(completions));
      return Err(c.error());
    }
    completions.push_back(*c);
  }
  if (completions.empty()) {
    finish_ephemeral_spill(d.pages);
    return io::io_done();
  }
  io::CompletionGroup group([](io::WriteOutcome) {});
  for (const auto& c : completions) group.add(c);
  io::Completion gc = std::move(group).build();
  {
    std::unique_lock g(spill_mu_);
    spill_.kind = SpillKind::WaitDbWrites;
    spill_.pages = std::move(d.pages);
    spill_.completions = std::move(completions);
  }
  return io::IOResult<io::Unit>::io(gc);
}

io::IOStep<io::Unit> Pager::spill_append_frames_to_wal(std::vector<PinGuard> pages) {
  if (!wal_) return Err(TolveError::internal("spill_append_frames_to_wal requires a WAL"));
  const uint32_t psf = encoded_page_size_or_default();
  std::vector<PageRef> list;
  list.reserve(pages.size());
  // Only this connection opens savepoints, and not during the spill: the
  // list is asked once for the batch rather than once per page.
  const bool journal = savepoint_count() != 0;
  for (const auto& pg : pages) {
    if (journal) QTRY_VOID(subjournal_page_if_required(pg.page()));
    pg->set_write_pending();
    list.push_back(pg.page());
  }
  auto c = QTRY(wal_->append_frames_vectored(list, psf));
  if (auto e = failure(c)) return Err(TolveError::completion(*e));
  if (!c.succeeded()) {
    std::unique_lock g(spill_mu_);
    spill_.kind = SpillKind::WaitWalWrites;
    spill_.pages = std::move(pages);
    spill_.completions = {c};
    return io::IOResult<io::Unit>::io(c);
  }
  mark_spilled(pages);
  return io::io_done();
}

}  // namespace quarn_core::storage
