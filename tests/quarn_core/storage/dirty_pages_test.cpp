// The page-number set against a std::set model, through the numbers where
// its words and blocks meet and the two ends of the range.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "quarn_core/storage/dirty_pages.h"

using quarn_core::storage::DirtyPages;

namespace {

void expect_equal(const DirtyPages& d, const std::set<uint32_t>& m, const char* when) {
  EXPECT_EQ(d.size(), m.size()) << when;
  EXPECT_EQ(d.empty(), m.empty()) << when;
  EXPECT_EQ(d.to_vector(), std::vector<uint32_t>(m.begin(), m.end())) << when;
}

// Numbers at word (64) and block (8192) edges, and the ends of the range.
const uint32_t kEdges[] = {0,    1,    62,   63,    64,    65,    127,        128,        8190,
                           8191, 8192, 8193, 16383, 16384, 70000, UINT32_MAX - 1, UINT32_MAX};

TEST(DirtyPages, AgreesWithASetThroughEveryOperation) {
  std::mt19937_64 rng(17);
  DirtyPages d;
  std::set<uint32_t> m;
  for (int round = 0; round < 400; ++round) {
    // Mostly numbers near the edges, some anywhere below a few blocks.
    auto pick = [&]() -> uint32_t {
      const uint32_t e = kEdges[rng() % std::size(kEdges)];
      if (rng() % 3 == 0) return static_cast<uint32_t>(rng() % 40000);
      const int64_t v = static_cast<int64_t>(e) + static_cast<int64_t>(rng() % 5) - 2;
      return v < 0 ? 0 : v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
    };
    const int op = static_cast<int>(rng() % 100);
    if (op < 60) {
      const uint32_t p = pick();
      d.insert(p);
      m.insert(p);
    } else if (op < 80) {
      const uint32_t p = pick();
      d.remove(p);
      m.erase(p);
    } else if (op < 95) {
      const uint32_t p = pick();
      d.remove_above(p);
      m.erase(m.upper_bound(p), m.end());
    } else {
      d.clear();
      m.clear();
    }
    for (uint32_t e : kEdges) ASSERT_EQ(d.contains(e), m.count(e) == 1) << "round " << round << " page " << e;
    expect_equal(d, m, "after a random operation");
  }
}

TEST(DirtyPages, RemoveAboveCutsInsideAWordABlockAndPastTheEnd) {
  // remove_above(k) for every cut of interest over a set holding every edge.
  for (uint32_t cut : kEdges) {
    DirtyPages d;
    std::set<uint32_t> m;
    for (uint32_t e : kEdges) {
      d.insert(e);
      m.insert(e);
    }
    d.insert(cut);  // a second insertion counts once
    m.insert(cut);
    d.remove_above(cut);
    m.erase(m.upper_bound(cut), m.end());
    expect_equal(d, m, "after the cut");
    // The set keeps working past the cut.
    d.insert(UINT32_MAX);
    m.insert(UINT32_MAX);
    expect_equal(d, m, "after inserting past the cut");
  }
}

TEST(DirtyPages, MovedFromSetIsEmptyAndMovedToHoldsThePages) {
  DirtyPages a;
  a.insert(5);
  a.insert(9000);
  DirtyPages b(std::move(a));
  EXPECT_EQ(b.to_vector(), (std::vector<uint32_t>{5, 9000}));
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): left empty on purpose
  a.insert(3);
  EXPECT_EQ(a.to_vector(), (std::vector<uint32_t>{3}));
  DirtyPages c;
  c.insert(1);
  c = std::move(b);
  EXPECT_EQ(c.to_vector(), (std::vector<uint32_t>{5, 9000}));
  EXPECT_TRUE(c.contains(9000));
  EXPECT_FALSE(c.contains(1));
}

}  // namespace
