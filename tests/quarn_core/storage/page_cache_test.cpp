#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "quarn_core/storage/page_cache.h"

using namespace quarn_core;
using namespace quarn_core::storage;

namespace {

PageRef loaded(size_t id) {
  auto p = Page::new_(static_cast<int64_t>(id));
  p->install_bytes(io::Buffer::new_temporary(16));
  p->set_loaded();
  return p;
}

// Inserts loaded pages 1..n (or the given ids) and drops the test's refs.
void fill(PageCache& c, std::initializer_list<size_t> ids) {
  for (size_t id : ids) ASSERT_TRUE(c.insert(PageCacheKey(id), loaded(id)));
}

// Inserts dirty pages first..last, in that order, and drops the test's refs.
void fill_dirty(PageCache& c, size_t first, size_t last) {
  for (size_t id = first; id <= last; ++id) {
    auto p = loaded(id);
    p->set_dirty();
    ASSERT_TRUE(c.insert(PageCacheKey(id), p));
  }
}

TEST(Page, FlagsTagsAndPins) {
  auto p = Page::new_(7);
  EXPECT_EQ(p->flags(), 0u);
  EXPECT_FALSE(p->has_wal_tag());
  p->set_wal_tag(12, 3);
  EXPECT_TRUE(p->has_wal_tag());
  EXPECT_EQ(p->wal_tag(), (uint64_t{3} << 44) | 12);
  p->set_spilled();
  p->set_dirty();  // dirty again: spilled and the tag are gone
  EXPECT_TRUE(p->is_dirty());
  EXPECT_FALSE(p->is_spilled());
  EXPECT_FALSE(p->has_wal_tag());
  p->set_spilled();
  p->set_wal_tag(1, 0);
  p->clear_dirty();  // keeps spilled, drops the tag
  EXPECT_TRUE(p->is_spilled());
  EXPECT_EQ(p->wal_tag(), Page::kNoWalTag);

  struct Case {
    uint64_t tag;
    bool has;
  };
  for (auto c : {Case{UINT64_MAX, false}, Case{UINT64_MAX - 1, false}, Case{0, true},
                 Case{Page::make_wal_tag(Page::kWalTagFrameMask, 0xFFFFF), false},
                 Case{Page::make_wal_tag(5, 0xFFFFE), true}}) {
    p->set_wal_tag_raw(c.tag);
    EXPECT_EQ(p->has_wal_tag(), c.has) << c.tag;
  }
  p->set_write_pending();
  EXPECT_EQ(p->wal_tag(), UINT64_MAX - 1);

  {
    PinGuard g(p);
    PinGuard g2 = g;
    EXPECT_EQ(p->pin_count(), 2u);
  }
  EXPECT_EQ(p->pin_count(), 0u);
  EXPECT_DEATH(p->unpin(), "Attempted to unpin page that was not pinned \\| page_id=7");
  EXPECT_DEATH(Page::new_(-1), "id >= 0");
  EXPECT_DEATH(Page::new_(3)->get_contents(), "buffer not loaded");
}

TEST(PageCache, HitsRaiseTheCounterUpToThree) {
  PageCache c;
  fill(c, {5});
  for (int expected : {1, 2, 3, 3}) {
    auto p = c.get(PageCacheKey(5));
    ASSERT_TRUE(p && *p);
    EXPECT_EQ(*c.ref_counter(PageCacheKey(5)), expected);
  }
  EXPECT_EQ(*c.get(PageCacheKey(6)), nullptr);
}

// A descent's slot holds the page its level last stood on: a hit makes the
// slot refer to the cached page and pins it; anything get_loaded would not
// answer leaves the slot and every pin as they were.
TEST(PageCache, PinningAHitIntoASlot) {
  PageCache c;
  fill(c, {5, 6, 7});
  (*c.get(PageCacheKey(6)))->clear_loaded();  // cached, not loaded
  (*c.get(PageCacheKey(7)))->set_id(70);      // cached under another number
  const PageRef five = *c.get(PageCacheKey(5));
  const PageRef other = loaded(9);
  struct Case {
    const char* name;
    size_t pgno;
    bool slot_holds_it;
    bool hit;
  };
  for (const Case t : {Case{"absent", 4, false, false}, Case{"not loaded", 6, false, false},
                       Case{"renumbered", 7, false, false}, Case{"hit, another page in the slot", 5, false, true},
                       Case{"hit, the same page in the slot", 5, true, true}}) {
    SCOPED_TRACE(t.name);
    PageRef slot = t.slot_holds_it ? five : other;
    const Page* before = slot.get();
    const int uses = *c.ref_counter(PageCacheKey(5));
    ASSERT_EQ(c.pin_loaded(t.pgno, slot), t.hit);
    EXPECT_EQ(*c.ref_counter(PageCacheKey(5)), t.hit ? std::min(uses + 1, 3) : uses);
    EXPECT_EQ(slot.get(), t.hit ? five.get() : before);
    EXPECT_EQ(five->pin_count(), t.hit ? 1u : 0u);
    EXPECT_EQ(other->pin_count(), 0u);
    // The cache, `five` and the slot when it took the page; `other` alone
    // once the slot let it go.
    EXPECT_EQ(five.use_count(), t.hit || t.slot_holds_it ? 3 : 2);
    EXPECT_EQ(other.use_count(), t.hit || t.slot_holds_it ? 1 : 2);
    if (t.hit) slot->unpin();
  }
}

TEST(PageCache, StaleEntryIsDroppedOnGet) {
  PageCache c;
  auto p = loaded(4);
  ASSERT_TRUE(c.insert(PageCacheKey(4), p));
  p->clear_loaded();
  p.reset();
  EXPECT_EQ(*c.get(PageCacheKey(4)), nullptr);
  EXPECT_FALSE(c.contains_key(PageCacheKey(4)));

  auto d = loaded(8);
  ASSERT_TRUE(c.insert(PageCacheKey(8), d));
  d->clear_loaded();
  d->set_dirty();
  auto r = c.get(PageCacheKey(8));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "page 8 is dirty");
  EXPECT_EQ(r.error().debug(), "CacheError(Dirty { pgno: 8 })");
}

