// Statement and named savepoints and the sub-journal of page before-images
// they roll back from.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "quarn_core/exception_error.h"
#include "quarn_core/invariant.h"
#include "quarn_core/io/memory_io.h"
#include "quarn_core/log.h"
#include "quarn_core/storage/buffer_pool.h"
#include "quarn_core/storage/page_cache.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/storage/transaction_follower.h"
#include "quarn_core/storage/pager_internal.h"
#include "quarn_core/storage/wal.h"

namespace quarn_core::storage {

namespace {

void hand_fresh_pages(Savepoint& from, Savepoint& to) {
  std::shared_lock f(from.pages_mu);
  if (from.fresh_pages.empty()) return;
  std::unique_lock t(to.pages_mu);
  for (uint32_t n : from.fresh_pages.to_vector()) to.fresh_pages.insert(n);
}

// The fresh pages of items[first] and every newer savepoint, ascending.
std::vector<uint32_t> fresh_pages_from(const std::vector<std::unique_ptr<Savepoint>>& items, size_t first) {
  DirtyPages all;
  for (size_t i = first; i < items.size(); ++i) {
    std::shared_lock g(items[i]->pages_mu);
    for (uint32_t n : items[i]->fresh_pages.to_vector()) all.insert(n);
  }
  return all.to_vector();
}

}  // namespace

SavepointSnapshot Savepoint::snapshot() const {
  SavepointSnapshot s;
  {
    std::shared_lock g(position_mu);
    s.wal_position = wal_position;
  }
  s.kind = kind;
  s.start_offset = start_offset.load();
  s.deferred_fk_violations = deferred_fk_violations;
  s.db_size = db_size.load();
  return s;
}

void Savepoint::restart(uint64_t start, std::optional<SavepointWalPosition> pos, int64_t fk, uint32_t size) {
  start_offset.store(start);
  write_offset.store(start);
  {
    std::unique_lock g(position_mu);
    wal_position = pos;
  }
  deferred_fk_violations = fk;
  db_size.store(size);
  std::unique_lock g(pages_mu);
  journaled_pages.clear_keeping_blocks();
  fresh_pages.clear_keeping_blocks();
}

Result<void> Pager::open_subjournal(std::optional<uint8_t> temp_store) {
  note_dirty_reset();
  {
    std::shared_lock g(subjournal_mu_);
    if (subjournal_) {
      if (temp_store) subjournal_->records->set_temp_store(*temp_store);
      return {};
    }
  }
  return catch_exceptions([&]() -> Result<void> {
    // A database in memory keeps its sub-journal in memory: a temporary
    // file of its back end would be memory too.
    std::shared_ptr<io::IO> spill_to = dynamic_cast<io::MemoryIO*>(io_.get()) ? nullptr : io_;
    auto records = std::make_shared<SubjournalRecords>(std::move(spill_to));
    if (temp_store) records->set_temp_store(*temp_store);
    auto in_use = std::make_shared<std::atomic<bool>>(false);
    std::unique_lock g(subjournal_mu_);
    if (!subjournal_) subjournal_ = Subjournal{std::move(records), std::move(in_use)};
    subjournal_made_.store(true, std::memory_order_release);
    return {};
  });
}

Result<void> Pager::try_use_subjournal() {
  std::shared_lock g(subjournal_mu_);
  // Only called after try_use_subjournal succeeded.
  if (!subjournal_) return Err(TolveError::internal("subjournal must be opened"));
  bool expected = false;
  if (!subjournal_->in_use->compare_exchange_strong(expected, true)) return Err(TolveError::busy());
  return {};
}

void Pager::stop_use_subjournal() {
  std::shared_lock g(subjournal_mu_);
  // Only called after try_use_subjournal succeeded.
  if (!subjournal_) invariant_broken("subjournal must be opened");
  bool expected = true;
  if (!subjournal_->in_use->compare_exchange_strong(expected, false))
    invariant_broken("try_start_use must succeed before stop_use call");
}

Result<void> Pager::open_savepoint_with_kind(SavepointKind kind, uint32_t db_size, int64_t fk) {
  note_dirty_reset();
  std::optional<SavepointWalPosition> pos;
  if (wal_ && wal_->holds_write_lock())
    pos = SavepointWalPosition{wal_->get_max_frame(), wal_->get_last_checksum(), wal_->get_checkpoint_seq()};
  // Opened whole or not at all: the statement that claimed the sub-journal
  // for it hears of a failed allocation as an error and gives it back.
  auto opened = catch_exceptions([&]() -> Result<void> {
    std::unique_lock g(savepoints_->mu);
    auto& items = savepoints_->items;
    const uint64_t start = items.empty() ? 0 : items.back()->write_offset.load();
    std::unique_ptr<Savepoint> item;
    if (!kind.named && savepoints_->spare) {
      item = std::move(savepoints_->spare);
      item->restart(start, pos, fk, db_size);
    } else {
      item = std::make_unique<Savepoint>(std::move(kind), start, pos, fk, db_size);
    }
    items.push_back(std::move(item));
    savepoints_->may_hold.store(true, std::memory_order_release);
    return {};
  });
  QTRY_VOID(std::move(opened));
  if (has_followers_.load(std::memory_order_acquire))
    notify_transaction_followers([](TransactionFollower& f) { f.savepoint_opened(); });
  return {};
}

Result<void> Pager::subjournal_page_if_required(const PageRef& page) {
  const auto pgno = static_cast<uint32_t>(page->get_id());
  std::shared_lock g(savepoints_->mu);
  if (savepoints_->items.empty()) return {};
  Savepoint& newest = *savepoints_->items.back();
  if (pgno > newest.db_size.load()) return {};
  {
    std::unique_lock pg(newest.pages_mu);
    if (newest.journaled_pages.contains(pgno)) return {};
    // With a log, a page clean now was clean when the savepoint opened
    // (only a commit cleans a page, and a spilled one stays dirty): its
    // image then is the one the log and the file give back, unless it came
    // from a frame of this transaction's own, which a spill rewrites in
    // place.
    if (wal_) {
      const uint64_t tag = page->wal_tag();
      const bool committed_image = tag == Page::kNoWalTag ||
          (Page::is_frame_tag(tag) && (tag & Page::kWalTagFrameMask) <= wal_->get_max_frame_in_wal());
      if (!page->is_dirty() && committed_image) {
        newest.fresh_pages.insert(pgno);
        return {};
      }
      if (newest.fresh_pages.contains(pgno)) return {};
    }
  }
  // Only the statement holding the sub-journal writes to it, so the record
  // goes where the newest savepoint's records end.
  std::shared_lock sg(subjournal_mu_);
  if (!subjournal_) return {};
  SubjournalRecords& records = *subjournal_->records;
  if (!page->has_buffer()) return Err(TolveError::internal("buffer not loaded"));
  auto image = page->get().as_slice();
  const size_t page_size = image.size();
  if (page_size_.load() != 0 && page_size != page_size_.load())
    return Err(TolveError::internal("contents buffer length should be equal to page size"));
  const uint64_t write_at = newest.write_offset.load();
  const uint64_t held = records.size();
  if (held > write_at) records.truncate(write_at);
  else if (held < write_at)
    return Err(TolveError::internal(fmt::format("sub-journal holds {} bytes, its savepoint ends at {}", held, write_at)));
  QTRY_VOID(records.append(pgno, image));
  {
    std::unique_lock pg(newest.pages_mu);
    newest.journaled_pages.insert(pgno);
  }
  newest.write_offset.fetch_add(page_size + 4);
  return {};
}

Result<void> Pager::release_savepoint() {
  note_dirty_reset();
  size_t kept = 0;
  {
    std::unique_lock g(savepoints_->mu);
    auto& items = savepoints_->items;
    if (items.empty() || items.back()->kind.named) return {};
    uint64_t w = items.back()->write_offset.load();
    std::unique_ptr<Savepoint> done = std::move(items.back());
    items.pop_back();
    kept = items.size();
    if (!items.empty()) hand_fresh_pages(*done, *items.back());
    if (items.empty()) {
      std::shared_lock sg(subjournal_mu_);
      if (subjournal_) subjournal_->records->truncate(0);
    } else {
      items.back()->write_offset.store(w);
    }
    if (!savepoints_->spare) savepoints_->spare = std::move(done);
  }
  if (has_followers_.load(std::memory_order_acquire))
    notify_transaction_followers([kept](TransactionFollower& f) { f.savepoints_released(kept); });
  return {};
}

Result<SavepointReleaseResult> Pager::release_named_savepoint(const std::string& name) {
  note_dirty_reset();
  std::unique_lock g(savepoints_->mu);
  auto& items = savepoints_->items;
  std::optional<size_t> idx;
  for (size_t i = items.size(); i-- > 0;)
    if (items[i]->kind.named && items[i]->kind.name == name) {
      idx = i;
      break;
    }
  if (!idx) return SavepointReleaseResult::NotFound;
  if (*idx == 0 && items[0]->kind.starts_transaction) return SavepointReleaseResult::CommitTransaction;
  uint64_t w = items.back()->write_offset.load();
  if (*idx > 0)
    for (size_t i = *idx; i < items.size(); ++i) hand_fresh_pages(*items[i], *items[*idx - 1]);
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(*idx), items.end());
  if (!items.empty()) {
    items.back()->write_offset.store(w);
  } else {
    std::shared_lock sg(subjournal_mu_);
    if (subjournal_) subjournal_->records->truncate(0);
  }
  const size_t kept = items.size();
  g.unlock();
  notify_transaction_followers([kept](TransactionFollower& f) { f.savepoints_released(kept); });
  return SavepointReleaseResult::Released;
}

