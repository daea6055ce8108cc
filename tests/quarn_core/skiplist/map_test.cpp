// The map on one thread: lookups, replacing and find-or-insert insertion,
// removal, iteration from both ends and within bounds, clearing, the length,
// the height rule, allocation through the handle and allocation failure.
#include "quarn_core/skiplist/map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "skiplist_test_util.h"

namespace {
using namespace quarn_core::skiplist;
using skiplist_test::counting_resource;
using skiplist_test::CountingResource;
using skiplist_test::drain_collector;

using Map = SkipMap<uint64_t, std::string>;

// The resource from new_delete_resource lives as long as the program, so the owner pointer passed
// with it can be empty.
NodeAllocator default_handle() { return NodeAllocator(std::shared_ptr<void>(), std::pmr::new_delete_resource()); }

// Works on its own copy of the iterator and stops at the first empty result. Each entry is
// released before the next one is asked for, so no node stays held once the keys are collected.
template <class It>
std::vector<uint64_t> forward_keys(It it) {
  std::vector<uint64_t> out;
  while (auto e = it.next()) out.push_back(e->key());
  return out;
}
// The counterpart from the back: the keys come out in descending order, so callers compare with a
// reversed list.
template <class It>
std::vector<uint64_t> backward_keys(It it) {
  std::vector<uint64_t> out;
  while (auto e = it.next_back()) out.push_back(e->key());
  return out;
}

TEST(SkipMap, EmptyMap) {
  Map m(default_handle());
  EXPECT_FALSE(m.get(uint64_t{1}));
  EXPECT_FALSE(m.remove(uint64_t{1}));
  EXPECT_EQ(m.len(), 0u);
  auto it = m.iter();
  EXPECT_FALSE(it.next());
  EXPECT_FALSE(it.next_back());
  auto r = m.range(Bound<uint64_t>::unbounded(), Bound<uint64_t>::unbounded());
  EXPECT_FALSE(r.next());
  EXPECT_FALSE(r.next_back());
  // Clearing an empty map must leave the counter at 0; a stray decrement would wrap the unsigned
  // value.
  m.clear();
  EXPECT_EQ(m.len(), 0u);
}

TEST(SkipMap, InsertReplacesAndEarlierEntriesKeepTheOldValue) {
  Map m(default_handle());
  ASSERT_TRUE(m.insert(7, "old"));
  // Taken before the replacement, so this entry keeps hold of the first node while the map moves
  // on to a second node for the same key.
  auto earlier = m.get(uint64_t{7});
  ASSERT_TRUE(earlier);
  auto fresh = m.insert(7, "new");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->value(), "new");
  EXPECT_EQ(earlier->value(), "old");
  EXPECT_TRUE(earlier->is_removed());
  EXPECT_EQ(m.get(uint64_t{7})->value(), "new");
  // A replacement is one removal and one insertion, so the length stays at 1.
  EXPECT_EQ(m.len(), 1u);
  EXPECT_EQ(forward_keys(m.iter()), std::vector<uint64_t>{7});
  // The replaced entry cannot remove the new one.
  EXPECT_FALSE(earlier->remove());
  EXPECT_EQ(m.get(uint64_t{7})->value(), "new");
}

// The uncounted read answers as get does: the live value, never a replaced
// or removed one that an earlier entry still holds, nothing for an absent key.
TEST(SkipMap, ReadSeesWhatGetSees) {
  Map m(default_handle());
  for (uint64_t k : {1, 2, 3, 4}) ASSERT_TRUE(m.insert(k, "v" + std::to_string(k)));
  auto replaced = m.get(uint64_t{2});
  ASSERT_TRUE(m.insert(2, "v2 again"));
  auto removed = m.remove(uint64_t{3});
  ASSERT_TRUE(replaced && removed);
  // Keys 0 and 5 were never inserted, 2 was replaced, 3 was removed, and 1 and 4 are untouched.
  // The entries `replaced` and `removed` stay alive through the loop, so the old nodes still exist
  // and must not be found.
  for (uint64_t k : {0, 1, 2, 3, 4, 5}) {
    auto got = m.get(k);
    // The callback returns a copy of the string, so the comparison below does not depend on the
    // node after the read has ended.
    auto read = m.read(k, [](const std::string& v) { return v; });
    ASSERT_EQ(got.has_value(), read.has_value()) << k;
    if (got) {
      EXPECT_EQ(got->value(), *read) << k;
    }
  }
  // The result has the type the callback returns: here the size of the replacing value, 8, not the
  // 2 of the replaced "v2".
  EXPECT_EQ(m.read(uint64_t{2}, [](const std::string& v) { return v.size(); }), std::string("v2 again").size());
}

