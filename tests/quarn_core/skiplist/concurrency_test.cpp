// The map under real threads: mixed inserts, replacements, removals, lookups
// and iteration checked against a sequential model at quiescent points; two
// threads removing one key; iterators beside writers; find-or-insert races.
// CI runs these under AddressSanitizer and under ThreadSanitizer. The
// environment variable SKIPLIST_STRESS_SCALE multiplies the amount of work
// for longer runs by hand.
#include "quarn_core/skiplist/map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "skiplist_test_util.h"

namespace {
using namespace quarn_core::skiplist;
using skiplist_test::counting_resource;
using skiplist_test::drain_collector;

// Unset, zero, negative or non-numeric settings all fall back to 1, so a bad value cannot shrink
// the loops to nothing.
int scale() {
  const char* s = std::getenv("SKIPLIST_STRESS_SCALE");
  int n = s != nullptr ? std::atoi(s) : 1;
  return n > 0 ? n : 1;
}

// A value whose text names its key: a read of a freed or foreign node shows.
std::string value_for(uint64_t key, uint64_t stamp) { return std::to_string(key) + ":" + std::to_string(stamp); }
// The colon is part of the match: without it key 1 would accept "12:5", a value of key 12.
bool value_names_key(const std::string& v, uint64_t key) { return v.starts_with(std::to_string(key) + ":"); }

using Map = SkipMap<uint64_t, std::string>;

TEST(SkipMapConcurrency, MixedOperationsMatchTheModelAtQuiescentPoints) {
  constexpr int kThreads = 4;
  // Has to be a multiple of kThreads. With 512 and 4, an owned key is (0 to 127) * 4 + t, which
  // stays below 512 and leaves remainder t.
  constexpr uint64_t kKeys = 512;
  const int ops = 20000 * scale();
  auto res = counting_resource();
  {
    // The inner scope drops the map before drain_collector runs, as the block count can only reach
    // zero after both.
    Map m(res);
    // Each thread writes the keys it owns (key % kThreads), so its model is
    // exact; every thread reads and iterates all keys, and all of them fight
    // over the shared keys at and above kKeys.
    std::vector<std::map<uint64_t, std::string>> models(kThreads);
    // Workers count failures here because an ASSERT inside a thread would only return from that
    // thread's lambda.
    std::atomic<int> failures{0};
    for (int round = 0; round < 3; ++round) {
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t, round] {
          std::mt19937_64 rng(round * 100 + t);
          auto& model = models[t];
          for (int i = 0; i < ops; ++i) {
            uint64_t own = (rng() % (kKeys / kThreads)) * kThreads + t;
            uint64_t any = rng() % kKeys;
            uint64_t shared = kKeys + rng() % 16;
            switch (rng() % 8) {
              case 0:
              case 1: {
                std::string v = value_for(own, rng());
                auto e = m.insert(own, v);
                if (!e || e->value() != v) ++failures;
                model[own] = v;
                break;
              }
              case 2: {
                auto e = m.remove(own);
                auto it = model.find(own);
                // The removed entry stays readable while e holds it. Its presence and value have
                // to agree with the model, which is updated only afterwards.
                if (e.has_value() != (it != model.end()) || (e && e->value() != it->second)) ++failures;
                if (it != model.end()) model.erase(it);
                break;
              }
              case 3: {
                // Another thread's key may be present or absent at this moment, so only the text
                // of its value can be checked; an owned key is compared with the model in full.
                auto e = m.get(any);
                if (e && !value_names_key(e->value(), any)) ++failures;
                if (any % kThreads == static_cast<uint64_t>(t)) {
                  auto it = model.find(any);
                  if (e.has_value() != (it != model.end()) || (e && e->value() != it->second)) ++failures;
                }
                break;
              }
              case 4: {
                // A short walk from a random key, both directions.
                auto r = m.range(Bound<uint64_t>::included(any), Bound<uint64_t>::unbounded());
                uint64_t floor = any;  // the next key must lie at or above it
                for (int s = 0; s < 16; ++s) {
                  auto e = r.next();
                  if (!e) break;
                  if (e->key() < floor || !value_names_key(e->value(), e->key())) ++failures;
                  // The floor is one above the key just seen, so a repeated key counts as a
                  // failure as well: after 12, another 12 is below 13.
                  floor = e->key() + 1;
                }
                auto b = m.range(Bound<uint64_t>::unbounded(), Bound<uint64_t>::excluded(any));
                uint64_t ceiling = any;  // the next key must lie below it
                for (int s = 0; s < 16; ++s) {
                  auto e = b.next_back();
                  if (!e) break;
                  if (e->key() >= ceiling) ++failures;
                  ceiling = e->key();
                }
                break;
              }
              case 5:
                (void)m.insert(shared, value_for(shared, rng()));
                break;
              case 6:
                // Between get and remove another thread may replace or remove the entry, so the
                // result of remove proves nothing and is dropped.
                if (auto e = m.get(shared)) {
                  if (!value_names_key(e->value(), shared)) ++failures;
                  (void)e->remove();
                }
                break;
              case 7: {
                // The entry may be one that a rival thread put in, so the check is on the key in
                // its text and not on the stamp.
                auto e = m.find_or_insert(shared, [&] { return value_for(shared, rng()); });
                if (!e || !value_names_key(e->value(), shared)) ++failures;
                break;
              }
            }
          }
        });
      }
      // After the joins the models can be read without a lock and the map no longer changes.
      for (auto& th : threads) th.join();
      ASSERT_EQ(failures.load(), 0) << "round " << round;