// A page read goes where the hand reaches it last: pages never used again
// leave in the order they came, whether a miss evicts before it inserts or
// refiles its victim, and a page read again within a lap of misses stays.
TEST(PageCache, NewPagesWaitALapOfMisses) {
  for (const bool refile : {false, true}) {
    SCOPED_TRACE(refile ? "refiling" : "evicting");
    PageCache c(8);
    fill(c, {10, 11, 12});  // the hand stays on 10
    EXPECT_EQ(c.keys_from_hand(), (std::vector<size_t>{10, 11, 12}));
    fill(c, {13, 14, 15, 16, 17});
    const auto miss = [&](size_t id) {
      if (refile) {
        PageRef p = c.refile_victim(id);
        ASSERT_TRUE(p);
        p->install_bytes(io::Buffer::new_temporary(16));
        p->clear_locked();
        p->set_loaded();
      } else {
        ASSERT_TRUE(c.insert(PageCacheKey(id), loaded(id)));
      }
    };
    // 20 comes in, 10 goes; seven more misses take 11..17, not 20.
    miss(20);
    EXPECT_FALSE(c.contains_key(PageCacheKey(10)));
    for (size_t id = 21; id <= 27; ++id) miss(id);
    for (size_t id = 11; id <= 17; ++id) {
      EXPECT_FALSE(c.contains_key(PageCacheKey(id))) << id;
    }
    EXPECT_TRUE(c.contains_key(PageCacheKey(20)));
    // Read again once a lap, 20 outlives a stream of pages read once.
    for (size_t id = 30; id < 60; ++id) {
      if (id % 6 == 0) {
        ASSERT_TRUE(*c.get(PageCacheKey(20)));
      }
      miss(id);
    }
    EXPECT_TRUE(c.contains_key(PageCacheKey(20)));
    EXPECT_EQ(c.len(), 8u);
  }
}

