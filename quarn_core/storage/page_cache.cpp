#include "quarn_core/storage/page_cache.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "quarn_core/debug_text.h"
#include "quarn_core/invariant.h"
#include "quarn_core/log.h"

namespace quarn_core::storage {

std::string PageCacheKey::debug() const { return fmt::format("PageCacheKey({})", pgno); }

std::string CacheError::to_string() const {
  switch (kind_) {
    case Kind::Locked: return fmt::format("page {} is locked", pgno_);
    case Kind::Dirty: return fmt::format("page {} is dirty", pgno_);
    case Kind::Pinned: return fmt::format("page {} is pinned", pgno_);
    case Kind::Full: return "Page cache is full";
    case Kind::KeyExists: return "key already exists";
    case Kind::InternalError: return msg_;
  }
  return {};
}

std::string CacheError::debug() const {
  switch (kind_) {
    case Kind::Locked: return fmt::format("Locked {{ pgno: {} }}", pgno_);
    case Kind::Dirty: return fmt::format("Dirty {{ pgno: {} }}", pgno_);
    case Kind::Pinned: return fmt::format("Pinned {{ pgno: {} }}", pgno_);
    case Kind::Full: return "Full";
    case Kind::KeyExists: return "KeyExists";
    case Kind::InternalError: return fmt::format("InternalError({})", debug_quote(msg_));
  }
  return {};
}

TolveError CacheError::into_tolve() const { return TolveError::cache_error(to_string(), debug()); }

// ---------------------------------------------------------------------------

void PageCache::EntryMap::grow() {
  std::vector<Entry*> old = std::move(slots_);
  const size_t cap = old.empty() ? kMinSlots : old.size() * 2;
  slots_.assign(cap, nullptr);
  mask_ = cap - 1;
  shift_ = static_cast<unsigned>(64 - std::countr_zero(cap));
  for (Entry* e : old) {
    if (!e) continue;
    size_t i = home(e->key);
    while (slots_[i]) i = (i + 1) & mask_;
    slots_[i] = e;
  }
}

void PageCache::EntryMap::insert(size_t key, Entry* e, size_t load_eighths) {
  // A full cache's table is kept at most a quarter full: every miss erases
  // its victim's number and inserts its own, and both walk the run their
  // slot is in to its end (erase to shift the run's later members up).
  // Half full, a run went on two slots past a member, and the pair cost
  // more than the hit's probe saved. Four 8-byte slots a page is 32 bytes
  // beside the page's own bytes.
  while (8 * (size_ + 1) > load_eighths * slots_.size()) grow();
  size_t i = home(key);
  while (slots_[i]) i = (i + 1) & mask_;
  slots_[i] = e;
  ++size_;
}

void PageCache::EntryMap::insert_at(size_t slot, size_t key, Entry* e, size_t load_eighths) {
  if (slot == SIZE_MAX || 8 * (size_ + 1) > load_eighths * slots_.size()) return insert(key, e, load_eighths);
  slots_[slot] = e;
  ++size_;
}

void PageCache::EntryMap::erase(size_t key) {
  if (slots_.empty()) return;
  size_t i = home(key);
  for (;; i = (i + 1) & mask_) {
    if (!slots_[i]) return;
    if (slots_[i]->key == key) break;
  }
  // Backward shift: later members of the run move up so that no lookup
  // stops early at the hole.
  size_t hole = i;
  for (size_t j = (hole + 1) & mask_; slots_[j]; j = (j + 1) & mask_) {
    const size_t h = home(slots_[j]->key);
    // Whether j's home lies cyclically outside (hole, j].
    const bool movable = hole <= j ? (h <= hole || h > j) : (h <= hole && h > j);
    if (movable) {
      slots_[hole] = slots_[j];
      hole = j;
    }
  }
  slots_[hole] = nullptr;
  --size_;
}

void PageCache::EntryMap::clear() {
  std::fill(slots_.begin(), slots_.end(), nullptr);
  size_ = 0;
}

// ---------------------------------------------------------------------------

static size_t threshold_for(size_t capacity, unsigned percent) {
  return std::max<size_t>(capacity * percent / 100, 1);
}

namespace {

// The bytes glibc's allocator takes for a block of `n` bytes: its 8-byte
// header, rounded up to 16, and at least 32.
constexpr size_t heap_block_bytes(size_t n) { return std::max<size_t>(32, (n + 8 + 15) & ~size_t{15}); }

}  // namespace

size_t PageCache::pages_within_bytes(uint64_t bytes, uint32_t page_size) {
  // Page::new_ makes the page with make_shared: the shared count's header
  // (a table pointer, two 32-bit counts) in one block with the object, which
  // holds the handle of its bytes too.
  constexpr size_t kShared = 16;
  const uint64_t each =
      uint64_t{page_size ? page_size : 4096} + heap_block_bytes(sizeof(Page) + kShared) + heap_block_bytes(sizeof(Entry));
  // The map's table of a full cache is a power of two with at most a
  // quarter of its slots taken: for each size, the pages beside it in the
  // budget, up to what that table may hold; the best of them.
  uint64_t best = 0;
  for (uint64_t slots = EntryMap::kMinSlots; slots / 8 * EntryMap::kFullLoadEighths <= (uint64_t{1} << 40);
       slots *= 2) {
    const uint64_t table = slots * EntryMap::kSlotBytes;
    if (table >= bytes) break;
    best = std::max(best, std::min(slots / 8 * EntryMap::kFullLoadEighths, (bytes - table) / each));
  }
  return static_cast<size_t>(best);
}

int64_t cache_size_in_pages(int64_t setting, uint32_t page_size) {
  int64_t pages = setting;
  if (setting < 0) {
    const uint64_t bytes = setting < -((int64_t{1} << 53) - 1) ? UINT64_MAX : static_cast<uint64_t>(-setting) * 1024;
    pages = static_cast<int64_t>(std::min<uint64_t>(PageCache::pages_within_bytes(bytes, page_size), INT64_MAX));
  }
  return pages > 2147450880 ? 0 : pages;
}

PageCache::PageCache(size_t capacity) : capacity_(capacity), spill_threshold_(threshold_for(capacity, 90)) {}

void PageCache::set_spill_percent(unsigned percent) {
  spill_percent_ = std::clamp(percent, 1u, 100u);
  spill_threshold_ = threshold_for(capacity_, spill_percent_);
}

PageCache::~PageCache() {
  for_each_entry([](Entry* e) { delete e; });
  delete spare_;
}

PageCache::Entry* PageCache::new_entry(PageRef page, size_t key) {
  Entry* e = spare_;
  if (!e) return new Entry{std::move(page), nullptr, nullptr, static_cast<uint32_t>(key)};
  spare_ = nullptr;
  e->page = std::move(page);
  e->key = static_cast<uint32_t>(key);
  return e;
}

void PageCache::free_entry(Entry* e) {
  if (spare_) {
    delete e;
    return;
  }
  e->page.reset();
  e->next = e->prev = nullptr;
  e->ref = 0;
  e->parked = false;
  spare_ = e;
}

void PageCache::advance_hand() {
  if (!hand_) return;
  hand_ = hand_->next ? hand_->next : head_;
}

void PageCache::unlink(Entry* e) {
  Entry*& head = e->parked ? park_head_ : head_;
  Entry*& tail = e->parked ? park_tail_ : tail_;
  if (e->prev) e->prev->next = e->next; else head = e->next;
  if (e->next) e->next->prev = e->prev; else tail = e->prev;
  e->next = e->prev = nullptr;
  if (e->parked) {
    e->parked = false;
    --parked_count_;
  }
}

void PageCache::park(Entry* e) {
  if (hand_ == e) {
    hand_ = e->next ? e->next : head_;
    if (hand_ == e) hand_ = nullptr;
  }
  unlink(e);
  e->parked = true;
  e->prev = park_tail_;
  if (park_tail_) park_tail_->next = e; else park_head_ = e;
  park_tail_ = e;
  ++parked_count_;
}

void PageCache::unpark(Entry* e) {
  unlink(e);
  link_after_hand(e);
}

void PageCache::unpark_all() {
  // A parked entry stopped counting when it turned dirty; the ones cleaned
  // since count again. The ones still dirty stay parked: put back before
  // the hand, they would keep it from ever reaching the older entries.
  for (Entry* e = park_head_; e;) {
    Entry* n = e->next;
    if (counted(*e->page)) {
      unpark(e);
      evictable_count_ = std::min(evictable_count_ + 1, map_.size());
    }
    e = n;
  }
}

void PageCache::link_before_hand(Entry* e) {
  if (!hand_) {
    head_ = tail_ = hand_ = e;
    return;
  }
  e->next = hand_;
  e->prev = hand_->prev;
  if (hand_->prev) hand_->prev->next = e; else head_ = e;
  hand_->prev = e;
}

void PageCache::link_after_hand(Entry* e) {
  if (!hand_) {
    head_ = tail_ = hand_ = e;
    return;
  }
  e->prev = hand_;
  e->next = hand_->next;
  if (hand_->next) hand_->next->prev = e; else tail_ = e;
  hand_->next = e;
}

Result<PageRef> PageCache::get(PageCacheKey key) {
  Entry* e = map_.find(key.pgno);
  if (!e) return PageRef();
  PageRef page = e->page;
  if (page->is_loaded() || page->is_locked()) {
    if (e->ref < 3) ++e->ref;
    return page;
  }
  QTRACE("cache_delete(key={})", key.pgno);
  page.reset();  // our own reference must not make the page look shared
  if (auto r = _delete(key, true); !r) return Err(r.error().into_tolve());
  return PageRef();
}

CacheResult PageCache::force_insert_page(PageCacheKey key, PageRef page) {
  auto r = _insert(key, page, false, false);
  if (!r && r.error().kind() == CacheError::Kind::Full) return _insert(key, std::move(page), false, true);
  return r;
}

CacheResult PageCache::force_upsert_page(PageCacheKey key, PageRef page) {
  auto r = _insert(key, page, true, false);
  if (!r && r.error().kind() == CacheError::Kind::Full) return _insert(key, std::move(page), true, true);
  return r;
}

CacheResult PageCache::_insert(PageCacheKey key, PageRef page, bool update, bool ignore_capacity) {
  QTRACE("insert(key={})", key.pgno);
  // Page numbers of a file take 32 bits; the entries hold no more.
  if (key.pgno > UINT32_MAX) return std::unexpected(CacheError::internal(fmt::format("page number {} out of range", key.pgno)));
  size_t slot;
  // Whether the map changed since the probe that gave `slot`.
  bool moved = false;
  if (Entry* e = map_.find(key.pgno, slot)) {
    if (e->page->is_loaded() || e->page->is_locked()) {
      if (e->ref < 3) ++e->ref;
      if (update) {
        if (e->page != page) {
          e->page->set_cached(false);
          note_drop();
        }
        bool was = counted(*e->page);
        e->page = std::move(page);
        e->page->set_cached(true);
        bool now = counted(*e->page);
        if (now && e->parked) unpark(e);
        if (now && !was) ++evictable_count_;
        if (was && !now && evictable_count_ > 0) --evictable_count_;
        return {};
      }
      if (e->page == page) return std::unexpected(CacheError::key_exists());
      // The pager reads a page into the cache once; two live copies of one
      // page would lose writes.
      invariant_broken(fmt::format("Attempted to insert different page with same key: {}", key.pgno));
    }
    if (auto r = _delete(key, true); !r) return r;
    moved = true;
  }
  if (!ignore_capacity) {
    if (capacity_ == 0) return std::unexpected(CacheError::full());
    while (map_.size() >= capacity_) {
      if (auto r = evict_one(); !r) return r;
      moved = true;
    }
  }
  Entry* e = new_entry(std::move(page), key.pgno);
  link_before_hand(e);
  // A miss whose victim went before the read (evict_for_reuse) reaches
  // here with the map as its probe left it.
  if (moved) map_.insert(key.pgno, e, load_eighths()); else map_.insert_at(slot, key.pgno, e, load_eighths());
  e->page->set_cached(true);
  if (counted(*e->page)) ++evictable_count_;
  return {};
}

PageRef PageCache::evict_entry(Entry* e, bool keep_page) {
  // Eviction takes only entries it counted as evictable.
  if (!counted(*e->page)) invariant_broken("mismatched evictable count state");
  hand_ = e->next ? e->next : head_;
  if (hand_ == e) hand_ = nullptr;
  map_.erase(e->key);
  e->page->set_cached(false);
  if (!keep_page) {
    QTRACE("clear loaded {}", e->page->get_id());
    e->page->unload();
  }
  unlink(e);
  PageRef page = keep_page ? std::move(e->page) : PageRef();
  free_entry(e);
  if (evictable_count_ > 0) --evictable_count_;
  return page;
}

PageCache::Entry* PageCache::find_victim() {
  for (int round = 0; round < 2; ++round) {
    // Four laps of the ring: a use counter of 3 is worn down on the way.
    const size_t steps = 4 * (map_.size() - parked_count_);
    for (size_t i = 0; i < steps && hand_; ++i) {
      Entry* e = hand_;
      const size_t f = e->page->flags();
      if ((f & Page::PAGE_DIRTY) && !(f & Page::PAGE_SPILLED)) {
        park(e);
      } else if (held(*e, f)) {
        advance_hand();
      } else if (e->ref > 0) {
        --e->ref;
        advance_hand();
      } else {
        return e;
      }
    }
    // Parked pages a commit or a write cleaned without telling the cache
    // are the last ones eviction may still take.
    const size_t parked = parked_count_;
    unpark_all();
    if (parked_count_ == parked) break;
  }
  return nullptr;
}

CacheResult PageCache::evict_one() {
  if (map_.empty()) return std::unexpected(CacheError::internal("Cannot evict from empty cache"));
  Entry* e = find_victim();
  if (!e) return std::unexpected(CacheError::full());
  (void)evict_entry(e, false);
  return {};
}

PageRef PageCache::evict_for_reuse() {
  if (capacity_ == 0 || map_.size() < capacity_) return nullptr;
  Entry* e = find_victim();
  return e ? evict_entry(e, true) : nullptr;
}

PageRef PageCache::refile_victim(size_t pgno) {
  // Past capacity (pages forced in while nothing could go) the insertion
  // would evict more than one: that stays evict_for_reuse's way.
  if (capacity_ == 0 || map_.size() != capacity_ || pgno > UINT32_MAX) return nullptr;
  Entry* e = find_victim();
  if (!e) return nullptr;
  // The steps of evict_entry and of an insertion after it, in their order,
  // so that the ring and the map end as they would: the entry itself is
  // kept for the new number instead of going to the spare and back.
  if (!counted(*e->page)) invariant_broken("mismatched evictable count state");
  hand_ = e->next ? e->next : head_;
  if (hand_ == e) hand_ = nullptr;
  map_.erase(e->key);
  unlink(e);
  if (evictable_count_ > 0) --evictable_count_;
  Page& page = *e->page;
  // Only this entry held the page (find_victim passes shared ones, and a
  // write in flight from its bytes holds the page): its state goes with
  // its number, and its bytes stay for the read to fill (absent until it
  // installs them).
  page.clear_loaded();
  page.get().set_has_bytes(false);
  // Clearing the dirty mark drops the frame tag too; a victim is seldom
  // dirty, so the call is made only then.
  if (page.is_dirty()) page.clear_dirty(); else page.clear_wal_tag();
  page.clear_spilled();
  page.set_dirty_stamp(0);
  page.get().overflow_cells.clear();
  page.set_id(pgno);
  page.set_locked();
  e->key = static_cast<uint32_t>(pgno);
  e->ref = 0;
  link_before_hand(e);
  map_.insert(pgno, e, load_eighths());
  if (counted(page)) ++evictable_count_;
  return e->page;
}

CacheResult PageCache::_delete(PageCacheKey key, bool clean) {
  Entry* e = map_.find(key.pgno);
  if (!e) return {};
  Page& p = *e->page;
  if (p.is_locked()) return std::unexpected(CacheError::locked(key.pgno));
  if (p.is_dirty()) return std::unexpected(CacheError::dirty(key.pgno));
  if (p.pin_count() > 0) return std::unexpected(CacheError::pinned(key.pgno));
  note_drop();
  bool was_counted = counted(p);
  if (clean) {
    QTRACE("clear loaded {}", p.get_id());
    unload_dropped(*e);
  }
  map_.erase(key.pgno);
  p.set_cached(false);
  if (hand_ == e) {
    hand_ = e->next ? e->next : head_;
    if (hand_ == e) hand_ = nullptr;
  }
  unlink(e);
  free_entry(e);
  if (was_counted && evictable_count_ > 0) --evictable_count_;
  return {};
}

CacheResult PageCache::delete_keys(const std::vector<size_t>& keys) {
  for (size_t k : keys) {
    QTRACE("cache_delete(key={})", k);
    if (auto r = _delete(PageCacheKey(k), true); !r) return r;
  }
  return {};
}

CacheResult PageCache::truncate(size_t page_count) {
  std::vector<size_t> keys;
  for_each_entry([&](Entry* e) {
    if (e->key > page_count) keys.push_back(e->key);
  });
  return delete_keys(keys);
}

CacheResult PageCache::delete_clean_pages_after_wal_frame(uint64_t max_frame) {
  std::vector<size_t> keys;
  for_each_entry([&](Entry* e) {
    const Page& p = *e->page;
    if (p.is_dirty()) return;
    uint64_t tag = p.wal_tag();
    bool tagged = Page::is_frame_tag(tag);
    QTRACE("has_wal_tag(page={}) = {} (tag={:x})", p.get_id(), tagged, tag);
    if (tagged && (tag & Page::kWalTagFrameMask) > max_frame) keys.push_back(e->key);
  });
  return delete_keys(keys);
}

CacheResult PageCache::clear(bool include_dirty) {
  if (!include_dirty) {
    std::optional<size_t> dirty;
    for_each_entry([&](Entry* e) {
      if (!dirty && e->page->is_dirty()) dirty = e->page->get_id();
    });
    if (dirty) return std::unexpected(CacheError::dirty(*dirty));
  }
  note_drop();
  for_each_entry([](Entry* e) {
    QTRACE("clear loaded {}", e->page->get_id());
    unload_dropped(*e);
    e->page->set_cached(false);
  });
  map_.clear();
  for_each_entry([](Entry* e) { delete e; });
  head_ = tail_ = hand_ = nullptr;
  park_head_ = park_tail_ = nullptr;
  parked_count_ = 0;
  evictable_count_ = 0;
  return {};
}

SpillDecision PageCache::check_spill(size_t max_pages) const {
  using K = SpillDecision::Kind;
  if (!spill_due()) return {K::NoSpillNeeded, {}};
  const size_t n = map_.size();
  const size_t need = n - spill_threshold_;
  // The count misses only pages a commit cleaned on the ring without
  // telling the cache; the walk below counts those exactly before it picks
  // anything. An allocation asks only whether to go there: walking the
  // ring for it too made every allocation of a large write walk it twice.
  if (max_pages == 0) return {K::CacheFull, {}};
  // The oldest pages go first: new entries join the ring just before the
  // hand, so walking on from the hand meets them oldest first; then the
  // parked ones in the order the hand met them. Unused ones before used
  // ones, so the pages a write keeps coming back to (interior pages, the
  // leaf being filled) stay dirty in memory instead of being written to the
  // log again and again. One walk does it all: it counts the evictable
  // entries of the ring (a page cannot be both evictable and spillable) and
  // sets the used candidates aside, as raw entries, for when the unused ones
  // do not fill the batch; only the chosen pages get pinned.
  using Pick = std::pair<size_t, const Entry*>;  // page number, entry
  // The unused picks fill the front half, the used ones the back half.
  if (spill_picks_.size() < 2 * max_pages) spill_picks_.resize(2 * max_pages);
  Pick* const unused = spill_picks_.data();
  Pick* const used = unused + max_pages;
  size_t n_unused = 0, n_used = 0;
  // Most parked entries are in use during a large write: once enough of
  // them are set aside, the rest are not even asked.
  auto take = [&](const Entry* e) __attribute__((always_inline)) {
    if (e->ref == 0) {
      if (spillable(*e)) unused[n_unused++] = {e->page->get_id(), e};
    } else if (n_used < max_pages - n_unused && spillable(*e)) {
      used[n_used++] = {e->page->get_id(), e};
    }
  };
  size_t exact = 0;
  const size_t ring = n - parked_count_;
  const Entry* e = hand_;
  for (size_t i = 0; e && i < ring; ++i, e = e->next ? e->next : head_) {
    if (evictable(*e)) {
      if (++exact >= need) return {K::NoSpillNeeded, {}};
    } else if (n_unused < max_pages) {
      take(e);
    }
  }
  // The parked ones in the order the hand met them, the oldest first: only
  // a few batches' worth are asked, so that a spill costs in proportion to
  // its batch rather than to the cache (most parked entries are in use
  // during a large write, and the unused ones sit near the front).
  size_t asked = 0;
  for (const Entry* p = park_head_; p && n_unused < max_pages && asked < 4 * max_pages; p = p->next, ++asked)
    take(p);
  // The used ones the batch has room for, oldest first, after the unused.
  const size_t more = std::min(n_used, max_pages - n_unused);
  std::copy(used, used + more, unused + n_unused);
  const size_t count = n_unused + more;
  if (count == 0) return {K::CacheFull, {}};
  Pick* const picks = unused;
  auto by_page = [](const Pick& a, const Pick& b) { return a.first < b.first; };
  if (!std::is_sorted(picks, picks + count, by_page)) std::sort(picks, picks + count, by_page);
  SpillDecision d{K::SpillPages, {}};
  d.pages.reserve(count);
  for (size_t i = 0; i < count; ++i) d.pages.emplace_back(picks[i].second->page);
  return d;
}

CacheResult PageCache::resize(size_t capacity) {
  while (map_.size() > capacity) {
    if (auto r = evict_one(); !r) return r;
  }
  capacity_ = capacity;
  spill_threshold_ = threshold_for(capacity, spill_percent_);
  return {};
}

std::optional<uint8_t> PageCache::ref_counter(PageCacheKey key) const {
  const Entry* e = map_.find(key.pgno);
  if (!e) return std::nullopt;
  return e->ref;
}

std::vector<size_t> PageCache::keys_from_hand() const {
  std::vector<size_t> out;
  if (hand_) {
    Entry* e = hand_;
    do {
      out.push_back(e->key);
      e = e->next ? e->next : head_;
    } while (e != hand_);
  }
  // Parked entries come back after the ring, in the order they were parked.
  for (Entry* e = park_head_; e; e = e->next) out.push_back(e->key);
  return out;
}

std::optional<size_t> PageCache::hand_key() const {
  if (!hand_) return std::nullopt;
  return hand_->key;
}

std::vector<PageRef> PageCache::pages() const {
  std::vector<PageRef> out;
  out.reserve(map_.size());
  for_each_entry([&](Entry* e) { out.push_back(e->page); });
  return out;
}

}  // namespace quarn_core::storage