      // Quiescent: the map is the union of the models plus the shared keys.
      std::map<uint64_t, std::string> expect;
      for (auto& model : models) expect.insert(model.begin(), model.end());
      std::map<uint64_t, std::string> seen;
      auto it = m.iter();
      std::optional<uint64_t> last;
      while (auto e = it.next()) {
        if (last) {
          ASSERT_LT(*last, e->key());
        }
        last = e->key();
        seen[e->key()] = e->value();
      }
      size_t shared_count = 0;
      // Takes the shared keys out of seen, since no model knows them. erase returns the next
      // position, which keeps the loop valid.
      for (auto i = seen.lower_bound(kKeys); i != seen.end(); i = seen.erase(i)) {
        ASSERT_TRUE(value_names_key(i->second, i->first));
        ASSERT_EQ(m.get(i->first)->value(), i->second);
        ++shared_count;
      }
      ASSERT_EQ(seen, expect);
      ASSERT_EQ(m.len(), expect.size() + shared_count);
      for (auto& [k, v] : expect) ASSERT_EQ(m.get(k)->value(), v);
    }
  }
  drain_collector();
  EXPECT_EQ(res->blocks.load(), 0) << "every node given back once the map is dropped";
}

TEST(SkipMapConcurrency, TwoThreadsRemovingOneKeyExactlyOneGetsIt) {
  Map m(NodeAllocator(std::shared_ptr<void>(), std::pmr::new_delete_resource()));
  const int rounds = 2000 * scale();
  std::atomic<int> winners{0};
  std::atomic<int> wrong{0};
  // Two removers and the main thread meet twice per round. Between the second meeting and the next
  // first one the removers only wait, so the main thread can read winners, insert the next key and
  // reset the count undisturbed.
  std::barrier sync(3);
  // The first thread removes by key; the second by key in even rounds and
  // through an entry of its own in odd ones.
  auto remover = [&](int who) {
    for (int r = 0; r < rounds; ++r) {
      sync.arrive_and_wait();  // the key is in place
      uint64_t key = static_cast<uint64_t>(r);
      if (who == 1 && r % 2 == 1) {
        // The key may be gone before get, or go between get and remove; only a remove that returns
        // true counts as a win.
        if (auto e = m.get(key); e && e->remove()) ++winners;
      } else if (auto e = m.remove(key)) {
        if (e->key() != key) ++wrong;
        ++winners;
      }
      sync.arrive_and_wait();  // both tried
    }
  };
  std::thread a(remover, 0);
  std::thread b(remover, 1);
  for (int r = 0; r < rounds; ++r) {
    ASSERT_TRUE(m.insert(static_cast<uint64_t>(r), "v"));
    winners = 0;
    sync.arrive_and_wait();
    sync.arrive_and_wait();
    ASSERT_EQ(winners.load(), 1) << "round " << r;
  }
  a.join();
  b.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(m.len(), 0u);
  EXPECT_FALSE(m.iter().next());
}

