// The built-in analyzer list, and every analyzer run over one fixture.
#include <gtest/gtest.h>

#include "tessor/src/analyzers/builtin_analyzers.h"
#include "tessor/src/builtin_manifests.h"
#include "tessor/src/stamp.h"
#include "tests/tessor/src/analyzers/analyzer_test_util.h"

using namespace tessor;
using namespace tessor::analyzers;

TEST(BuiltinAnalyzers, ElevenFreshObjectsInOrder) {
  AnalyzerList a = builtin_analyzers();
  AnalyzerList b = builtin_analyzers();
  const char* ids[] = {"tessor.tool_failure/1",    "tessor.duplicate_sweep/1", "tessor.contradiction_sweep/1",
                       "tessor.fork_surfacing/1",  "tessor.staleness/1",       "tessor.skill_stall/1",
                       "tessor.goal_stagnation/1", "tessor.cold_grains/1",     "tessor.coverage_gap/1",
                       "tessor.budget_pressure/1", "tessor.outcome_review/1"};
  // Both sizes are asserted before the loop, which indexes the two lists and `ids` by the same
  // position.
  ASSERT_EQ(a.size(), 11u);
  ASSERT_EQ(b.size(), 11u);
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i]->manifest().id, ids[i]);
    EXPECT_EQ(a[i]->manifest(), b[i]->manifest());
    // The position in the list doubles as the enum value, so the order of the list and that of
    // BuiltinAnalyzer must change together.
    EXPECT_EQ(a[i]->manifest(), builtin_manifest(static_cast<BuiltinAnalyzer>(i)));
    // Equal manifests in distinct objects show that each call builds new analyzers instead of
    // handing out shared ones.
    EXPECT_NE(a[i].get(), b[i].get());
  }
}

TEST(BuiltinAnalyzers, WholeListOverOneMemory) {
  fake::AnalyzerRun run;
  const int64_t now = run.now_ms;
  const int64_t day = 86400000;
  // One fixture holds something for each analyzer to find, and all of them read it in full, so a
  // grain added for one may also give drafts to others.
  run.sub.view = TelemetryView{{}, {{"q", 5, 5, 0, 0}}, 20, 20};
  run.sub.forks = {{"n", {"s/r", {"b", "a"}}}};
  run.outcomes = {{"r", "entity:x", "m", "count", 0, 1}};
  for (int i = 0; i < 3; ++i)
    run.sub.add("tool", "t" + std::to_string(i), "n", now, {{"tool_name", "db"}, {"is_error", true}, {"error", "x"}});
  // f1 and f2 say the same and form the duplicate, while f3 names another owner and so contradicts
  // them. The validity of f3 ended a day ago, which makes it the stale one. All three are 40 days
  // old and come back as cold grains.
  run.sub.add("fact", "f1", "n", now - 40 * day, {{"subject", "s"}, {"relation", "owner"}, {"object", "a"}});
  run.sub.add("fact", "f2", "n", now - 40 * day, {{"subject", "s"}, {"relation", "owner"}, {"object", "a"}});
  run.sub.add("fact", "f3", "n", now - 40 * day, {{"subject", "s"}, {"relation", "owner"}, {"object", "b"}})
      .set_valid_to_ms(now - day);
  // A creation time of 0 puts the skill and the goal far before `now`, which is 1'000'000'000'000
  // ms.
  run.sub.add("skill", "k", "n", 0, {{"name", "k"}, {"practice_count", 9}, {"proficiency", 0.1}});
  run.sub.add("goal", "g", "n", 0, {{"state", "active"}});

  std::vector<std::string> found;
  for (const auto& analyzer : builtin_analyzers()) {
    auto drafts = run.drafts(*analyzer);
    for (RecDraft& d : drafts) {
      // Stamping uses the manifest's defaults, the same parameters `drafts` resolves when no
      // overrides are given.
      auto params = analyzer->manifest().resolve_params({});
      auto rec = stamp(analyzer->manifest(), *params, d, now);
      ASSERT_TRUE(rec) << rec.error().display();
      // Each draft must also convert into a grain, so a finding that could not be stored fails
      // here even if its target is right.
      ASSERT_TRUE(rec->to_grain_spec("tessor"));
      found.push_back(std::string(analyzer->manifest().family()) + " " + rec->target_ref);
    }
  }
  // The order is that of the analyzer list and, within one analyzer, of its drafts, as the three
  // cold grains show. A new analyzer or fixture grain that yields a draft must be added at its
  // place.
  EXPECT_EQ(found, (std::vector<std::string>{
                       "tessor.tool_failure entity:lessons/db",
                       "tessor.duplicate_sweep entity:n/s",
                       "tessor.contradiction_sweep entity:n/s",
                       "tessor.fork_surfacing entity:s/r",
                       "tessor.staleness grain:f3",
                       "tessor.skill_stall entity:skills/k",
                       "tessor.goal_stagnation entity:goals/g",
                       "tessor.cold_grains entity:cold/f1",
                       "tessor.cold_grains entity:cold/f2",
                       "tessor.cold_grains entity:cold/f3",
                       "tessor.coverage_gap entity:coverage/q",
                       "tessor.budget_pressure entity:budget/assembly",
                       "tessor.outcome_review entity:x",
                   }));
}
