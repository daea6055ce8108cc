#pragma once
// PageCache: the per-pager map from page number to the page in memory, with
// CLOCK replacement. Pages that are dirty and not yet spilled, locked,
// pinned, referenced outside the cache, or page 1 are never evicted.
//
// Locks: none of its own. The caller holds the pager's cache lock (one plain
// mutex, never taken twice by one thread) around every call that changes
// the cache or walks it; the pager declares the cache PT_GUARDED_BY that
// lock, so the compiler checks it. The one exception is the hit path of a
// walk (get_loaded, pin_loaded through the pager's cached_page and
// pin_cached_page), which reads without the lock: see "Locks and pins".
// The cache lock comes late in the pager's order (pager.h has it: after the
// commit, spill, sub-journal and dirty-set locks and the log's checkpoint
// lock, before only the I/O context and cursor registry); nothing here
// takes another lock or waits.
//
// During a large write most cached pages are dirty: the clock hand would
// pass tens of them for every page it frees. A dirty, unspilled entry the
// hand meets is therefore parked: moved off the clock ring onto a list of
// its own, where eviction no longer looks. It goes back onto the ring when
// the cache sees it become evictable again (spilled, through
// change_counted), when the pager says a commit or rollback cleaned pages
// (unpark_all), or when the ring holds nothing evictable (eviction then
// takes every parked entry back and tries once more). Parking only steers
// where eviction looks: whether an entry may go is still read from its page
// each time.
//
// Locks and pins. One cache belongs to one pager, and one pager to one
// connection; a connection is used by one thread at a time (the C
// interface refuses a second caller while one is inside, and a host that
// hands a connection to another thread does so through its own
// synchronisation), and the engine starts no threads of its own. So every
// change to a cache, its map, its entries, its pages' pins, is made by the
// thread running that connection at the time, and every other thread that
// touches the pager does so only after that thread let go of it. On that
// ground:
// - The cache lock (the pager's cache_mu_) is held by every path that
//   changes the cache or takes several steps over it: insertion, delete,
//   truncate, clear, eviction and reuse of a victim, resize, the spill
//   check, the checkpoint's copy of cached pages (cache_get_for_checkpoint,
//   run by the connection that runs the checkpoint, on its own pager),
//   the savepoint rollback's replacements, the free list's and the
//   commit's passes over cached pages. Order, outermost first, where a path
//   holds several: the pager's commit lock, then its dirty-set lock, then
//   the cache lock. The read-ahead table (pending reads), the spill state
//   and the savepoint list are never held together with the cache lock: a
//   path drops one before taking the other. Of the WAL's locks only the
//   checkpoint's is held around the cache lock, never inside it. Nothing
//   waits or takes another lock while holding the cache lock.
// - A walk's hit takes no lock at all: the pager's cached_page and
//   pin_cached_page look the page number up in the map, raise the entry's
//   use counter and pin the page from the connection's thread, the only
//   one that changes the map, so the look-up meets no writer.
// - Pins are counted by that thread alone, with a plain load and store of
//   the atomic count (Page::pin): no read-modify-write per level. The one
//   page several pagers pin at once, the page 1 of a database whose file
//   is still empty (handed out by read_page beside the cache), is marked
//   shared before it is published, and its pins are atomic steps.
// - A hit costs, per level, the map probe, the use counter, the pin and,
//   when the cursor's slot at that level held another page, the reference
//   copy; a kept page (below) costs only the checks and the pin.
//
// What a holder of a PageRef may rely on without the lock:
// - A pinned page is never removed: delete and truncate refuse it, eviction
//   and spilling pass it by. A cursor pins each page on its path once, when
//   the page enters the path, and unpins it when it leaves, not per access.
// - A page with a reference held outside the cache is never evicted nor
//   spilled (its use count is above one), but may be deleted once unpinned;
//   deleting or evicting clears its cached mark and unloads it, under the
//   cache lock. A page's bytes live inside the page object, and I/O borrows
//   them through a handle that holds the page (Page::lend_bytes): a page
//   whose bytes were lent and that is held elsewhere is deleted without
//   freeing them (it only stops being loaded), so that a write still
//   reading them finds them whole; they go with the page.
// - Flags, pin count, page number and WAL tag are atomics; the bytes are
//   installed by a completed read before the locked flag is cleared, and
//   dropped only by an unload under the cache lock of an unpinned page.
//   A read fills the page's own bytes only while nothing but its reader
//   holds the page (a new page, or a victim only the cache held).
// - The cached mark is set only while the cache maps the page's number to
//   this very object: insert sets it, and delete, eviction and replacing
//   the object under its number (upsert) clear it first.
// Kept pages. A cursor keeps, unpinned, the pages its walks left: at each
// level of its path the last page it stood on there, and, parked between
// two runs of its statement, its whole last path. A descent that reaches a
// level wanting page N takes the page kept there back when, read in this
// order, it still has the number N, the cached mark, the loaded flag and
// its bytes, and only then pins it: that is the very object a look-up
// would return, with the contents the cache holds (a commit by another
// connection drops the cached pages at the next read transaction, which
// clears their marks). Otherwise the descent asks the pager and the kept
// page is let go. A kept page costs at most one cache slot per level of
// each cursor that keeps it, until the cursor moves elsewhere or closes.
#include <cstddef>
#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quarn_core/result.h"
#include "quarn_core/storage/page.h"