TEST(PageCache, ClockEvictsThePageUnderTheHandAfterASweep) {
  PageCache c(3);
  fill(c, {2, 3, 4});
  for (size_t k : {2, 3, 4}) ASSERT_TRUE(*c.get(PageCacheKey(k)));
  auto hand = *c.hand_key();
  ASSERT_TRUE(c.insert(PageCacheKey(9), loaded(9)));
  EXPECT_EQ(c.len(), 3u);
  EXPECT_FALSE(c.contains_key(PageCacheKey(hand)));
  // The survivors' counters were lowered by the sweep.
  for (size_t k : {2, 3, 4})
    if (k != hand) {
      EXPECT_EQ(*c.ref_counter(PageCacheKey(k)), 0);
    }
}

TEST(PageCache, UnevictablePagesFillTheCache) {
  // Each way a page stays put: dirty and unspilled, pinned, locked, held
  // elsewhere, and page 1.
  struct Case {
    const char* what;
    std::function<void(const PageRef&)> make;
  };
  std::vector<PageRef> outside;
  const Case cases[] = {
      {"dirty", [](const PageRef& p) { p->set_dirty(); }},
      {"pinned", [](const PageRef& p) { p->pin(); }},
      {"locked", [](const PageRef& p) { p->set_locked(); }},
      {"referenced", [&](const PageRef& p) { outside.push_back(p); }},
  };
  for (const auto& cs : cases) {
    PageCache c(2);
    for (size_t id : {2, 3}) {
      auto p = loaded(id);
      cs.make(p);
      ASSERT_TRUE(c.insert(PageCacheKey(id), p));
    }
    auto r = c.insert(PageCacheKey(4), loaded(4));
    ASSERT_FALSE(r) << cs.what;
    EXPECT_EQ(r.error().to_string(), "Page cache is full");
    EXPECT_TRUE(c.force_insert_page(PageCacheKey(4), loaded(4))) << cs.what;
    EXPECT_EQ(c.len(), 3u);
    outside.clear();
  }
  PageCache one(1);
  fill(one, {1});
  EXPECT_EQ(one.evictable_count(), 0u);
  EXPECT_FALSE(one.insert(PageCacheKey(2), loaded(2)));

  PageCache none(0);
  auto r = none.insert(PageCacheKey(2), loaded(2));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CacheError::Kind::Full);
}

TEST(PageCache, SamePageAgainAndUpsert) {
  PageCache c;
  auto p = loaded(3);
  ASSERT_TRUE(c.insert(PageCacheKey(3), p));
  fill(c, {4});
  auto again = c.insert(PageCacheKey(3), p);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "key already exists");
  EXPECT_DEATH((void)c.insert(PageCacheKey(3), loaded(3)), "");

  auto before = c.keys_from_hand();
  auto q = loaded(3);
  q->set_dirty();
  size_t evictable = c.evictable_count();
  ASSERT_TRUE(c.upsert_page(PageCacheKey(3), q));
  EXPECT_EQ(c.keys_from_hand(), before);  // same place in the list
  EXPECT_EQ(*c.get(PageCacheKey(3)), q);
  EXPECT_EQ(c.evictable_count(), evictable - 1);  // the new page is dirty
}

TEST(PageCache, DeleteRefusesBusyPagesInOrder) {
  PageCache c;
  auto p = loaded(6);
  ASSERT_TRUE(c.insert(PageCacheKey(6), p));
  p->set_locked();
  p->set_dirty();
  p->pin();
  const char* expected[] = {"page 6 is locked", "page 6 is dirty", "page 6 is pinned"};
  for (const char* e : expected) {
    auto r = c.delete_page(PageCacheKey(6));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), e);
    EXPECT_TRUE(c.contains_key(PageCacheKey(6)));
    if (p->is_locked()) p->clear_locked();
    else if (p->is_dirty()) p->clear_dirty();
  }
  p->unpin();
  EXPECT_TRUE(c.delete_page(PageCacheKey(6)));
  EXPECT_FALSE(p->is_loaded());
  EXPECT_TRUE(c.delete_page(PageCacheKey(6)));  // absent: fine
  EXPECT_EQ(c.evictable_count(), 0u);
  EXPECT_FALSE(c.hand_key());
}