Result<bool> Pager::rollback_to_newest_savepoint() {
  uint64_t journal_end = 0;
  SavepointSnapshot snap;
  size_t index = 0;
  {
    std::unique_lock g(savepoints_->mu);
    auto& items = savepoints_->items;
    if (items.empty() || items.back()->kind.named) return false;
    journal_end = items.back()->write_offset.load();
    snap = items.back()->snapshot();
    snap.fresh_pages = fresh_pages_from(items, items.size() - 1);
    // Kept as the next statement's savepoint, as a release keeps it: a
    // statement that fails (a constraint met) would otherwise make a new
    // one for each that follows.
    std::unique_ptr<Savepoint> done = std::move(items.back());
    items.pop_back();
    index = items.size();
    if (!savepoints_->spare) savepoints_->spare = std::move(done);
  }
  // The pages go back with the list's lock let go, as for a named
  // savepoint: the rollback resets the allocation's and the free's state,
  // and those hold their locks while they mark pages dirty, which takes the
  // list's (pager.h has the order). Followers hear of it even when
  // restoring the pages fails: the statement's work is gone either way.
  auto restored = rollback_to_snapshot(snap, journal_end);
  {
    std::unique_lock g(savepoints_->mu);
    auto& items = savepoints_->items;
    if (!items.empty()) items.back()->write_offset.store(snap.start_offset);
  }
  notify_transaction_followers([index](TransactionFollower& f) { f.rolled_back_to(index); });
  QTRY_VOID(std::move(restored));
  return true;
}

