// Cross-source deduplication and the grain cap of a multi-source ASSEMBLE.
#include "orrindb-cal/src/assemble_merge.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace orrindb_cal {
namespace {

CalGrainResult g(std::string hash, nlohmann::json fields = nlohmann::json::object()) {
  CalGrainResult r;
  r.hash = std::move(hash);
  r.fields = std::move(fields);
  return r;
}

// The hashes each source holds, as "label:h1,h2".
std::vector<std::string> layout(const std::vector<SourceGrains>& sources) {
  std::vector<std::string> out;
  for (const auto& s : sources) {
    std::string line = s.label + ":";
    for (size_t i = 0; i < s.grains.size(); ++i) line += (i ? "," : "") + s.grains[i].hash;
    out.push_back(line);
  }
  return out;
}

using Lines = std::vector<std::string>;

TEST(AssembleMerge, SharedGrainStaysWithOneSource) {
  const std::vector<SourceGrains> two = {{"a", {g("x"), g("y"), g("x")}}, {"b", {g("z"), g("x")}}};
  const std::optional<std::vector<PrioritySpec>> b_first = std::vector<PrioritySpec>{{"a", 0.2, {}}, {"b", 0.9, {}}};
  struct Case {
    std::vector<AssembleWithOption> rule;
    std::optional<std::vector<PrioritySpec>> priority;
    Lines want;
  };
  const std::vector<Case> cases = {
      // No rule: written order decides, PRIORITY or not; a source's own
      // repeat goes too.
      {{}, std::nullopt, {"a:x,y", "b:z"}},
      {{}, b_first, {"a:x,y", "b:z"}},
      // A rule without PRIORITY: still written order.
      {{AssembleWithOption{}}, std::nullopt, {"a:x,y", "b:z"}},
      // A rule with PRIORITY naming b higher: b keeps x.
      {{AssembleWithOption{}}, b_first, {"a:y", "b:z,x"}},
      {{AssembleWithOption{"_hash"}}, b_first, {"a:y", "b:z,x"}},
  };
  for (const auto& c : cases) {
    auto sources = two;
    dedup_across_sources(sources, c.rule, c.priority);
    EXPECT_EQ(layout(sources), c.want) << c.rule.size() << " rule(s), priority " << c.priority.has_value();
  }
}

TEST(AssembleMerge, DedupByFieldAndRanksOfUnnamedSources) {
  // A field no grain has: one shared empty key, one grain overall.
  std::vector<SourceGrains> sources = {{"a", {g("1"), g("2")}}, {"b", {g("3")}}, {"c", {g("4")}}};
  dedup_across_sources(sources, {AssembleWithOption{"nowhere"}}, std::nullopt);
  EXPECT_EQ(layout(sources), (Lines{"a:1", "b:", "c:"}));

  // By subject; PRIORITY names c only, so c goes first and a before b;
  // a non-text subject counts as absent, sharing the empty key.
  sources = {{"a", {g("1", {{"subject", "ann"}}), g("2", {{"subject", 7}})}},
             {"b", {g("3", {{"subject", "bob"}}), g("4", {{"subject", "ann"}})}},
             {"c", {g("5", {{"subject", "bob"}}), g("6")}}};
  dedup_across_sources(sources, {AssembleWithOption{"subject"}, AssembleWithOption{}},
                       std::vector<PrioritySpec>{{"c", 0.1, {}}});
  EXPECT_EQ(layout(sources), (Lines{"a:1", "b:", "c:5,6"}));

  // Equal weights keep clause order: b is listed first.
  sources = {{"a", {g("x")}}, {"b", {g("x")}}};
  dedup_across_sources(sources, {AssembleWithOption{}}, std::vector<PrioritySpec>{{"b", 0.5, {}}, {"a", 0.5, {}}});
  EXPECT_EQ(layout(sources), (Lines{"a:", "b:x"}));
}

std::vector<SourceGrains> sized(std::vector<size_t> counts) {
  std::vector<SourceGrains> out;
  for (size_t s = 0; s < counts.size(); ++s) {
    SourceGrains src{fmt::format("s{}", s), {}};
    for (size_t i = 0; i < counts[s]; ++i) src.grains.push_back(g(fmt::format("{}-{}", s, i)));
    out.push_back(std::move(src));
  }
  return out;
}

TEST(AssembleMerge, CapCutsInProportion) {
  struct Case {
    std::vector<size_t> counts;
    std::optional<size_t> total;
    std::vector<size_t> want;
  };
  const std::vector<Case> cases = {
      {{1500, 900, 100}, 2500, {1200, 720, 80}},
      // Rounding up lets the total pass the cap by one.
      {{1000, 2000}, 3000, {667, 1334}},
      // A tiny source still keeps one grain; an empty one none.
      {{2500, 1, 0}, 2501, {2000, 1, 0}},
      {{2000}, std::nullopt, {2000}},
      {{1200, 800}, std::nullopt, {1200, 800}},
  };
  for (const auto& c : cases) {
    auto sources = sized(c.counts);
    EXPECT_EQ(cap_sources(sources), c.total);
    std::vector<size_t> got;
    for (const auto& s : sources) got.push_back(s.grains.size());
    EXPECT_EQ(got, c.want);
    // The first grains stay.
    ASSERT_FALSE(sources.front().grains.empty());
    EXPECT_EQ(sources.front().grains.front().hash, "0-0");
  }
  EXPECT_EQ(cap_warning(2500), "Post-dedup grain count (2500) exceeds cap (2000); truncating");
}

}  // namespace
}  // namespace orrindb_cal
