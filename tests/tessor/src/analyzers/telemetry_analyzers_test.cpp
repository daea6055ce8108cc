// Cold grains, coverage gap and budget pressure over small telemetry views.
#include <gtest/gtest.h>

#include "tessor/src/analyzers/telemetry_analyzers.h"
#include "tests/tessor/src/analyzers/analyzer_test_util.h"

using namespace tessor;
using namespace tessor::analyzers;

namespace {

constexpr int64_t kDay = 86400000;

}  // namespace

TEST(TelemetryAnalyzers, NoViewIsNoFinding) {
  fake::AnalyzerRun run;
  run.sub.add("fact", "f", "n", 0, {{"subject", "s"}});
  EXPECT_TRUE(run.drafts(ColdGrains()).empty());
  EXPECT_TRUE(run.drafts(CoverageGap()).empty());
  EXPECT_TRUE(run.drafts(BudgetPressure()).empty());
  // One telemetry call per analyzer and nothing else: ColdGrains doesn't go on to read facts when
  // there is no view, even though one is stored.
  EXPECT_EQ(run.sub.calls, (std::vector<std::string>{"telemetry *", "telemetry *", "telemetry *"}));

  run.sub.failing["telemetry"] = "STO-E001: storage error: t";
  for (const Analyzer* a : std::initializer_list<const Analyzer*>{new ColdGrains, new CoverageGap, new BudgetPressure}) {
    auto r = run.run(*a);
    ASSERT_FALSE(r);
    // The substrate's own message is kept whole behind the TES-E001 prefix.
    EXPECT_EQ(r.error().display(), "TES-E001 substrate call failed: STO-E001: storage error: t");
    delete a;
  }
  // The view is scoped only when exactly one namespace is configured.
  run.sub.failing.clear();
  run.namespaces = {"a"};
  (void)run.drafts(CoverageGap());
  run.namespaces = {"a", "b"};
  (void)run.drafts(CoverageGap());
  // The last two calls belong to the two CoverageGap runs above, first with one namespace and then
  // with two.
  EXPECT_EQ(run.sub.calls[run.sub.calls.size() - 2], "telemetry a");
  EXPECT_EQ(run.sub.calls.back(), "telemetry *");
}

TEST(ColdGrains, Cases) {
  fake::AnalyzerRun run;
  const int64_t now = run.now_ms;
  // An empty view is enough to get past the check for a missing one.
  run.sub.view = TelemetryView{};
  // Each row starts with a hash and its recall count. The hash "twice" appears in two rows on
  // purpose.
  run.sub.view->access = {{"warm1", 1, 0}, {"twice", 2, 0}, {"twice", 2, 0}};
  // The minimum age of 30 days is inclusive: this grain is reported and the one created 1 ms later
  // is not. A creation time in the future isn't reported either.
  run.sub.add("fact", "edge", "n", now - 30 * kDay, {{"subject", "deploy_target"}});
  run.sub.add("fact", "young", "n", now - 30 * kDay + 1, {{"subject", "y"}});
  run.sub.add("fact", "future", "n", now + kDay, {{"subject", "f"}});
  run.sub.add("fact", "warm1", "n", now - 60 * kDay, {{"subject", "w"}});
  run.sub.add("fact", "twice", "n", now - 60 * kDay, {{"subject", 5}});
  run.sub.add("fact", "aaa", "n", now - 120 * kDay, {{"subject", "deploy_target"}});
  auto drafts = run.drafts(ColdGrains());
  std::vector<std::string> targets;
  for (const RecDraft& d : drafts) targets.push_back(d.target_ref);
  // Ordered by target, so aaa leads although it was added last. By default a single recall is
  // enough to keep warm1 out.
  EXPECT_EQ(targets, (std::vector<std::string>{"entity:cold/aaa", "entity:cold/edge"}));
  EXPECT_EQ(fake::args_of(drafts[1]), R"({"age_days":30,"subject":"deploy_target"})");
  EXPECT_EQ(drafts[0].summary.render(),
            "Cold memory: \"deploy_target\" (120d old) has never been recalled \u2014 retire candidate");
  EXPECT_EQ(write_json(drafts[0].proposal.data), R"({"age_days":120,"hash":"aaa","subject":"deploy_target"})");
  EXPECT_EQ(drafts[0].evidence, std::vector<std::string>{"aaa"});
  EXPECT_EQ(drafts[0].severity, Severity::Low);

  // Each access row alone: two rows of 2 recalls stay cold under max_recalls 2.
  auto lenient = run.drafts(ColdGrains(), {{"max_recalls", 2}});
  // edge and aaa are joined by twice and warm1, as a count equal to max_recalls still counts as
  // cold. The age limit continues to hold back young and future.
  ASSERT_EQ(lenient.size(), 4u);
  EXPECT_EQ(lenient[2].target_ref, "entity:cold/twice");
  // A subject that isn't a string is shown as empty, with no fallback to the hash.
  EXPECT_EQ(lenient[2].summary.args.at("subject"), "");
  EXPECT_EQ(lenient[3].target_ref, "entity:cold/warm1");
}