TEST(PageCache, TruncateAndWalFrameInvalidation) {
  PageCache c;
  fill(c, {2, 9, 10, 11, 30});
  ASSERT_TRUE(c.truncate(10));
  for (size_t k : {2, 9, 10}) EXPECT_TRUE(c.contains_key(PageCacheKey(k)));
  for (size_t k : {11, 30}) EXPECT_FALSE(c.contains_key(PageCacheKey(k)));

  PageCache w;
  struct Case {
    size_t id;
    uint64_t tag;
    bool dirty;
    bool kept;
  };
  const Case cases[] = {
      {2, Page::make_wal_tag(6, 1), false, false}, {3, Page::make_wal_tag(5, 1), false, true},
      {4, Page::kNoWalTag, false, true},          {5, Page::make_wal_tag(7, 0), true, true},
      {6, Page::kWritePendingTag, false, true},
  };
  std::vector<PageRef> dirty_refs;
  for (const auto& cs : cases) {
    auto p = loaded(cs.id);
    if (cs.dirty) p->set_dirty();
    p->set_wal_tag_raw(cs.tag);
    ASSERT_TRUE(w.insert(PageCacheKey(cs.id), p));
  }
  ASSERT_TRUE(w.delete_clean_pages_after_wal_frame(5));
  for (const auto& cs : cases) EXPECT_EQ(w.contains_key(PageCacheKey(cs.id)), cs.kept) << cs.id;
}

TEST(PageCache, ClearKeepsDirtyPagesUnlessAsked) {
  PageCache c;
  fill(c, {2, 3});
  auto d = loaded(4);
  d->set_dirty();
  ASSERT_TRUE(c.insert(PageCacheKey(4), d));
  auto r = c.clear(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "page 4 is dirty");
  EXPECT_EQ(c.len(), 3u);
  ASSERT_TRUE(c.clear(true));
  EXPECT_EQ(c.len(), 0u);
  EXPECT_FALSE(c.hand_key());
  EXPECT_EQ(c.evictable_count(), 0u);
  EXPECT_FALSE(d->is_loaded());
  EXPECT_EQ(c.capacity(), 2000u);
}

TEST(PageCache, SpillDecisions) {
  PageCache c;
  EXPECT_EQ(c.spill_threshold(), 1800u);
  std::vector<PageRef> held;
  auto add = [&](size_t from, size_t to, bool dirty) {
    for (size_t id = from; id <= to; ++id) {
      auto p = loaded(id);
      if (dirty) p->set_dirty();
      ASSERT_TRUE(c.insert(PageCacheKey(id), p));
    }
  };
  using K = SpillDecision::Kind;
  add(2, 1800, true);  // 1799 entries
  EXPECT_EQ(c.check_spill(1024).kind, K::NoSpillNeeded);
  add(1801, 1901, true);  // 1900 entries: 100 pages of room cover the 100 needed
  EXPECT_EQ(c.check_spill(1024).kind, K::NoSpillNeeded);
  add(1902, 1951, true);
  add(1952, 2001, false);  // 2000 entries, 50 of them evictable
  auto d = c.check_spill(1024);
  ASSERT_EQ(d.kind, K::SpillPages);
  ASSERT_EQ(d.pages.size(), 1024u);
  for (size_t i = 1; i < d.pages.size(); ++i) EXPECT_LT(d.pages[i - 1]->get_id(), d.pages[i]->get_id());
  EXPECT_EQ(d.pages[0]->pin_count(), 1u);
  EXPECT_EQ(c.check_spill(0).kind, K::CacheFull);
  // Pinned by the first decision: the remaining dirty pages are offered.
  auto rest = c.check_spill(1024);
  EXPECT_EQ(rest.pages.size(), 1950u - 1024u);
  d = {};
  rest = {};
  for (auto& p : c.pages()) p->set_spilled();
  EXPECT_EQ(c.check_spill(1024).kind, K::NoSpillNeeded);  // spilled pages are evictable
  c.set_spill_enabled(false);
  EXPECT_EQ(c.check_spill(1024).kind, K::NoSpillNeeded);
}

