/*
 * Checks the merging of ranked id lists into one scored list, where an id earns 1/(60 + rank) from
 * a list that holds it, ranks counting from zero, and the choice of how many candidates to fetch
 * for a requested result count.
 */
#include "orrindb-store/src/rank_fusion.h"

#include <gtest/gtest.h>

#include <limits>

namespace orrindb_store {
namespace {

using Lists = std::vector<std::vector<int64_t>>;
using Fused = std::vector<std::pair<int64_t, double>>;

TEST(RankFusion, SumsReciprocalRanksInListOrder) {
  struct Case {
    const char* name;
    Lists lists;
    Fused fused;
  };
  const std::vector<Case> cases = {
      {"no lists", {}, {}},
      {"empty lists", {{}, {}}, {}},
      {"one list keeps its order", {{4, 9, 2}}, {{4, 1 / 60.0}, {9, 1 / 61.0}, {2, 1 / 62.0}}},
      // Rank 0 in both lists is 2/60 and beats rank 0 in one list only.
      {"top of both", {{5, 8}, {5, 1}}, {{5, 2 / 60.0}, {8, 1 / 61.0}, {1, 1 / 61.0}}},
      {"one term from each list", {{3, 5}, {7, 3}}, {{3, 1 / 61.0 + 1 / 60.0}, {7, 1 / 60.0}, {5, 1 / 61.0}}},
      // Equal fused scores: the larger (newer) seq first, whatever the lists' order.
      {"ties to the newer", {{2}, {11}, {6}}, {{11, 1 / 60.0}, {6, 1 / 60.0}, {2, 1 / 60.0}}},
  };
  for (const Case& c : cases) {
    Fused got = fuse_ranked_lists(c.lists);
    // A fatal check, because the loop below indexes both vectors by the size of one.
    ASSERT_EQ(got.size(), c.fused.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, c.fused[i].first) << c.name << " at " << i;
      EXPECT_DOUBLE_EQ(got[i].second, c.fused[i].second) << c.name << " at " << i;
    }
  }
  // Compares exactly, where the loop above tolerates a few units in the last place.
  EXPECT_EQ(fuse_ranked_lists(Lists{{5}, {5}})[0].second, 2.0 / 60.0);
}

// Without the flag the count doubles, 10 to 20; with it the count is raised to at least 64, so 10
// gives 64 and 100 stays 100. Doubling kMax / 2 + 1 would wrap to 0, so the result stops at kMax.
TEST(RankFusion, PoolSizeDoublesOrDeepensAndSaturates) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(recall_pool_size(0, false), 0u);
  EXPECT_EQ(recall_pool_size(10, false), 20u);
  EXPECT_EQ(recall_pool_size(10, true), 64u);
  EXPECT_EQ(recall_pool_size(100, true), 100u);
  EXPECT_EQ(recall_pool_size(kMax / 2 + 1, false), kMax);
  EXPECT_EQ(recall_pool_size(kMax, true), kMax);
}

}  // namespace
}  // namespace orrindb_store
