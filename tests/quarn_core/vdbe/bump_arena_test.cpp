// The sorter's arena: refilled after a reset in the pages it already holds,
// in the order its blocks were taken.
#include "quarn_core/vdbe/bump_arena.h"

#include <vector>

#include <gtest/gtest.h>

namespace quarn_test {
namespace {

using quarn_core::vdbe::BumpArena;

struct Taken {
  uint8_t* at;
  size_t block;
};

std::vector<Taken> fill(BumpArena& a, const std::vector<size_t>& sizes) {
  std::vector<Taken> out;
  for (const size_t n : sizes) {
    uint8_t* p = a.alloc(n);
    EXPECT_NE(p, nullptr);
    out.push_back({p, a.block_count() - 1});
  }
  return out;
}

TEST(BumpArena, ResetRefillsTheSameBlocksInOrder) {
  // Enough records to take four growing blocks, then the same again: the
  // second round lands on the first round's addresses and takes nothing new.
  std::vector<size_t> sizes;
  for (size_t i = 0; i < 9000; ++i) sizes.push_back(40 + i % 57);
  BumpArena a;
  const std::vector<Taken> first = fill(a, sizes);
  const size_t held = a.allocated_bytes();
  EXPECT_GE(first.back().block, 3u);
  a.reset();
  EXPECT_EQ(a.filled_bytes(), 0u);
  const std::vector<Taken> second = fill(a, sizes);
  EXPECT_EQ(a.allocated_bytes(), held);
  for (size_t i = 0; i < sizes.size(); ++i) {
    ASSERT_EQ(second[i].at, first[i].at) << i;
    ASSERT_EQ(second[i].block, first[i].block) << i;
  }
}

TEST(BumpArena, ABlockTooSmallForARecordIsPassedOver) {
  // After a reset, a record larger than the next kept block moves on to a
  // new block; block numbers still grow in the order of allocation.
  BumpArena a;
  fill(a, {BumpArena::kMinBlock - 16, BumpArena::kMinBlock});  // blocks of one and two times kMinBlock
  a.reset();
  const std::vector<Taken> t =
      fill(a, {BumpArena::kMinBlock - 16, 3 * BumpArena::kMinBlock, 100, BumpArena::kMinBlock});
  EXPECT_EQ(t[0].block, 0u);
  EXPECT_EQ(t[1].block, 2u);
  EXPECT_EQ(t[2].block, 2u);
  EXPECT_GT(t[3].block, 2u);
  for (size_t i = 1; i < t.size(); ++i) EXPECT_GE(t[i].block, t[i - 1].block);
  a.release();
  EXPECT_EQ(a.allocated_bytes(), 0u);
  EXPECT_NE(a.alloc(8), nullptr);
  EXPECT_EQ(a.block_count(), 1u);
}

}  // namespace
}  // namespace quarn_test