// A spill takes the dirty pages eviction would reach first: pages in use
// stay dirty in memory rather than being written again and again.
TEST(PageCache, SpillsUnusedPagesFirst) {
  PageCache c(10);
  fill_dirty(c, 2, 11);
  for (size_t id : {3, 5, 7, 9, 11}) ASSERT_TRUE(c.get(PageCacheKey(id)));
  auto d = c.check_spill(5);
  ASSERT_EQ(d.kind, SpillDecision::Kind::SpillPages);
  ASSERT_EQ(d.pages.size(), 5u);
  for (const auto& p : d.pages) EXPECT_EQ(p->get_id() % 2, 0u) << p->get_id();
  d = {};
  // Only when the unused ones do not fill the batch are used ones taken,
  // the oldest first (3 and 5), and the batch comes in page order.
  d = c.check_spill(7);
  std::vector<size_t> ids;
  for (const auto& p : d.pages) ids.push_back(p->get_id());
  EXPECT_EQ(ids, (std::vector<size_t>{2, 3, 4, 5, 6, 8, 10}));
}

// Dirty pages the hand meets leave the clock ring, so that eviction stops
// walking past them; they come back when spilled, when a commit cleaned
// them, or when nothing else is left to evict.
TEST(PageCache, DirtyPagesLeaveTheClockUntilTheyCanGo) {
  PageCache c(4);
  std::vector<PageRef> dirty;
  for (size_t id : {2, 3, 4}) {
    auto p = loaded(id);
    p->set_dirty();
    dirty.push_back(p);
    ASSERT_TRUE(c.insert(PageCacheKey(id), p));
  }
  fill(c, {5});
  ASSERT_TRUE(*c.get(PageCacheKey(5)));  // in use: the hand passes every entry once
  ASSERT_TRUE(c.insert(PageCacheKey(6), loaded(6)));  // 5 is the only one that may go
  EXPECT_FALSE(c.contains_key(PageCacheKey(5)));
  EXPECT_EQ(c.parked_count(), 3u);
  EXPECT_EQ(c.len(), 4u);

  // Spilled through the cache: back on the ring, and next to go.
  c.change_counted(3, dirty[1].get(), [&] { dirty[1]->set_spilled(); });
  EXPECT_EQ(c.parked_count(), 2u);
  ASSERT_TRUE(*c.get(PageCacheKey(6)));
  dirty[1].reset();
  ASSERT_TRUE(c.insert(PageCacheKey(7), loaded(7)));
  EXPECT_FALSE(c.contains_key(PageCacheKey(3)));

  // Cleaned without a word to the cache: taken back when nothing else can go.
  for (size_t k : {6, 7}) ASSERT_TRUE(c.get(PageCacheKey(k)));
  auto held6 = *c.get(PageCacheKey(6));
  auto held7 = *c.get(PageCacheKey(7));
  dirty[0]->clear_dirty();
  dirty[0].reset();
  ASSERT_TRUE(c.insert(PageCacheKey(8), loaded(8)));
  EXPECT_FALSE(c.contains_key(PageCacheKey(2)));
  EXPECT_EQ(c.parked_count(), 1u);

  // Still dirty and nothing else free: full, and the page stays.
  auto held8 = *c.get(PageCacheKey(8));
  auto r = c.insert(PageCacheKey(9), loaded(9));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CacheError::Kind::Full);
  EXPECT_TRUE(c.contains_key(PageCacheKey(4)));

  // After a commit every parked entry is back and counted; every listing
  // and removal still sees it.
  dirty[2]->clear_dirty();
  dirty[2].reset();
  c.unpark_all();
  EXPECT_EQ(c.parked_count(), 0u);
  const auto keys = c.keys_from_hand();
  EXPECT_EQ(std::set<size_t>(keys.begin(), keys.end()), (std::set<size_t>{4, 6, 7, 8}));
  ASSERT_TRUE(c.insert(PageCacheKey(9), loaded(9)));
  EXPECT_FALSE(c.contains_key(PageCacheKey(4)));

  // Parked entries are found by truncation and clearing as well.
  PageCache t(2);
  auto a = loaded(2), b = loaded(3);
  a->set_dirty();
  ASSERT_TRUE(t.insert(PageCacheKey(2), a));
  ASSERT_TRUE(t.insert(PageCacheKey(3), b));
  b.reset();
  ASSERT_TRUE(t.insert(PageCacheKey(4), loaded(4)));
  EXPECT_EQ(t.parked_count(), 1u);
  EXPECT_EQ(t.pages().size(), 2u);
  a->clear_dirty();
  ASSERT_TRUE(t.truncate(1));
  EXPECT_EQ(t.len(), 0u);
  EXPECT_EQ(t.parked_count(), 0u);
}