TEST(SkipMapConcurrency, IteratorsBesideWritersReturnKeysInOrderEachOnce) {
  Map m(NodeAllocator(std::shared_ptr<void>(), std::pmr::new_delete_resource()));
  // Gives the even keys 0 to 798; the writers draw from 0 to 799, so odd keys fall between them.
  constexpr uint64_t kStable = 400;
  // Even keys stay (their values are replaced); odd keys come and go.
  for (uint64_t k = 0; k < kStable; ++k) ASSERT_TRUE(m.insert(k * 2, value_for(k * 2, 0)));
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 2; ++t) {
    writers.emplace_back([&, t] {
      std::mt19937_64 rng(t);
      while (!stop.load(std::memory_order_relaxed)) {
        uint64_t k = rng() % (kStable * 2);
        if (k % 2 == 0) {
          (void)m.insert(k, value_for(k, rng()));
        } else if (rng() % 2 == 0) {
          (void)m.insert(k, value_for(k, 1));
        } else {
          (void)m.remove(k);
        }
      }
    });
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  const int passes = 50 * scale();
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&, t] {
      for (int pass = 0; pass < passes; ++pass) {
        auto it = m.iter();
        std::vector<uint64_t> keys;
        if (t == 0) {
          while (auto e = it.next()) {
            if (!value_names_key(e->value(), e->key())) ++failures;
            keys.push_back(e->key());
          }
        } else {
          // Both ends of one iterator, alternately, until they meet.
          std::vector<uint64_t> front, back;
          for (bool f = true;; f = !f) {
            auto e = f ? it.next() : it.next_back();
            if (!e) {
              // One end has run dry, so the other is asked before giving up. A key found this way
              // belongs to the opposite list, and only two empty answers in a row end the loop.
              auto other = f ? it.next_back() : it.next();
              if (!other) break;
              (f ? back : front).push_back(other->key());
              continue;
            }
            (f ? front : back).push_back(e->key());
          }
          keys = front;
          // back was filled from the top down, so it is appended in reverse: front 0, 2 and back
          // 6, 4 become 0, 2, 4, 6.
          keys.insert(keys.end(), back.rbegin(), back.rend());
        }
        // Strict order also catches a key handed out by both ends.
        for (size_t i = 1; i < keys.size(); ++i)
          if (keys[i - 1] >= keys[i]) ++failures;
        size_t stable = 0;
        for (uint64_t k : keys) stable += k % 2 == 0;
        // Replacing the value of an even key must not make it vanish or show twice to a running
        // iterator, so the count has to be exactly 400.
        if (stable != kStable) ++failures;
      }
    });
  }
  for (auto& r : readers) r.join();
  // The writers are stopped only after the readers finish, so all passes run beside them.
  stop = true;
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(SkipMapConcurrency, ClearBesideWritersLeavesACountThatMatches) {
  auto res = counting_resource();
  {
    Map m(res);
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 3; ++t) {
      writers.emplace_back([&, t] {
        std::mt19937_64 rng(t + 7);
        while (!stop.load(std::memory_order_relaxed)) {
          uint64_t k = rng() % 3000;
          // Three draws in four insert, so over 3000 keys the map refills past the 1000 entries
          // that the main thread waits for.
          if (rng() % 4 == 0) {
            (void)m.remove(k);
          } else {
            (void)m.insert(k, value_for(k, rng()));
          }
        }
      });
    }
    // Each clear starts on a well-filled map while the writers go on.
    for (int i = 0; i < 30 * scale(); ++i) {
      while (m.len() < 1000) std::this_thread::yield();
      m.clear();
    }
    stop = true;
    for (auto& w : writers) w.join();
    // Counts by walking and compares with len(), which would drift if a clear and a writer both
    // accounted for one removal.
    size_t live = 0;
    auto it = m.iter();
    while (auto e = it.next()) {
      ASSERT_TRUE(value_names_key(e->value(), e->key()));
      ASSERT_EQ(m.get(e->key())->value(), e->value());
      ++live;
    }
    EXPECT_EQ(m.len(), live);
    m.clear();
    EXPECT_EQ(m.len(), 0u);
    EXPECT_FALSE(m.iter().next());
  }
  drain_collector();
  EXPECT_EQ(res->blocks.load(), 0);
}

TEST(SkipMapConcurrency, FindOrInsertRacesAgreeOnOneEntry) {
  using Counted = SkipMap<uint64_t, uint64_t>;
  auto res = counting_resource();
  {
    Counted m(res);
    constexpr int kThreads = 4;
    constexpr uint64_t kKeys = 200;
    // Ids start at 1 because 0 stands for a missing entry in got.
    std::atomic<uint64_t> next_id{1};
    std::vector<std::vector<uint64_t>> got(kThreads, std::vector<uint64_t>(kKeys));
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (uint64_t k = 0; k < kKeys; ++k) {
          // Each call of the lambda draws a new id, so threads that ended up with different
          // entries for one key would hold different numbers.
          auto e = m.find_or_insert(k, [&] { return next_id.fetch_add(1); });
          got[t][k] = e ? e->value() : 0;
        }
      });
    }
    for (auto& th : threads) th.join();
    for (uint64_t k = 0; k < kKeys; ++k) {
      for (int t = 1; t < kThreads; ++t) ASSERT_EQ(got[t][k], got[0][k]) << "key " << k;
      ASSERT_EQ(m.get(k)->value(), got[0][k]);
    }
    EXPECT_EQ(m.len(), kKeys);
  }
  drain_collector();
  EXPECT_EQ(res->blocks.load(), 0);
}

}  // namespace