namespace quarn_core::storage {

inline constexpr size_t kDefaultPageCacheSize = 2000;
inline constexpr int64_t kMinPageCacheSize = 200;

// The pages a cache_size setting stands for: a positive setting is a page
// count; a negative one a budget of -setting KiB, which holds as many pages
// of `page_size` bytes as fit in it at their whole cost (PageCache::
// pages_within_bytes); 0 for a setting too large to honour.
int64_t cache_size_in_pages(int64_t setting, uint32_t page_size);

struct PageCacheKey {
  size_t pgno = 0;
  explicit PageCacheKey(size_t p) : pgno(p) {}
  friend bool operator==(PageCacheKey, PageCacheKey) = default;
  std::string debug() const;
};

class CacheError {
 public:
  enum class Kind : uint8_t { Locked, Dirty, Pinned, Full, KeyExists, InternalError };
  static CacheError locked(size_t pgno) { return CacheError(Kind::Locked, pgno); }
  static CacheError dirty(size_t pgno) { return CacheError(Kind::Dirty, pgno); }
  static CacheError pinned(size_t pgno) { return CacheError(Kind::Pinned, pgno); }
  static CacheError full() { return CacheError(Kind::Full); }
  static CacheError key_exists() { return CacheError(Kind::KeyExists); }
  static CacheError internal(std::string msg) {
    CacheError e(Kind::InternalError);
    e.msg_ = std::move(msg);
    return e;
  }
  Kind kind() const { return kind_; }
  size_t pgno() const { return pgno_; }
  std::string to_string() const;  // Display
  std::string debug() const;       // Debug
  // The engine error CacheError wrapping this one.
  TolveError into_tolve() const;
  friend bool operator==(const CacheError& a, const CacheError& b) {
    return a.kind_ == b.kind_ && a.pgno_ == b.pgno_ && a.msg_ == b.msg_;
  }

 private:
  explicit CacheError(Kind k, size_t pgno = 0) : kind_(k), pgno_(pgno) {}
  Kind kind_;
  size_t pgno_;
  std::string msg_;
};

using CacheResult = std::expected<void, CacheError>;

// The answer of check_spill.
struct SpillDecision {
  enum class Kind : uint8_t { NoSpillNeeded, SpillPages, CacheFull };
  Kind kind = Kind::NoSpillNeeded;
  // SpillPages only: the pages, pinned, in ascending page number.
  std::vector<PinGuard> pages;
};

class PageCache {
 public:
  explicit PageCache(size_t capacity = kDefaultPageCacheSize);
  ~PageCache();
  PageCache(const PageCache&) = delete;
  PageCache& operator=(const PageCache&) = delete;

  // The cached page (raising its use counter), nullptr when absent. A stale
  // entry (neither loaded nor locked) is removed on the spot.
  Result<PageRef> get(PageCacheKey key);
  // The cached page when it is loaded (raising its use counter as get
  // does), without taking a reference: valid while the caller holds the
  // cache's lock. Null otherwise; nothing is removed.
  const Page* peek_loaded(size_t pgno) {
    Entry* e = map_.find(pgno);
    if (!e || !e->page->is_loaded()) return nullptr;
    if (e->ref < 3) ++e->ref;
    return e->page.get();
  }
  // The cached page when it is loaded under its own number, raising its
  // use counter as get does; null otherwise (get then answers, and removes
  // a stale entry).
  PageRef get_loaded(size_t pgno) {
    Entry* e = map_.find(pgno);
    if (!e || !e->page->is_loaded() || e->page->get_id() != pgno) [[unlikely]]
      return nullptr;
    if (e->ref < 3) ++e->ref;
    return e->page;
  }
  // As get_loaded, into `slot` and pinned: the slot is assigned only when
  // it holds another page (a reference copy is a pair of atomic count
  // changes). False, with the slot unchanged, when get_loaded would answer
  // null.
  bool pin_loaded(size_t pgno, PageRef& slot) {
    Entry* e = map_.find(pgno);
    if (!e || !e->page->is_loaded() || e->page->get_id() != pgno) [[unlikely]]
      return false;
    if (e->ref < 3) ++e->ref;
    if (slot.get() != e->page.get()) slot = e->page;
    slot->pin();
    return true;
  }
  bool contains_key(PageCacheKey key) const { return map_.find(key.pgno) != nullptr; }