Result<std::optional<int64_t>> Pager::rollback_to_named_savepoint(const std::string& name) {
  size_t idx = 0;
  uint64_t journal_end = 0;
  SavepointSnapshot snap;
  {
    std::shared_lock g(savepoints_->mu);
    auto& items = savepoints_->items;
    bool found = false;
    for (size_t i = items.size(); i-- > 0;)
      if (items[i]->kind.named && items[i]->kind.name == name) {
        idx = i;
        found = true;
        break;
      }
    if (!found) return std::optional<int64_t>{};
    journal_end = items.back()->write_offset.load();
    snap = items[idx]->snapshot();
    snap.fresh_pages = fresh_pages_from(items, idx);
  }
  QTRY_VOID(rollback_to_snapshot(snap, journal_end));
  {
    std::unique_lock g(savepoints_->mu);
    auto& items = savepoints_->items;
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(idx), items.end());
    if (!items.empty()) items.back()->write_offset.store(snap.start_offset);
    items.push_back(std::make_unique<Savepoint>(snap.kind, snap.start_offset, snap.wal_position,
                                                snap.deferred_fk_violations, snap.db_size));
    savepoints_->may_hold.store(true, std::memory_order_release);
  }
  notify_transaction_followers([idx](TransactionFollower& f) {
    f.rolled_back_to(idx);
    f.savepoint_opened();
  });
  return std::optional<int64_t>{snap.deferred_fk_violations};
}