TEST(CoverageGap, Cases) {
  struct Case {
    const char* what;
    int64_t runs, empty;
    Json params;
    int64_t rate;  // -1 when not flagged
  };
  // Percentages are rounded with halves going up: 2 of 3 is 67 and 1 of 8, which is 12.5, becomes
  // 13. By default a query needs 3 runs, so 2 of 2 is not enough. Zero runs stay below min_runs 1,
  // so no rate is worked out from 0 of 0 even at a minimum ratio of 0.
  const Case cases[] = {
      {"5 runs, 4 empty", 5, 4, Json::object(), 80},
      {"2 of 2 below min_runs", 2, 2, Json::object(), -1},
      {"2 of 3 at 0.5", 3, 2, {{"min_empty_ratio", 0.5}}, 67},
      {"1 of 2 at 0.5", 2, 1, {{"min_empty_ratio", 0.5}, {"min_runs", 2}}, 50},
      {"1 of 8 at 0.1", 8, 1, {{"min_empty_ratio", 0.1}}, 13},
      {"0 runs", 0, 0, {{"min_runs", 1}, {"min_empty_ratio", 0.0}}, -1},
  };
  for (const Case& c : cases) {
    fake::AnalyzerRun run;
    run.sub.view = TelemetryView{};
    run.sub.view->queries = {{"where is prod", c.runs, c.empty, 0, 0}};
    auto drafts = run.drafts(CoverageGap(), c.params);
    ASSERT_EQ(drafts.size(), c.rate < 0 ? 0u : 1u) << c.what;
    if (drafts.empty()) continue;
    EXPECT_EQ(drafts[0].summary.args.at("empty_rate"), c.rate) << c.what;
    EXPECT_EQ(drafts[0].summary.args.at("count"), c.runs) << c.what;
  }
  fake::AnalyzerRun run;
  run.sub.view = TelemetryView{};
  // The two rows for "q" are not merged: each gives its own draft with its own counts, and sorting
  // by target keeps them in view order.
  run.sub.view->queries = {{"q", 5, 5, 0, 0}, {"a", 3, 3, 0, 0}, {"q", 4, 4, 9, 0}};
  auto drafts = run.drafts(CoverageGap());
  ASSERT_EQ(drafts.size(), 3u);
  EXPECT_EQ(drafts[0].target_ref, "entity:coverage/a");
  EXPECT_EQ(drafts[1].summary.args.at("count"), 5);  // equal targets in view order
  EXPECT_EQ(drafts[2].summary.args.at("count"), 4);
  EXPECT_EQ(write_json(drafts[2].proposal.data), R"({"empty_count":4,"query":"q","run_count":4})");
  EXPECT_EQ(drafts[0].summary.render(), "Recurring question with no matching memory: \"a\" asked 3\u00d7 (100% empty)");
  EXPECT_EQ(drafts[0].severity, Severity::Medium);
}

TEST(BudgetPressure, Cases) {
  struct Case {
    int64_t samples, overflows;
    Json params;
    int64_t rate;  // -1 when nothing
  };
  // The defaults need at least 20 samples: 19 of 19 gives nothing, while 10 of 20 is flagged at
  // 50%. 9 of 20 is 45% and falls short. With lower limits 1 of 3 passes a ratio of 0.3 and is
  // shown as 33.
  const Case cases[] = {
      {20, 10, Json::object(), 50},
      {19, 19, Json::object(), -1},
      {0, 0, {{"min_samples", 1}, {"min_overflow_ratio", 0.0}}, -1},
      {20, 9, Json::object(), -1},
      {3, 1, {{"min_samples", 1}, {"min_overflow_ratio", 0.3}}, 33},
  };
  for (const Case& c : cases) {
    fake::AnalyzerRun run;
    // The two empty lists are the access and query rows, which this analyzer doesn't need.
    run.sub.view = TelemetryView{{}, {}, c.samples, c.overflows};
    auto drafts = run.drafts(BudgetPressure(), c.params);
    ASSERT_EQ(drafts.size(), c.rate < 0 ? 0u : 1u) << c.samples << "/" << c.overflows;
    if (drafts.empty()) continue;
    // The finding concerns the store as a whole, so there is one fixed target and at most one
    // draft in these cases.
    EXPECT_EQ(drafts[0].target_ref, "entity:budget/assembly");
    EXPECT_EQ(drafts[0].summary.args.at("overflow_rate"), c.rate);
    EXPECT_EQ(drafts[0].summary.args.at("samples"), c.samples);
  }
  fake::AnalyzerRun run;
  run.sub.view = TelemetryView{{}, {}, 20, 10};
  auto d = run.drafts(BudgetPressure())[0];
  EXPECT_EQ(d.summary.render(),
            "Assembly budget overflowed on 50% of 20 recalls \u2014 raise the budget or curate memory");
  EXPECT_EQ(write_json(d.proposal.data), R"({"overflow_count":10,"sample_count":20})");
}
