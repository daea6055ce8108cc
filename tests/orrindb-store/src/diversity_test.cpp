#include "orrindb-store/src/diversity.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using orrindb_store::mmr_select;
using V = std::vector<int64_t>;

TEST(Diversity, GreedyMaximalMarginalRelevance) {
  const V candidates = {1, 2, 3};
  const std::unordered_map<int64_t, float> rel = {{1, 0.9f}, {2, 0.8f}, {3, 0.1f}};
  // 2 nearly repeats 1; 3 is unlike both.
  const std::map<std::pair<int64_t, int64_t>, float> pairs = {{{1, 2}, 0.95f}, {{1, 3}, 0.0f}, {{2, 3}, 0.1f}};
  EXPECT_EQ(mmr_select(candidates, rel, pairs, 1.0f, 10), (V{1, 2, 3}));  // relevance alone
  EXPECT_EQ(mmr_select(candidates, rel, pairs, 0.0f, 10), (V{1, 3, 2}));  // earliest, then least similar
  EXPECT_EQ(mmr_select(candidates, rel, pairs, 0.5f, 10), (V{1, 3, 2}));
  EXPECT_EQ(mmr_select(candidates, rel, pairs, 1.0f, 2), (V{1, 2}));
  EXPECT_EQ(mmr_select(candidates, rel, pairs, 0.5f, 0), V{});
  EXPECT_EQ(mmr_select(V{}, rel, pairs, 0.5f, 3), V{});
  // Redundancy is the largest similarity to any pick, not the latest one's.
  const std::map<std::pair<int64_t, int64_t>, float> first_close = {
      {{1, 2}, 0.1f}, {{1, 3}, 0.9f}, {{1, 4}, 0.5f}, {{2, 3}, 0.0f}, {{2, 4}, 0.0f}, {{3, 4}, 0.0f}};
  EXPECT_EQ(mmr_select(V{1, 2, 3, 4}, {{1, 0}, {2, 0}, {3, 0}, {4, 0}}, first_close, 0.0f, 10), (V{1, 2, 4, 3}));
}

TEST(Diversity, MissingAndNotANumber) {
  const float nan = std::nanf("");
  const V candidates = {5, 6, 7};
  // A missing pair counts 0 and a NaN one is passed over: with lambda 0 all
  // three tie at 0 and come in pool order.
  EXPECT_EQ(mmr_select(candidates, {{5, 0.1f}, {6, 0.2f}, {7, 0.3f}}, {{{5, 6}, nan}}, 0.0f, 3), (V{5, 6, 7}));
  // No score is a number: the first remaining one wins each time.
  EXPECT_EQ(mmr_select(candidates, {{5, nan}, {6, nan}, {7, nan}}, {}, 1.0f, 3), (V{5, 6, 7}));
  EXPECT_EQ(mmr_select(candidates, {{5, nan}, {6, 0.5f}, {7, nan}}, {}, 1.0f, 3), (V{6, 5, 7}));
}

}  // namespace