TEST(SkipMap, FindOrInsertNeverProducesForAPresentKey) {
  Map m(default_handle());
  int produced = 0;
  auto a = m.find_or_insert(3, [&] { ++produced; return std::string("first"); });
  ASSERT_TRUE(a);
  auto b = m.find_or_insert(3, [&] { ++produced; return std::string("second"); });
  ASSERT_TRUE(b);
  EXPECT_EQ(produced, 1);
  EXPECT_EQ(b->value(), "first");
  EXPECT_EQ(m.len(), 1u);
}

TEST(SkipMap, FindOrInsertInsertsAnewWhenThePresentNodeIsDying) {
  Map m(default_handle());
  Map::List& list = m.list();
  Map::NodeT* node = nullptr;
  {
    // insert_internal hands back a bare node pointer instead of a counted entry. The pointer stays
    // usable after the guard ends because the list still links the node.
    Guard guard = list.collector().pin();
    auto n = list.insert_internal(uint64_t{5}, [] { return std::string("dying"); }, true, guard);
    ASSERT_TRUE(n);
    node = *n;
  }
  // The first node of a fresh list has height 1. Take its count to 0 while it
  // is still linked: the state of a node whose last count is being dropped.
  ASSERT_EQ(node->height(), 1u);
  // Count and height share this word, so storing 0 keeps the height right only for a node of
  // height 1, which the assertion before it has confirmed.
  node->count_and_height.store(0);
  int produced = 0;
  // The search meets key 5, but a node whose count is 0 can no longer be handed out as an entry.
  // The call has to mark that node removed, run the producer and link a new node.
  auto e = m.find_or_insert(5, [&] { ++produced; return std::string("fresh"); });
  ASSERT_TRUE(e);
  EXPECT_EQ(produced, 1);
  EXPECT_EQ(e->value(), "fresh");
  EXPECT_TRUE((node->tower()[0].load() & kMark) != 0) << "the dying node is marked removed";
  // Give back the count of its level-0 link, which the next search unlinks.
  node->count_and_height.store(kRefUnit);
  // This lookup passes the marked node and unlinks it, which drops the count given back above.
  // With the count still at 0, the drop would take it below zero.
  EXPECT_EQ(m.get(uint64_t{5})->value(), "fresh");
  EXPECT_EQ(forward_keys(m.iter()), std::vector<uint64_t>{5});
  // The first insertion adds one, marking the dying node takes one away and the fresh node adds
  // one: 1.
  EXPECT_EQ(m.len(), 1u);
  drain_collector();
}

TEST(SkipMap, RemoveReturnsTheEntryOnce) {
  Map m(default_handle());
  for (uint64_t k : {1, 2, 3}) ASSERT_TRUE(m.insert(k, std::to_string(k)));
  auto e = m.remove(uint64_t{2});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->key(), 2u);
  EXPECT_EQ(e->value(), "2");
  EXPECT_FALSE(m.remove(uint64_t{2}));
  EXPECT_FALSE(m.get(uint64_t{2}));
  EXPECT_EQ(m.len(), 2u);
  EXPECT_FALSE(e->remove());
  auto one = m.get(uint64_t{1});
  // Removal through an entry follows the same rule as removal by key: the first call succeeds and
  // a repeat reports false. Of the three keys, 2 went by key and 1 goes by entry, which leaves 3.
  EXPECT_TRUE(one->remove());
  EXPECT_FALSE(one->remove());
  EXPECT_EQ(forward_keys(m.iter()), std::vector<uint64_t>{3});
  EXPECT_EQ(m.len(), 1u);
}