  CacheResult insert(PageCacheKey key, PageRef page) { return _insert(key, std::move(page), false, false); }
  CacheResult upsert_page(PageCacheKey key, PageRef page) { return _insert(key, std::move(page), true, false); }
  // Inserts even beyond capacity when every cached page is unevictable.
  CacheResult force_insert_page(PageCacheKey key, PageRef page);
  CacheResult force_upsert_page(PageCacheKey key, PageRef page);
  CacheResult _insert(PageCacheKey key, PageRef page, bool update, bool ignore_capacity);

  // Removes one entry; `clean` also unloads the page.
  CacheResult _delete(PageCacheKey key, bool clean);
  CacheResult delete_page(PageCacheKey key) { return _delete(key, true); }
  // Deletes every page numbered above `page_count`.
  CacheResult truncate(size_t page_count);
  // Deletes the clean pages read from WAL frames newer than `max_frame`.
  CacheResult delete_clean_pages_after_wal_frame(uint64_t max_frame);
  CacheResult clear(bool include_dirty);
  CacheResult evict_one();
  // When the cache is full: evicts the entry evict_one would and hands its
  // page over, bytes and all, instead of unloading it, so that a miss can
  // read into it rather than make a page and a buffer and free the old
  // ones. The caller holds the only reference. Null when there is room, or
  // nothing may go.
  PageRef evict_for_reuse();
  // As evict_for_reuse on a cache exactly full (null otherwise), and the
  // page given up is emptied, renumbered `pgno`, locked for the read the
  // caller makes into it and filed under `pgno` in the same call: a miss
  // then costs one eviction and no second insertion. The page keeps its
  // old bytes for the read to fill (nothing else holds the page, so
  // nothing borrows them). `pgno` must be absent, not 1.
  PageRef refile_victim(size_t pgno);
  // Puts the parked entries that may be evicted again back on the clock
  // ring: the pager calls it after a commit, a rollback or a spill into the
  // file cleaned pages behind the cache's back.
  void unpark_all();
  size_t parked_count() const { return parked_count_; }

  // Runs `change` on `page` and keeps the count of evictable entries right
  // when `page` is the one cached under `pgno` (a page turning dirty stops
  // counting, a spilled one starts). Caller holds the cache's lock.
  template <class F>
  void change_counted(size_t pgno, const Page* page, F&& change) {
    Entry* e = map_.find(pgno);
    if (!e || e->page.get() != page) {
      change();
      return;
    }
    const bool was = counted(*page);
    change();
    const bool now = counted(*page);
    if (now && e->parked) unpark(e);
    if (now && !was) ++evictable_count_;
    if (was && !now && evictable_count_ > 0) --evictable_count_;
  }

  // The counter the cache raises whenever it drops, replaces or unloads a
  // page that may be pinned (an upsert of another object under a number, a
  // delete, a clear): a cursor's path through such a page is no longer one
  // it may trust unchecked. Eviction leaves it: it passes pinned pages by.
  void count_drops_in(std::atomic<uint64_t>* counter) { drops_ = counter; }

  // Whether dirty pages must be spilled, and which (at most `max_pages`).
  // With `max_pages` 0 only whether a spill must be looked into: the cache's
  // count of evictable pages answers, which may miss pages a commit cleaned
  // (CacheFull then, for a spill that finds them and spills nothing).
  SpillDecision check_spill(size_t max_pages) const;
  // check_spill(0)'s question alone, in constant time: whether the cache's
  // count says dirty pages have crowded out the clean share the spill
  // threshold leaves.
  bool spill_due() const {
    const size_t n = map_.size();
    if (n < spill_threshold_ || !spilling_) return false;
    const size_t room = capacity_ > n ? capacity_ - n : 0;
    return evictable_count_ + room < n - spill_threshold_;
  }