Result<void> Pager::rollback_to_snapshot(const SavepointSnapshot& snap, uint64_t journal_end) {
  note_dirty_reset();
  reset_internal_states();
  // The pages dropped below must be unpinned: the cursors let theirs go.
  if (!snap.fresh_pages.empty()) invalidate_all_cursors();
  const auto fresh = [&](uint32_t n) {
    return std::binary_search(snap.fresh_pages.begin(), snap.fresh_pages.end(), n);
  };
  std::shared_lock sg(subjournal_mu_);
  if (!subjournal_) return {};
  SubjournalRecords& records = *subjournal_->records;
  std::unique_lock dg(dirty_mu_);
  DirtyPages restored;
  const uint64_t page_size = page_size_.load() ? page_size_.load() : pool_->page_size();
  if (snap.start_offset < journal_end && records.record_size() != page_size + 4)
    return Err(TolveError::internal(fmt::format("sub-journal records of {} bytes for pages of {}", records.record_size(), page_size)));
  for (uint64_t pos = snap.start_offset; pos < journal_end; pos += page_size + 4) {
    const SubjournalRecords::Record rec = QTRY(records.read(pos));
    const uint32_t pgno = rec.pgno;
    // A fresh page's record comes from a newer savepoint it was dirty for;
    // its image when this one opened is the committed one.
    if (restored.contains(pgno) || pgno > snap.db_size || fresh(pgno)) continue;
    PageRef page = Page::new_(pgno);
    io::BufferRef pb = io::make_buffer(pool_->allocate(page_size, false));
    if (pb->len() != rec.image.size())
      return Err(TolveError::internal(fmt::format("sub-journal image of page {} has {} bytes, the buffer {}", pgno, rec.image.size(), pb->len())));
    std::memcpy(pb->as_mut_slice().data(), rec.image.data(), rec.image.size());
    finish_read_page(pgno, pb, page);
    restored.insert(pgno);
    page->set_dirty();
    dirty_.insert(pgno);
    std::unique_lock cg(cache_mu_);
    if (!page->is_dirty()) return Err(TolveError::internal(fmt::format("restored savepoint page must be dirty | page_id={}", pgno)));
    if (auto r = cache_->force_upsert_page(PageCacheKey(pgno), page); !r)
      return Err(TolveError::internal(fmt::format("Failed to restore savepoint page {} into cache: {}", pgno, r.error().debug())));
    page->set_loaded();
    page->clear_wal_tag();
  }
  records.truncate(snap.start_offset);
  if (!snap.fresh_pages.empty()) {
    std::unique_lock cg(cache_mu_);
    for (uint32_t n : snap.fresh_pages) {
      if (n > snap.db_size) continue;
      dirty_.remove(n);
      PageRef p = QTRY(cache_->get(PageCacheKey(n)));
      if (!p) continue;
      cache_->change_counted(n, p.get(), [&] {
        p->clear_dirty();
        p->clear_spilled();
      });
      // Left loaded for whoever still holds it, as a replaced page is.
      if (auto r = cache_->_delete(PageCacheKey(n), false); !r)
        return Err(TolveError::internal(
            fmt::format("failed to drop page {} back to its committed image: {}", n, r.error().debug())));
    }
  }
  {
    std::unique_lock cg(cache_mu_);
    for (uint32_t n : dirty_.to_vector()) {
      if (n <= snap.db_size) continue;
      PageRef p = QTRY(cache_->get(PageCacheKey(n)));
      if (p) {
        p->clear_dirty();
        if (p->pin_count() > 0) p->unpin();
      }
    }
    dirty_.remove_above(snap.db_size);
    note_dirty_reset();
    cache_->unpark_all();
    if (auto r = cache_->truncate(snap.db_size); !r) return Err(r.error().into_tolve());
  }
  if (wal_ && snap.wal_position) {
    const auto& wp = *snap.wal_position;
    QTRY_VOID(wal_->rollback(WalSavepoint{wp.max_frame, wp.last_checksum, wp.checkpoint_seq}));
    std::unique_lock cg(cache_mu_);
    if (auto r = cache_->delete_clean_pages_after_wal_frame(wp.max_frame); !r)
      return Err(TolveError::internal(fmt::format("failed to invalidate rolled-back WAL pages: {}", r.error().debug())));
  }
  dg.unlock();
  sg.unlock();
  invalidate_all_cursors();
  return {};
}

Result<void> Pager::clear_savepoints() {
  // Every commit and rollback ends here, nearly all with no savepoint
  // open and nobody following: an empty list keeps the dirty epoch (its
  // stamps saw the list empty and it still is), and no follower is told.
  // A list that never held one since its last clearing and a pager that
  // never made its sub-journal take no lock.
  if (savepoints_->may_hold.load(std::memory_order_acquire)) {
    std::unique_lock g(savepoints_->mu);
    if (!savepoints_->items.empty()) {
      note_dirty_reset();
      savepoints_->items.clear();
    }
    savepoints_->may_hold.store(false, std::memory_order_relaxed);
  }
  if (has_followers_.load(std::memory_order_acquire))
    notify_transaction_followers([](TransactionFollower& f) { f.savepoints_released(0); });
  if (!subjournal_made_.load(std::memory_order_acquire)) return {};
  // The transaction is over: its chunks and its file go.
  std::shared_lock sg(subjournal_mu_);
  if (subjournal_) subjournal_->records->release();
  return {};
}

void Pager::materialize_savepoint_wal_positions() {
  if (!wal_) return;
  SavepointWalPosition pos{wal_->get_max_frame(), wal_->get_last_checksum(), wal_->get_checkpoint_seq()};
  std::shared_lock g(savepoints_->mu);
  for (auto& sp : savepoints_->items) {
    std::unique_lock pg(sp->position_mu);
    if (!sp->wal_position) sp->wal_position = pos;
  }
}

size_t Pager::savepoint_count() const {
  std::shared_lock g(savepoints_->mu);
  return savepoints_->items.size();
}

std::shared_ptr<const SubjournalRecords> Pager::subjournal_records() const {
  std::shared_lock g(subjournal_mu_);
  if (!subjournal_) return nullptr;
  return subjournal_->records;
}

uint64_t Pager::subjournal_size() const {
  std::shared_lock g(subjournal_mu_);
  if (!subjournal_) return 0;
  return subjournal_->records->size();
}

}  // namespace quarn_core::storage