// The counter is unsigned, so one taken below zero wraps: 0 minus 1 reads as the largest size_t.
// Values above PTRDIFF_MAX therefore count as negative and len gives 0 for them, while PTRDIFF_MAX
// itself is still reported as it is.
TEST(SkipMap, LenReadsZeroWhileTheCounterIsAboveTheSignedMaximum) {
  Map m(default_handle());
  SkipListTestAccess::set_entry_count(m.list(), static_cast<size_t>(PTRDIFF_MAX) + 1);
  EXPECT_EQ(m.len(), 0u);
  SkipListTestAccess::set_entry_count(m.list(), static_cast<size_t>(PTRDIFF_MAX));
  EXPECT_EQ(m.len(), static_cast<size_t>(PTRDIFF_MAX));
  // The map holds no entries, so the true count is put back before it is destroyed.
  SkipListTestAccess::set_entry_count(m.list(), 0);
}

TEST(SkipMap, IterationFromBothEndsMeetsOnce) {
  Map m(default_handle());
  for (uint64_t k = 1; k <= 9; ++k) ASSERT_TRUE(m.insert(k * 10, ""));
  EXPECT_EQ(forward_keys(m.iter()), (std::vector<uint64_t>{10, 20, 30, 40, 50, 60, 70, 80, 90}));
  EXPECT_EQ(backward_keys(m.iter()), (std::vector<uint64_t>{90, 80, 70, 60, 50, 40, 30, 20, 10}));
  // Alternate ends: every key once, then both ends report nothing.
  for (auto [front_first, expect] :
       std::vector<std::pair<bool, std::vector<uint64_t>>>{{true, {10, 90, 20, 80, 30, 70, 40, 60, 50}},
                                                            {false, {90, 10, 80, 20, 70, 30, 60, 40, 50}}}) {
    // With nine keys the ends take turns until 50 is left, which goes to the end that started. The
    // tenth call comes from the other end and must find nothing, although that end itself never
    // returned 50.
    auto it = m.iter();
    std::vector<uint64_t> got;
    bool front = front_first;
    for (;;) {
      auto e = front ? it.next() : it.next_back();
      if (!e) break;
      got.push_back(e->key());
      front = !front;
    }
    EXPECT_EQ(got, expect);
    EXPECT_FALSE(it.next());
    EXPECT_FALSE(it.next_back());
  }
  // The range holds 20, 30, 40 and 50. The front takes 20, the back takes 50 and 40, and the front
  // takes 30; after that each end must stop at the other's position and not at its own bound.
  auto r = m.range(Bound<uint64_t>::included(20), Bound<uint64_t>::excluded(60));
  EXPECT_EQ(r.next()->key(), 20u);
  EXPECT_EQ(r.next_back()->key(), 50u);
  EXPECT_EQ(r.next_back()->key(), 40u);
  EXPECT_EQ(r.next()->key(), 30u);
  EXPECT_FALSE(r.next());
  EXPECT_FALSE(r.next_back());
}

TEST(SkipMap, RangeBounds) {
  Map m(default_handle());
  for (uint64_t k : {10, 20, 30, 40}) ASSERT_TRUE(m.insert(k, ""));
  using B = Bound<uint64_t>;
  // The keys are listed in ascending order; the loop derives the expected backward result from
  // them. The bounds 15 and 35 fall between keys, so included and excluded must give the same
  // result there.
  struct Case {
    B start, end;
    std::vector<uint64_t> keys;
  };
  std::vector<Case> cases = {
      {B::unbounded(), B::unbounded(), {10, 20, 30, 40}},
      {B::included(20), B::included(30), {20, 30}},
      {B::excluded(20), B::included(30), {30}},
      {B::included(20), B::excluded(30), {20}},
      {B::excluded(20), B::excluded(30), {}},
      {B::included(15), B::included(35), {20, 30}},
      {B::excluded(15), B::excluded(35), {20, 30}},
      {B::unbounded(), B::included(20), {10, 20}},
      {B::excluded(30), B::unbounded(), {40}},
      {B::included(40), B::included(40), {40}},
      {B::included(41), B::unbounded(), {}},
      {B::unbounded(), B::excluded(10), {}},
      {B::included(30), B::included(20), {}},  // start above end
      {B::excluded(20), B::excluded(20), {}},
  };
  // Each range is walked in both directions because the bound that picks the first key in one
  // direction is the bound that ends the walk in the other.
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(forward_keys(m.range(c.start, c.end)), c.keys) << "case " << i;
    std::vector<uint64_t> reversed(c.keys.rbegin(), c.keys.rend());
    EXPECT_EQ(backward_keys(m.range(c.start, c.end)), reversed) << "case " << i;
  }
}

