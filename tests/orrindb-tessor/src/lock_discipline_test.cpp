// The store lock is held for one store call at a time: between the grain
// fetches of a read over the operation log another thread can write, and
// what it forgets meanwhile is simply missing from the result.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "orrindb-tessor/src/grain_reads.h"
#include "tests/orrindb-tessor/src/adapter_test_util.h"

namespace orrindb_tessor {
namespace {

using namespace adapter_test;

class LockDisciplineTest : public AdapterTest {};

// Batches of one log row, and of two, with the number of batches the walk
// over five facts reads: either way the writer gets in after the first.
class LogBatchTest : public AdapterTest, public ::testing::WithParamInterface<std::pair<int64_t, int>> {};

TEST_P(LogBatchTest, AnotherThreadWritesBetweenLogBatches) {
  const auto [batch, batches] = GetParam();
  std::vector<std::string> hashes;
  for (int i = 0; i < 5; ++i) hashes.push_back(add(fact("s" + std::to_string(i), "p", "o", i)));

  int fetches = 0;
  bool wrote = false;
  std::string late;
  std::vector<std::string> got;
  auto collect = [&](const orrindb_core::Hash& h, std::span<const uint8_t>) -> const uint8_t* {
    got.push_back(h.to_string());
    return nullptr;
  };
  auto walked = detail::walk_log(*facade_, orrindb_core::GrainType::Fact, collect, batch, [&] {
    if (++fetches != 1) return;
    // A second thread forgets a grain the walk has not fetched yet and
    // adds one the walk's start did not see. Were the lock still held, it
    // could not finish.
    auto writer = std::async(std::launch::async, [&] {
      forget(hashes[3]);
      late = add(fact("late", "p", "o", 9));
    });
    wrote = writer.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  });
  ASSERT_TRUE(wrote);
  ASSERT_TRUE(walked) << err(walked);
  EXPECT_EQ(got, (std::vector<std::string>{hashes[0], hashes[1], hashes[2], hashes[4]}));
  EXPECT_EQ(fetches, batches);
  // The next read sees both changes.
  auto again = grains_of_type(*facade_, "fact", std::nullopt, {});
  ASSERT_TRUE(again) << err(again);
  EXPECT_EQ(hashes_of(*again), (std::vector<std::string>{hashes[0], hashes[1], hashes[2], hashes[4], late}));
}

INSTANTIATE_TEST_SUITE_P(Batches, LogBatchTest, ::testing::Values(std::pair<int64_t, int>{1, 5}, std::pair<int64_t, int>{2, 3}));

TEST_F(LockDisciplineTest, ReadsAndWritesFromTwoThreads) {
  for (int i = 0; i < 50; ++i) add(fact("s" + std::to_string(i), "p", "o", i));
  std::atomic<bool> done = false;
  std::thread writer([&] {
    for (int i = 0; i < 50; ++i) add(fact("w" + std::to_string(i), "p", "o", 100 + i, "work"));
    done = true;
  });
  size_t last = 0;
  while (!done) {
    auto r = grains_of_type(*facade_, "fact", std::nullopt, {});
    ASSERT_TRUE(r) << err(r);
    // Every read is a consistent prefix of the growing log.
    EXPECT_GE(r->size(), last);
    EXPECT_GE(r->size(), 50u);
    last = r->size();
  }
  writer.join();
  EXPECT_EQ(grains_of_type(*facade_, "fact", std::nullopt, {})->size(), 100u);
  EXPECT_EQ(grains_of_type(*facade_, "fact", "work", {})->size(), 50u);
}

}  // namespace
}  // namespace orrindb_tessor