// During a large write nearly every cached page is dirty and parked. A
// spill looks at the oldest parked ones only: it takes them, even when in
// use, before younger unused ones, which the write is likely to change
// again soon (written twice and read back otherwise).
TEST(PageCache, SpillTakesTheOldestParkedPages) {
  PageCache c(40);
  fill_dirty(c, 2, 41);
  ASSERT_FALSE(c.evict_one());  // the hand parks every entry
  ASSERT_EQ(c.parked_count(), 40u);
  const std::vector<size_t> order = c.keys_from_hand();
  for (size_t i = 0; i < 8; ++i) ASSERT_TRUE(*c.get(PageCacheKey(order[i])));
  auto d = c.check_spill(2);
  ASSERT_EQ(d.kind, SpillDecision::Kind::SpillPages);
  std::set<size_t> got;
  for (const auto& p : d.pages) got.insert(p->get_id());
  EXPECT_EQ(got, (std::set<size_t>{order[0], order[1]}));
  d = {};
  // Among the oldest, the unused ones still go first.
  d = c.check_spill(3);
  got.clear();
  for (const auto& p : d.pages) got.insert(p->get_id());
  EXPECT_EQ(got, (std::set<size_t>{order[8], order[9], order[10]}));
}

TEST(PageCache, NothingSpillableMeansFull) {
  PageCache c(10);
  for (size_t id = 2; id <= 11; ++id) {
    auto p = loaded(id);
    p->set_dirty();
    p->get().overflow_cells.push_back(OverflowCell{0, {1}});
    ASSERT_TRUE(c.insert(PageCacheKey(id), p));
  }
  EXPECT_EQ(c.check_spill(1024).kind, SpillDecision::Kind::CacheFull);
}

// A cache told to keep half of itself clean wants a spill as soon as its
// clean pages and free room fall short of that half, where the default
// waits for the last tenth; the pages a spill cleans count again, and the
// share outlives a resize.
TEST(PageCache, SpillShareDecidesWhenASpillIsWanted) {
  PageCache c(10);
  fill_dirty(c, 2, 8);  // 7 dirty, room for 3
  EXPECT_FALSE(c.spill_due());
  c.set_spill_percent(50);
  EXPECT_EQ(c.spill_threshold(), 5u);
  EXPECT_FALSE(c.spill_due());  // the free room covers the 2 over it
  fill(c, {9, 10, 11});
  EXPECT_TRUE(c.spill_due());  // 10 entries, 3 clean
  auto d = c.check_spill(2);
  ASSERT_EQ(d.kind, SpillDecision::Kind::SpillPages);
  ASSERT_EQ(d.pages.size(), 2u);
  for (const auto& p : d.pages) {
    EXPECT_TRUE(p->is_dirty()) << p->get_id();
    c.change_counted(p->get_id(), p.page().get(), [&] { p->clear_dirty(); });
  }
  d = {};
  EXPECT_EQ(c.evictable_count(), 5u);
  EXPECT_FALSE(c.spill_due());
  ASSERT_TRUE(c.resize(40));
  EXPECT_EQ(c.spill_threshold(), 20u);
  ASSERT_TRUE(c.resize(8));
  EXPECT_EQ(c.spill_threshold(), 4u);
}

TEST(PageCache, ResizeEvictsFirstAndKeepsOldSizeOnFailure) {
  PageCache c;
  fill(c, {2, 3, 4, 5});
  ASSERT_TRUE(c.resize(2));
  EXPECT_EQ(c.len(), 2u);
  EXPECT_EQ(c.spill_threshold(), 1u);
  ASSERT_TRUE(c.resize(100));
  EXPECT_EQ(c.spill_threshold(), 90u);
  for (auto& p : c.pages()) p->set_dirty();
  auto r = c.resize(1);
  ASSERT_FALSE(r);
  EXPECT_EQ(c.capacity(), 100u);
  EXPECT_EQ(c.spill_threshold(), 90u);
}