TEST(SkipMap, IteratorContinuesAfterItsKeyIsRemoved) {
  Map m(default_handle());
  for (uint64_t k : {1, 2, 3, 4, 5}) ASSERT_TRUE(m.insert(k, ""));
  auto it = m.iter();
  EXPECT_EQ(it.next()->key(), 1u);
  EXPECT_EQ(it.next()->key(), 2u);
  // Removes the key the iterator stands on and the one after it. The next step must go by the key
  // it returned last, 2, and find the first live key above it, 4.
  ASSERT_TRUE(m.remove(uint64_t{2}));
  ASSERT_TRUE(m.remove(uint64_t{3}));
  // Removed and inserted anew at and behind the position: not returned again.
  ASSERT_TRUE(m.insert(2, "again"));
  ASSERT_TRUE(m.insert(1, "again"));
  EXPECT_EQ(it.next()->key(), 4u);
  // Inserted ahead of the position: seen.
  ASSERT_TRUE(m.insert(6, ""));
  EXPECT_EQ(it.next()->key(), 5u);
  EXPECT_EQ(it.next()->key(), 6u);
  EXPECT_FALSE(it.next());
  // An empty result does not end the iterator for good. It still stands at 6, so a 7 inserted
  // afterwards is returned.
  ASSERT_TRUE(m.insert(7, ""));
  EXPECT_EQ(it.next()->key(), 7u) << "a later next sees keys inserted since";

  auto back = m.iter();
  EXPECT_EQ(back.next_back()->key(), 7u);
  ASSERT_TRUE(m.remove(uint64_t{7}));
  // The back position is 7. The new node with that key is not below it, so the next step gives 6
  // instead of 7 again.
  ASSERT_TRUE(m.insert(7, "again"));
  EXPECT_EQ(back.next_back()->key(), 6u);
}

TEST(SkipMap, AdvanceByAndNth) {
  Map m(default_handle());
  for (uint64_t k : {1, 2, 3, 4}) ASSERT_TRUE(m.insert(k, ""));
  auto it = m.iter();
  // advance_by returns the number of steps it could not take. Two of two succeed here; later only
  // key 4 is left, so a request for 5 takes one step and returns 4.
  EXPECT_EQ(it.advance_by(2), 0u);
  EXPECT_EQ(it.next()->key(), 3u);
  EXPECT_EQ(it.advance_by(5), 4u);
  auto it2 = m.iter();
  EXPECT_EQ(it2.nth(1)->key(), 2u);
  // Keys 3 and 4 remain, and nth(2) has to skip both, so nothing is left to return.
  EXPECT_FALSE(it2.nth(2));
  EXPECT_EQ(it2.size_hint().first, 0u);
  EXPECT_FALSE(it2.size_hint().second);
}

TEST(SkipMap, ClearRemovesEverythingAndFreesOnceReleased) {
  auto res = counting_resource();
  {
    SkipMap<uint64_t, uint64_t> m(res);
    for (uint64_t k = 0; k < 1000; ++k) ASSERT_TRUE(m.insert(k, k));
    // Declared after the map, so it is released before the map is destroyed.
    auto kept = m.get(uint64_t{500});
    m.clear();
    EXPECT_EQ(m.len(), 0u);
    EXPECT_FALSE(m.iter().next());
    EXPECT_FALSE(m.get(uint64_t{0}));
    EXPECT_EQ(kept->value(), 500u);
    drain_collector();
    // The other 999 nodes are back with the resource. The count of exactly 1 also shows that the
    // map takes no block besides its nodes.
    EXPECT_EQ(res->blocks.load(), 1) << "only the entry still held keeps its node";
    ASSERT_TRUE(m.insert(3, 3));
    EXPECT_EQ(m.len(), 1u);
  }
  drain_collector();
  EXPECT_EQ(res->blocks.load(), 0);
}