  // The most pages of `page_size` bytes a cache may hold within `bytes`,
  // each at what it costs in memory: its bytes, the Page with the handle of
  // its bytes (one heap block with its shared count), the cache's entry and
  // its share of the map's slots. A budget in bytes then stands for the
  // memory the cache takes at its fullest, not for its pages' bytes alone.
  static size_t pages_within_bytes(uint64_t bytes, uint32_t page_size);

  // Evicts down to the new capacity first; on failure nothing changes.
  CacheResult resize(size_t capacity);
  size_t capacity() const { return capacity_; }
  size_t spill_threshold() const { return spill_threshold_; }
  // The pages past which a spill starts, as a share of the capacity (90%
  // unless set): a spill then writes enough unused dirty pages that
  // the rest of the cache, clean, can be evicted.
  void set_spill_percent(unsigned percent);
  void set_spill_enabled(bool on) { spilling_ = on; }
  bool spill_enabled() const { return spilling_; }
  size_t len() const { return map_.size(); }
  bool is_empty() const { return map_.empty(); }
  size_t evictable_count() const { return evictable_count_; }

  // Inspection (tests and debugging): the use counter of a key, the keys in
  // list order starting at the clock hand, and the key under the hand.
  std::optional<uint8_t> ref_counter(PageCacheKey key) const;
  std::vector<size_t> keys_from_hand() const;
  std::optional<size_t> hand_key() const;
  // Every cached page (in no particular order).
  std::vector<PageRef> pages() const;

 private:
  // Every cached page costs one of these beside its own block: the page
  // number is held in 32 bits (every page number of a file fits, and the
  // cache refuses larger ones), so an entry fills a 48-byte heap block.
  struct Entry {
    PageRef page;
    Entry* next = nullptr;
    Entry* prev = nullptr;
    uint32_t key;
    uint8_t ref = 0;
    bool parked = false;  // on the parked list instead of the clock ring
  };
  static_assert(sizeof(Entry) <= 40, "an entry fills one 48-byte heap block");
  // Page number -> entry, open addressing with linear probing: a hit is one
  // probe into a flat array in the common case (every page read looks here).
  // A slot is the entry's address alone, its number read from the entry:
  // a hit reads the entry anyway, and a slot of 8 bytes instead of 16 halves
  // the table each cached page pays a share of.
  class EntryMap {
   public:
    Entry* find(size_t key) const {
      size_t slot;
      return find(key, slot);
    }
    // As find, also giving the slot the probe stopped at: the key's own,
    // or the empty one an insertion of it would fill (SIZE_MAX when there
    // are no slots yet).
    Entry* find(size_t key, size_t& slot) const {
      slot = SIZE_MAX;
      if (slots_.empty()) return nullptr;
      for (size_t i = home(key);; i = (i + 1) & mask_) {
        Entry* const e = slots_[i];
        if (!e || e->key == key) {
          slot = i;
          return e;
        }
      }
    }
    // `key` must be absent; the table first grows when the entries would
    // fill more than `load_eighths` eighths of it.
    void insert(size_t key, Entry* e, size_t load_eighths);
    // Inserts the absent `key` at `slot`, the one find(key, slot) gave with
    // the map unchanged since: the miss's probe is not walked again. Falls
    // back to insert when the table must grow first.
    void insert_at(size_t slot, size_t key, Entry* e, size_t load_eighths);
    void erase(size_t key);
    void clear();
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // The most a table is filled, in eighths, and the smallest table. A
    // cache at its capacity erases its victim's number and inserts its own
    // on every miss, and both walk the run their slot is in to its end: its
    // table is kept a quarter full. A cache still filling only adds numbers
    // and looks them up, which three eighths full costs a hit little more
    // than a quarter: its table may be half the size (one that never fills,
    // as a small database's mostly does not, keeps the smaller table), and
    // it doubles once the cache reaches its capacity.
    static constexpr size_t kFullLoadEighths = 2;
    static constexpr size_t kFillingLoadEighths = 3;
    static constexpr size_t kMinSlots = 64;
    static constexpr size_t kSlotBytes = sizeof(Entry*);

   private:
    size_t home(size_t key) const { return (key * 0x9E3779B97F4A7C15ull) >> shift_ & mask_; }
    void grow();
    std::vector<Entry*> slots_;  // null: empty
    size_t mask_ = 0;
    unsigned shift_ = 64;
    size_t size_ = 0;
  };

