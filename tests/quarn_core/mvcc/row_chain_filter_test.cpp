// The row-chain filter may say "maybe" for a row never noted, never "no"
// for one noted: a wrong "no" makes a seek skip a row's versions.
#include "quarn_core/mvcc/database/row_chain_filter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace quarn_core::mvcc::database {
namespace {

// Writers note rows while the table grows under them; each row must read
// as present as soon as its note returned, from any thread, and stay so.
TEST(RowChainFilter, ANotedRowIsNeverForgottenWhileTheTableGrows) {
  RowChainFilter f;
  EXPECT_EQ(f.words(), RowChainFilter::kFirstWords);
  constexpr int kThreads = 4;
  constexpr int64_t kRows = 20000;
  std::atomic<int64_t> noted[kThreads];
  for (auto& n : noted) n.store(0);
  std::atomic<int> missed{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < kThreads; ++t) {
    pool.emplace_back([&, t] {
      for (int64_t i = 0; i < kRows; ++i) {
        f.note(-2 - t, i);
        if (!f.may_have(-2 - t, i)) missed.fetch_add(1);
        noted[t].store(i + 1, std::memory_order_release);
        // Some row another writer finished with must still be there.
        const int other = (t + 1) % kThreads;
        const int64_t done = noted[other].load(std::memory_order_acquire);
        if (done > 0 && !f.may_have(-2 - other, (i * 7919) % done)) missed.fetch_add(1);
      }
    });
  }
  for (auto& th : pool) th.join();
  EXPECT_EQ(missed.load(), 0);
  for (int t = 0; t < kThreads; ++t)
    for (int64_t i = 0; i < kRows; ++i) ASSERT_TRUE(f.may_have(-2 - t, i)) << t << " " << i;
  // It grew with the rows, and still tells most rows never noted apart
  // (each growth keeps the density the smaller table had: a few growths
  // add up to about a quarter here).
  EXPECT_GT(f.words(), RowChainFilter::kFirstWords);
  EXPECT_LE(f.words(), RowChainFilter::kMaxWords);
  int maybe = 0;
  for (int64_t i = 0; i < 10000; ++i) maybe += f.may_have(-2, kRows + i);
  EXPECT_LT(maybe, 3000);
}

// A few rows keep the table at its first size.
TEST(RowChainFilter, AFewRowsKeepTheTableSmall) {
  RowChainFilter f;
  for (int64_t i = 0; i < 200; ++i) f.note(-2, i);
  EXPECT_EQ(f.words(), RowChainFilter::kFirstWords);
  int maybe = 0;
  for (int64_t i = 200; i < 10200; ++i) maybe += f.may_have(-2, i);
  EXPECT_LT(maybe, 1000);
}

}  // namespace
}  // namespace quarn_core::mvcc::database