TEST(SkipMap, RemovedEntryIsFreedOnlyAfterReleaseAndEveryPin) {
  auto res = counting_resource();
  {
    SkipMap<uint64_t, std::string> m(res);
    // The 64 characters of a value come from the string's own allocator, not from `res`, so ten
    // entries make ten blocks.
    for (uint64_t k = 0; k < 10; ++k) ASSERT_TRUE(m.insert(k, std::string(64, 'v')));
    const long all = res->blocks.load();
    EXPECT_EQ(all, 10);
    auto e = m.remove(uint64_t{4});
    ASSERT_TRUE(e);
    drain_collector();
    EXPECT_EQ(res->blocks.load(), all) << "freed while its entry lives";
    EXPECT_EQ(e->value(), std::string(64, 'v'));
    {
      Guard pinned = Collector::global().pin();  // a pin that outlives the release
      // Releasing the last hold retires the node while `pinned` is active. The eight collections
      // that follow match those of drain_collector, which frees the node once the pin is gone.
      e.reset();
      for (int i = 0; i < 8; ++i) Collector::global().collect();
      EXPECT_EQ(res->blocks.load(), all) << "freed while a pin of the release's moment lasts";
    }
    drain_collector();
    EXPECT_EQ(res->blocks.load(), all - 1);
  }
  drain_collector();
  EXPECT_EQ(res->blocks.load(), 0) << "the dropped map leaves nothing behind";
}

TEST(SkipMap, FailedAllocationLeavesTheMapUnchanged) {
  auto res = counting_resource();
  // Shared pointers as values let a weak pointer show when a value is destroyed.
  SkipMap<uint64_t, std::shared_ptr<int>> m(res);
  ASSERT_TRUE(m.insert(1, std::make_shared<int>(1)));
  auto value = std::make_shared<int>(2);
  std::weak_ptr<int> watch = value;
  res->fail = true;
  // Key 1 is present, but replacing it needs a new node. The failure must come before the old
  // entry is touched, and the value moved in must not leak.
  auto r = m.insert(1, std::move(value));
  ASSERT_FALSE(r);
  EXPECT_GT(r.error().size, 0u);
  EXPECT_GE(r.error().align, 8u);
  EXPECT_TRUE(watch.expired()) << "the value is dropped";
  EXPECT_FALSE(m.try_insert(2, std::make_shared<int>(3)));
  EXPECT_FALSE(m.find_or_insert(3, [&] { return std::make_shared<int>(4); }));
  // A present key needs no allocation.
  EXPECT_TRUE(m.find_or_insert(1, [] { return std::make_shared<int>(5); }));
  res->fail = false;
  EXPECT_EQ(m.len(), 1u);
  // Still 1: neither the failed replacement with 2 nor the unused producer of 5 has changed the
  // entry.
  EXPECT_EQ(*m.get(uint64_t{1})->value(), 1);
  EXPECT_EQ(forward_keys(m.iter()), std::vector<uint64_t>{1});
  ASSERT_TRUE(m.insert(2, std::make_shared<int>(2)));
  EXPECT_EQ(m.len(), 2u);
}

TEST(SkipMap, HeightRule) {
  SkipMap<uint64_t, int> m(default_handle());
  size_t highest = 0;  // levels counted from 1
  bool rose_above_three = false;
  for (uint64_t k = 0; k < 20000; ++k) {
    // 7919 and 20011 share no factor and k stays below 20011, so the keys are distinct and arrive
    // out of order: 0, 7919, 15838, 3746.
    auto e = m.insert(k * 7919 % 20011, 0);
    ASSERT_TRUE(e);
    size_t h = e->height();
    // A new node may rise one level above the highest so far, though up to 3 is allowed from the
    // start: with a highest of 1 the limit is 3, with 3 it is 4. `highest` is updated after the
    // check because the rule uses the height before this insertion.
    EXPECT_LE(h, std::max<size_t>(3, highest + 1)) << "key " << k;
    EXPECT_LE(h, MAX_HEIGHT);
    highest = std::max(highest, h);
    rose_above_three |= h > 3;
  }
  // Without a node above level 3 the limit would never have been put to the test.
  EXPECT_TRUE(rose_above_three);
  EXPECT_EQ(m.list().top_height(), highest);
}

