#include "quarn_common/counted_ref.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

std::atomic<int> g_freed{0};

struct Tracked : quarn_common::RefCount {
  explicit Tracked(int v) : value(v) {}
  int value;
};
struct CountFree {
  void operator()(const Tracked* t) const noexcept {
    g_freed.fetch_add(1);
    delete t;
  }
};
using Ref = quarn_common::CountedRef<Tracked, CountFree>;

TEST(CountedRef, CopiesShareAndTheLastHandleFrees) {
  g_freed = 0;
  Ref a = Ref::make(7);
  {
    Ref b = a;
    Ref c = std::move(b);
    EXPECT_FALSE(b);
    EXPECT_EQ(c, a);
    EXPECT_EQ(a.use_count(), 2);
    a = nullptr;  // the copy still holds it
    EXPECT_EQ(g_freed, 0);
    EXPECT_EQ(c->value, 7);
    a = c;
  }
  EXPECT_EQ(a.use_count(), 1);
  // A raw word holding the reference keeps the object alive, and the
  // handle that adopts it back is the one that frees it.
  const Tracked* raw = a.release_to_raw();
  EXPECT_FALSE(a);
  EXPECT_EQ(g_freed, 0);
  {
    Ref shared = Ref::share_raw(raw);
    EXPECT_EQ(shared.use_count(), 2);
  }
  EXPECT_EQ(g_freed, 0);
  (void)Ref::adopt_raw(raw);
  EXPECT_EQ(g_freed, 1);
}

// Handles copied and dropped on several threads at once: the object is
// freed once, after the last of them, and never while one still reads it.
TEST(CountedRef, ConcurrentCopiesFreeOnce) {
  g_freed = 0;
  for (int round = 0; round < 50; ++round) {
    Ref shared = Ref::make(round);
    std::vector<std::thread> threads;
    std::atomic<long> sum{0};
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([copy = shared, &sum] {
        for (int i = 0; i < 200; ++i) {
          Ref again = copy;
          sum.fetch_add(again->value, std::memory_order_relaxed);
        }
      });
    }
    shared.reset();
    for (auto& t : threads) t.join();
    EXPECT_EQ(sum.load(), 4L * 200 * round);
    EXPECT_EQ(g_freed, round + 1);
  }
}

}  // namespace
