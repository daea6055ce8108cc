// The one-word lock of a version chain.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "quarn_core/mvcc/database/chain_lock.h"

namespace {
using quarn_core::mvcc::database::ChainLock;

TEST(ChainLock, AWriterExcludesEveryoneReadersOnlyWriters) {
  ChainLock l;
  ASSERT_TRUE(l.try_lock_shared());
  ASSERT_TRUE(l.try_lock_shared());  // a second reader, or the same one again
  EXPECT_FALSE(l.try_lock());
  l.unlock_shared();
  EXPECT_FALSE(l.try_lock());
  l.unlock_shared();
  ASSERT_TRUE(l.try_lock());
  EXPECT_FALSE(l.try_lock_shared());
  EXPECT_FALSE(l.try_lock());
  l.unlock();
  EXPECT_TRUE(l.try_lock_shared());
  l.unlock_shared();
}

TEST(ChainLock, ReadersNeverSeeAHalfWrittenPair) {
  ChainLock l;
  // Plain fields: only the lock orders them, so a race shows under the
  // thread sanitizer and a torn pair shows anywhere.
  uint64_t a = 0;
  uint64_t b = 0;
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  constexpr int kRounds = 20000;
  for (int w = 0; w < 3; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::unique_lock g(l);
        ++a;
        ++b;
      }
    });
  }
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::shared_lock g(l);
        if (a != b) torn.store(true);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(torn.load());
  EXPECT_EQ(a, 3u * kRounds);
  EXPECT_EQ(b, 3u * kRounds);
}

}  // namespace
