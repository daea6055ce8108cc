// The token budget of a multi-source ASSEMBLE as tables: shares, costs and
// the greedy fill.
#include "orrindb-cal/src/assemble_budget.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace orrindb_cal {
namespace {

using Priority = std::optional<std::vector<PrioritySpec>>;

Priority priority(std::vector<std::pair<std::string, double>> entries) {
  std::vector<PrioritySpec> out;
  for (auto& [label, weight] : entries) out.push_back(PrioritySpec{label, weight, std::nullopt});
  return out;
}

// A grain whose fields are exactly `bytes` long as compact JSON (8 or more;
// {"a":""} is 8).
CalGrainResult grain_of_bytes(size_t bytes, std::string hash = "h") {
  CalGrainResult g;
  g.hash = std::move(hash);
  g.fields = {{"a", std::string(bytes - 8, 'x')}};
  return g;
}

TEST(AssembleBudget, AllocationsBySourcesBudgetAndPriority) {
  struct Case {
    std::vector<std::string> labels;
    uint32_t total;
    Priority priority;
    std::vector<uint32_t> want;
  };
  const std::vector<Case> cases = {
      {{"a"}, 4000, std::nullopt, {4000}},
      {{"a", "b"}, 4000, std::nullopt, {2600, 1400}},
      {{"a", "b", "c"}, 4000, std::nullopt, {2000, 1200, 800}},
      {{"a", "b", "c"}, 1000, std::nullopt, {500, 300, 200}},
      {{"a", "b", "c", "d"}, 4000, std::nullopt, {1600, 1120, 800, 480}},
      {{"a", "b", "c", "d", "e"}, 4000, std::nullopt, {1735, 1041, 625, 375, 225}},
      {{"a", "b"}, 4000, priority({{"a", 0.6}, {"b", 0.3}}), {2667, 1333}},
      // Naming one source gives it all; the others get nothing.
      {{"a", "b", "c"}, 4000, priority({{"a", 0.5}}), {4000, 0, 0}},
      // Weights that sum to nothing fall back to the defaults.
      {{"a", "b", "c"}, 4000, priority({{"a", 0.0}, {"b", 0.0}, {"c", 0.0}}), {2000, 1200, 800}},
      // The first entry naming a label counts.
      {{"a", "b"}, 100, priority({{"b", 0.25}, {"a", 0.75}, {"b", 1.0}}), {75, 25}},
      // Halves round away from zero: 0.5 × 5 = 2.5.
      {{"a", "b"}, 5, priority({{"a", 0.5}, {"b", 0.5}}), {3, 3}},
  };
  for (const auto& c : cases) {
    const auto got = allocate_budget(c.labels, c.total, c.priority);
    std::vector<uint32_t> shares;
    for (const auto& l : c.labels) shares.push_back(got.at(l));
    EXPECT_EQ(shares, c.want) << fmt::format("{} sources, budget {}", c.labels.size(), c.total);
  }
  EXPECT_TRUE(allocate_budget({}, 4000, std::nullopt).empty());

  // Eight sources: the powers of 0.6, normalised, summing to 1.
  const auto w = default_weights(8);
  double sum = 0;
  for (size_t i = 0; i < w.size(); ++i) {
    sum += w[i];
    if (i) {
      EXPECT_NEAR(w[i] / w[i - 1], 0.6, 1e-12);
    }
  }
  EXPECT_NEAR(sum, 1.0, 1e-12);
}

TEST(AssembleBudget, GrainCostIsCompactFieldLengthOverFour) {
  CalGrainResult seven;
  seven.fields = {{"a", 1}};  // {"a":1}
  CalGrainResult empty;       // {}
  EXPECT_EQ(estimate_grain_tokens(seven), 1u);
  EXPECT_EQ(estimate_grain_tokens(empty), 1u);
  EXPECT_EQ(estimate_grain_tokens(grain_of_bytes(8)), 2u);
  EXPECT_EQ(estimate_grain_tokens(grain_of_bytes(11)), 2u);
  EXPECT_EQ(estimate_grain_tokens(grain_of_bytes(12)), 3u);
  EXPECT_EQ(estimate_grain_tokens(grain_of_bytes(4000)), 1000u);
  // Bytes, not characters: "é" is two.
  CalGrainResult accented;
  accented.fields = {{"a", "\u00e9\u00e9\u00e9\u00e9"}};  // 8 + 8 bytes
  EXPECT_EQ(estimate_grain_tokens(accented), 4u);
}

std::vector<SourceGrains> sources_of(std::vector<std::pair<std::string, std::vector<size_t>>> spec) {
  std::vector<SourceGrains> out;
  int n = 0;
  for (auto& [label, sizes] : spec) {
    SourceGrains s{label, {}};
    for (size_t b : sizes) s.grains.push_back(grain_of_bytes(b, fmt::format("g{}", n++)));
    out.push_back(std::move(s));
  }
  return out;
}

struct Kept {
  uint64_t count;
  uint32_t allocated;
  uint32_t used;
  size_t omitted;
  friend bool operator==(const Kept&, const Kept&) = default;
};

std::vector<Kept> kept(const BudgetFill& f) {
  std::vector<Kept> out;
  for (const auto& m : f.sources) out.push_back({m.grain_count, m.tokens_allocated, m.tokens_used, m.omitted.size()});
  return out;
}

TEST(AssembleBudget, FillKeepsAPrefixOfEverySource) {
  // 40 bytes cost 10 tokens. Budget 100 over three sources: 50, 30, 20.
  BudgetFill f = fill_budget(sources_of({{"a", {40, 40, 40, 40, 40, 40}}, {"b", {40, 40, 40, 40}}, {"c", {40, 40, 40}}}),
                             100, std::nullopt);
  EXPECT_EQ(kept(f), (std::vector<Kept>{{5, 50, 50, 1}, {3, 30, 30, 1}, {2, 20, 20, 1}}));
  EXPECT_TRUE(f.overflowed);
  EXPECT_EQ(f.total_tokens, 100u);
  ASSERT_EQ(f.grains.size(), 10u);
  EXPECT_EQ(f.grains[4].hash, "g4");
  EXPECT_EQ(f.grains[5].hash, "g6");  // b's first, after a's five
  EXPECT_EQ(f.sources[0].omitted[0].hash, "g5");

  // Everything fits: nothing cut, the flag clear.
  f = fill_budget(sources_of({{"a", {40}}, {"b", {40}}}), 4000, std::nullopt);
  EXPECT_FALSE(f.overflowed);
  EXPECT_EQ(f.total_tokens, 20u);
}

TEST(AssembleBudget, FirstGrainIsAlwaysTakenAndWhatIsLeftStopsAtZero) {
  // a's first grain costs 1,000 against a limit of 50: kept, the rest cut,
  // and it uses up the whole budget, so b and c are filled against 0.
  BudgetFill f = fill_budget(sources_of({{"a", {4000, 40}}, {"b", {40, 40}}, {"c", {40, 40}}}), 100, std::nullopt);
  EXPECT_EQ(kept(f), (std::vector<Kept>{{1, 50, 1000, 1}, {1, 0, 10, 1}, {1, 0, 10, 1}}));
  EXPECT_EQ(f.total_tokens, 1020u);

  // PRIORITY naming only a: b and c get 0 yet contribute their first grain.
  f = fill_budget(sources_of({{"a", {40, 40}}, {"b", {40, 40}}, {"c", {40}}}), 4000, priority({{"a", 0.5}}));
  EXPECT_EQ(kept(f), (std::vector<Kept>{{2, 4000, 20, 0}, {1, 0, 10, 1}, {1, 0, 10, 0}}));
  EXPECT_TRUE(f.overflowed);

  // An empty source keeps nothing and costs nothing.
  f = fill_budget(sources_of({{"a", {}}, {"b", {40}}}), 4000, std::nullopt);
  EXPECT_EQ(kept(f), (std::vector<Kept>{{0, 2600, 0, 0}, {1, 1400, 10, 0}}));
}

}  // namespace
}  // namespace orrindb_cal