  // Eviction asks these of every entry its hand passes, most of them dirty
  // during a large write: one load of the flags, no call.
  static bool counted(const Page& p) {
    const size_t f = p.flags();
    return (!(f & Page::PAGE_DIRTY) || (f & Page::PAGE_SPILLED)) && p.get_id() != 1;
  }
  // Whether anything keeps the entry's page where it is, whatever its
  // dirtiness: locked, page 1, pinned, or referenced outside the cache.
  // `f` is the page's flags, loaded once by the caller.
  static bool held(const Entry& e, size_t f) {
    const Page& p = *e.page;
    return (f & Page::PAGE_LOCKED) || p.get_id() == 1 || p.pin_count() != 0 || e.page.use_count() != 1;
  }
  static bool evictable(const Entry& e) {
    const size_t f = e.page->flags();
    return (!(f & Page::PAGE_DIRTY) || (f & Page::PAGE_SPILLED)) && !held(e, f);
  }
  // A spill asks this of every candidate it meets, most of them not
  // spillable during a large write: the flags are loaded once and tested
  // first. In line: the call cost as much as the test.
  [[gnu::always_inline]] static bool spillable(const Entry& e) {
    const size_t f = e.page->flags();
    return (f & (Page::PAGE_DIRTY | Page::PAGE_SPILLED)) == Page::PAGE_DIRTY && !held(e, f) &&
           e.page->get().overflow_cells.empty();
  }
  // Unloads the page of an entry being dropped; a page whose bytes were
  // lent to I/O and that something besides the cache holds (a write in
  // flight, perhaps) only stops being loaded, its bytes freed with it.
  static void unload_dropped(const Entry& e) {
    if ((e.page->flags() & Page::PAGE_LENT) && e.page.use_count() != 1) e.page->clear_loaded();
    else e.page->unload();
  }
  void advance_hand();
  void unlink(Entry* e);
  void link_after_hand(Entry* e);
  // A page just read goes where the hand reaches it last, a whole lap on:
  // a page the hand came to second would go at the next miss but one, so
  // that a page read again only every few misses (one of a working set a
  // little smaller than the cache, passed by a stream of pages read once)
  // would be read from the file every time.
  void link_before_hand(Entry* e);
  void park(Entry* e);
  void unpark(Entry* e);
  // Every entry, ring first, then parked.
  template <class F>
  void for_each_entry(F&& f) const {
    for (Entry* e = head_; e;) {
      Entry* n = e->next;
      f(e);
      e = n;
    }
    for (Entry* e = park_head_; e;) {
      Entry* n = e->next;
      f(e);
      e = n;
    }
  }
  // The entry eviction takes next, advancing the hand; null when none may go.
  Entry* find_victim();
  // Removes a victim; its page is returned, loaded, when `keep_page`, else
  // unloaded and let go.
  PageRef evict_entry(Entry* e, bool keep_page);
  // How full the map may be after the insertion about to be made (see
  // EntryMap::kFullLoadEighths).
  size_t load_eighths() const {
    return map_.size() + 1 >= capacity_ ? EntryMap::kFullLoadEighths : EntryMap::kFillingLoadEighths;
  }
  // Entries are recycled one at a time: a miss evicts one and makes one.
  Entry* new_entry(PageRef page, size_t key);
  void free_entry(Entry* e);
  CacheResult delete_keys(const std::vector<size_t>& keys);

  EntryMap map_;
  size_t capacity_;
  Entry* head_ = nullptr;
  Entry* tail_ = nullptr;
  Entry* hand_ = nullptr;
  Entry* park_head_ = nullptr;
  Entry* park_tail_ = nullptr;
  size_t parked_count_ = 0;
  unsigned spill_percent_ = 90;
  size_t spill_threshold_;
  size_t evictable_count_ = 0;
  bool spilling_ = true;
  Entry* spare_ = nullptr;
  // check_spill's picks (page number, entry), kept between spills: a spill
  // comes every few dozen misses of a large write, and a fresh zeroed
  // array each time cost as much as the walk of the parked entries. Used
  // only under the cache lock, which check_spill's walk needs anyway.
  mutable std::vector<std::pair<size_t, const Entry*>> spill_picks_;
  std::atomic<uint64_t>* drops_ = nullptr;
  void note_drop() {
    if (drops_) drops_->fetch_add(1, std::memory_order_acq_rel);
  }
};

}  // namespace quarn_core::storage