TEST(SkipMap, TextFormShowsNoEntries) {
  Map m(default_handle());
  ASSERT_TRUE(m.insert(1, "secret"));
  std::ostringstream os;
  os << m;
  EXPECT_EQ(os.str(), "SkipMap { .. }");
}

TEST(SkipMap, CountersLiveApartFromTheHeadLinks) {
  SkipMap<uint64_t, int> m(default_handle());
  auto head = reinterpret_cast<uintptr_t>(SkipListTestAccess::head(m.list()));
  auto hot = reinterpret_cast<uintptr_t>(SkipListTestAccess::hot(m.list()));
  EXPECT_EQ(hot % 128, 0u);
  // The counters start on a 128-byte boundary past the space of MAX_HEIGHT links, so writing them
  // does not touch a cache line that searches read links from.
  EXPECT_GE(hot, head + MAX_HEIGHT * sizeof(Link));
}

// The index maps: a map keyed by shared keys, searched with shared or plain
// keys, held as the value of an outer map's node.
using IndexKey = std::shared_ptr<const std::string>;
using InnerMap = SkipMap<IndexKey, std::shared_ptr<int>, PointeeComparator<>>;
using OuterMap = SkipMap<int64_t, InnerMap>;

TEST(SkipMap, SharedKeysAreSearchedThroughTheKeyTheyPointTo) {
  InnerMap m(default_handle());
  ASSERT_TRUE(m.insert(std::make_shared<const std::string>("b"), std::make_shared<int>(2)));
  ASSERT_TRUE(m.insert(std::make_shared<const std::string>("a"), std::make_shared<int>(1)));
  EXPECT_EQ(*m.get(std::string("b"))->value(), 2);
  // A separately allocated "a" finds the entry, so the comparison uses the strings and not the
  // pointers. By the same rule "a" comes before "b" below, although it was inserted second.
  EXPECT_EQ(*m.get(std::make_shared<const std::string>("a"))->value(), 1);
  EXPECT_FALSE(m.get(std::string("c")));
  auto it = m.iter();
  EXPECT_EQ(*it.next()->key(), "a");
  EXPECT_EQ(*it.next()->key(), "b");
}

TEST(SkipMap, DestroyingAnIndexNodeDestroysItsInnerMap) {
  auto res = counting_resource();
  auto counted = std::make_shared<int>(0);
  {
    OuterMap outer(res);
    for (int64_t index = 1; index <= 3; ++index) {
      auto node = outer.find_or_insert(index, [&] { return InnerMap(res); });
      ASSERT_TRUE(node);
      // The inner map sits inside the outer node and needs 128-byte alignment for its counters, so
      // the node's allocation has to honour the alignment of its value type.
      EXPECT_EQ(reinterpret_cast<uintptr_t>(&node->value()) % 128, 0u);
      for (int k = 0; k < 50; ++k) {
        auto inner = node->mutable_value().find_or_insert(std::make_shared<const std::string>(std::to_string(k)), [&] { return counted; });
        ASSERT_TRUE(inner);
      }
    }
    // Three inner maps with 50 copies each, plus `counted` itself, make 151. Removing one index
    // takes away 50 and leaves 101.
    EXPECT_EQ(counted.use_count(), 151);
    EXPECT_EQ(outer.get(int64_t{2})->value().len(), 50u);
    // Removing an index's node destroys its inner map with every node in it,
    // once the node is retired.
    ASSERT_TRUE(outer.remove(int64_t{2}));
    drain_collector();
    EXPECT_EQ(counted.use_count(), 101);
  }
  // Checked before the drain: destroying the outer map destroys the values still linked in it
  // without waiting for the collector.
  EXPECT_EQ(counted.use_count(), 1);
  drain_collector();
  EXPECT_EQ(res->blocks.load(), 0);
}

}  // namespace