TEST(PageCache, ErrorTexts) {
  EXPECT_EQ(PageCacheKey(5).debug(), "PageCacheKey(5)");
  EXPECT_EQ(CacheError::pinned(2).debug(), "Pinned { pgno: 2 }");
  EXPECT_EQ(CacheError::internal("x").debug(), "InternalError(\"x\")");
  PageCache empty;
  auto r = empty.evict_one();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Cannot evict from empty cache");
  EXPECT_EQ(CacheError::full().into_tolve().to_string(), "Page cache is full");
}

}  // namespace

namespace {

// Many keys in and out, in an order that makes long probe runs and deletes
// inside them: every lookup must still find exactly the keys present.
TEST(PageCache, LookupsStayExactThroughGrowthAndDeletes) {
  PageCache c(100000);
  std::set<size_t> present;
  uint64_t x = 12345;
  auto rnd = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  for (int round = 0; round < 20000; ++round) {
    // Keys cluster (multiples of 64 collide in the low bits) to make runs.
    const size_t key = 1 + (rnd() % 3000) * ((round % 3 == 0) ? 64 : 1);
    if (present.count(key)) {
      ASSERT_TRUE(c.delete_page(PageCacheKey(key)));
      present.erase(key);
    } else {
      ASSERT_TRUE(c.insert(PageCacheKey(key), loaded(key)));
      present.insert(key);
    }
    if (round % 997 == 0) {
      for (size_t m = 0; m < 3000; ++m) {
        for (size_t k : {1 + m, 1 + 64 * m}) ASSERT_EQ(c.contains_key(PageCacheKey(k)), present.count(k) == 1) << k;
      }
    }
  }
  ASSERT_EQ(c.len(), present.size());
  for (size_t k : present) {
    auto p = c.get(PageCacheKey(k));
    ASSERT_TRUE(p && *p);
    EXPECT_EQ((*p)->get_id(), k);
  }
  ASSERT_TRUE(c.clear(true));
  EXPECT_EQ(c.len(), 0u);
  EXPECT_FALSE(c.contains_key(PageCacheKey(*present.begin())));
}

TEST(PageCache, InsertionsThatEvictOrReplaceStayExact) {
  // An insertion reuses the slot its first probe found unless the map moved
  // under it: an eviction to make room, or a stale entry of the same key
  // dropped first, shifts probe runs. A full cache of colliding keys makes
  // both happen on nearly every insertion; each way in is checked against
  // the pages the cache still holds.
  for (const bool reuse_first : {false, true}) {
    PageCache c(48);
    uint64_t x = 777;
    auto rnd = [&] {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      return x;
    };
    for (int round = 0; round < 5000; ++round) {
      const size_t key = 2 + (rnd() % 200) * ((round % 2) ? 64 : 1);
      if (auto hit = *c.get(PageCacheKey(key))) {
        // Left stale: the next insertion under this key replaces it.
        if (round % 3 == 0) hit->clear_loaded();
        continue;
      }
      PageRef page = reuse_first ? c.evict_for_reuse() : nullptr;
      if (page) {
        page->set_id(key);
      } else {
        page = loaded(key);
      }
      ASSERT_TRUE(c.insert(PageCacheKey(key), page)) << round;
      page.reset();
      ASSERT_LE(c.len(), 48u);
      if (round % 101 == 0 || round == 4999) {
        std::set<size_t> keys;
        for (size_t m = 0; m < 200; ++m) keys.insert({2 + m, 2 + 64 * m});
        size_t found = 0;
        for (size_t k : keys) found += c.contains_key(PageCacheKey(k));
        // Every page the cache holds is the one its number leads to, and no
        // number leads anywhere else.
        const auto pages = c.pages();
        ASSERT_EQ(pages.size(), c.len());
        for (const PageRef& p : pages) {
          auto got = c.get(PageCacheKey(p->get_id()));
          ASSERT_TRUE(got);
          // A page left stale is dropped by the look-up instead.
          if (*got) {
            EXPECT_EQ(got->get(), p.get()) << p->get_id();
          }
        }
        EXPECT_EQ(found, pages.size()) << round;
      }
    }
  }
}

TEST(PageCache, RefilingAVictimEndsAsEvictingAndInsertingWould) {
  // Two caches driven alike, a small one full of pages that may not go
  // (dirty, pinned, held elsewhere, page 1) and pages used again: one takes
  // each miss by eviction and a later insertion, the other by refiling the
  // victim. Ring, hand, counts and counters must agree after every miss.
  PageCache evicting(6), refiling(6);
  std::vector<PageRef> held;  // references kept outside, alike in both
  uint64_t x = 4242;
  auto rnd = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  auto shape = [&](const PageRef& p, uint64_t r) {
    switch (r % 9) {
      case 0: p->set_dirty(); break;
      case 1: p->pin(); break;
      case 2: held.push_back(p); break;
      default: break;
    }
  };
  for (PageCache* c : {&evicting, &refiling}) ASSERT_TRUE(c->insert(PageCacheKey(1), loaded(1)));
  for (int round = 0; round < 3000; ++round) {
    const size_t key = 2 + rnd() % 40;
    const uint64_t r = rnd();
    PageRef a = *evicting.get(PageCacheKey(key)), b = *refiling.get(PageCacheKey(key));
    ASSERT_EQ(a == nullptr, b == nullptr) << round;
    if (a) {
      // A cleaned page (a commit) or a page let go of.
      if (r % 5 == 0 && a->is_dirty()) {
        a->clear_dirty();
        b->clear_dirty();
        evicting.unpark_all();
        refiling.unpark_all();
      }
      if (r % 7 == 0 && a->is_pinned()) {
        a->unpin();
        b->unpin();
      }
      if (r % 11 == 0) std::erase_if(held, [&](const PageRef& h) { return h == a || h == b; });
      continue;
    }
    PageRef page = refiling.refile_victim(key);
    PageRef old;
    if (page) {
      old = evicting.evict_for_reuse();
      ASSERT_TRUE(old) << round;
      EXPECT_EQ(page->get_id(), key);
      EXPECT_TRUE(page->is_locked());
      EXPECT_FALSE(page->is_loaded() || page->is_dirty());
      // Its bytes stay for the read, absent until it fills them.
      EXPECT_TRUE(page->get().bytes.len() == 16 && !page->has_buffer());
      // The read the pager makes into it.
      page->get().set_has_bytes(true);
      page->clear_locked();
      page->set_loaded();
      old->set_id(key);
      ASSERT_TRUE(evicting.insert(PageCacheKey(key), old));
    } else {
      // Nothing to refile (no victim, or past capacity): both go the way
      // the pager falls back to.
      for (PageCache* c : {&evicting, &refiling}) {
        PageRef v = c->evict_for_reuse();
        if (v) v->set_id(key); else v = loaded(key);
        if (!c->insert(PageCacheKey(key), v)) {
          ASSERT_TRUE(c->force_insert_page(PageCacheKey(key), v));
        }
      }
    }
    page.reset();
    old.reset();
    a = *evicting.get(PageCacheKey(key));
    b = *refiling.get(PageCacheKey(key));
    shape(a, r);
    shape(b, r);
    a.reset();
    b.reset();
    ASSERT_EQ(evicting.keys_from_hand(), refiling.keys_from_hand()) << round;
    ASSERT_EQ(evicting.evictable_count(), refiling.evictable_count()) << round;
    ASSERT_EQ(evicting.parked_count(), refiling.parked_count()) << round;
    for (size_t k : evicting.keys_from_hand())
      ASSERT_EQ(evicting.ref_counter(PageCacheKey(k)), refiling.ref_counter(PageCacheKey(k))) << round;
  }
  for (const PageRef& p : evicting.pages()) EXPECT_EQ((*refiling.get(PageCacheKey(p->get_id())))->get_id(), p->get_id());
}

}  // namespace
