// The sorter's arena: refilled after a reset in the pages it already holds,
// in the order its blocks were taken.
#include "quarn_core/vdbe/bump_arena.h"

#include <cstring>
#include <utility>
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

TEST(BumpArena, SpareRoomLiesOutsideEveryRecordHandedOut) {
  // The sorter lends the spare room to its sort as scratch: writing all of
  // it must leave every record as it was, in the block being filled and,
  // after a reset, with the kept blocks not reached yet.
  BumpArena a;
  std::vector<std::pair<uint8_t*, size_t>> records;
  auto take = [&](size_t n) {
    uint8_t* p = a.alloc(n);
    ASSERT_NE(p, nullptr);
    std::memset(p, static_cast<int>(records.size() % 251), n);
    records.emplace_back(p, n);
  };
  auto intact = [&] {
    for (size_t i = 0; i < records.size(); ++i)
      for (size_t j = 0; j < records[i].second; ++j)
        if (records[i].first[j] != static_cast<uint8_t>(i % 251)) return false;
    return true;
  };
  for (size_t i = 0; i < 700; ++i) take(24 + i % 13);
  const size_t held = a.allocated_bytes();
  uint8_t* room = a.spare(512, 8);
  ASSERT_NE(room, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(room) % 8, 0u);
  std::memset(room, 0xEE, 512);
  EXPECT_TRUE(intact());
  EXPECT_EQ(a.spare(held, 8), nullptr);
  EXPECT_EQ(a.allocated_bytes(), held);

  // Refilled from the first block, whose rest is too small: a kept block
  // not reached yet is lent whole.
  a.reset();
  records.clear();
  for (size_t i = 0; i < 10; ++i) take(40);
  room = a.spare(4 * BumpArena::kMinBlock, 8);
  ASSERT_NE(room, nullptr);
  std::memset(room, 0xEE, 4 * BumpArena::kMinBlock);
  EXPECT_TRUE(intact());
  EXPECT_EQ(a.block_count(), 1u);
}

}  // namespace
}  // namespace quarn_test
