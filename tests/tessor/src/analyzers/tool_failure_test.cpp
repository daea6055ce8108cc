// Tool-failure clustering over small tool-call fixtures.
#include <gtest/gtest.h>

#include "tessor/src/analyzers/tool_failure.h"
#include "tests/tessor/src/analyzers/analyzer_test_util.h"

using namespace tessor;
using namespace tessor::analyzers;

namespace {

// Builds tool-call grains and checks how ToolFailureClustering turns repeated failures into lesson
// facts. A failure is reduced to a signature by lowering case, collapsing blanks and replacing
// each run of digits with "#", and failures group by tool and signature. A cluster's rate is its
// failures divided by all calls of that tool inside the 30-day window, so successful calls matter
// too. Calls.add numbers its hashes from the shared counter next, which keeps them distinct and in
// creation order across several add calls on one object. A negative created time stands for one
// second before now, well inside the window.
struct Calls {
  fake::AnalyzerRun run;
  int next = 0;

  // `n` calls of a tool; the first `failures` fail with `error`.
  void add(const std::string& tool, int n, int failures, const std::string& error, const std::string& ns = "ops",
           int64_t created = -1) {
    for (int i = 0; i < n; ++i) {
      char hash[16];
      std::snprintf(hash, sizeof hash, "h%04d", next++);
      JsonMap f = {{"tool_name", tool}, {"is_error", i < failures}};
      // With an empty error the field is left out altogether instead of being stored as "".
      if (i < failures && !error.empty()) f["error"] = error;
      run.sub.add("tool", hash, ns, created < 0 ? run.now_ms - 1000 : created, f);
    }
  }
};

}  // namespace

TEST(ToolFailure, WorkedExample) {
  Calls c;
  // Three failures in four calls give confidence 0.75 and rate 75. The address and port become
  // "#.#.#.#:#", so the same failure on another host would fall into the same cluster.
  c.add("db_query", 4, 3, "Connection refused at 10.0.0.1:5432");
  auto drafts = c.run.drafts(ToolFailureClustering());
  ASSERT_EQ(drafts.size(), 1u);
  const RecDraft& d = drafts[0];
  EXPECT_EQ(d.target_ref, "entity:lessons/db_query");
  EXPECT_EQ(d.proposal.cal,
            R"(ADD fact {"confidence":0.75,"namespace":"ops","object":"connection refused at #.#.#.#:#","relation":"fails_with","subject":"db_query"})");
  EXPECT_EQ(fake::args_of(d), R"({"count":3,"rate":75,"signature":"connection refused at #.#.#.#:#","tool":"db_query"})");
  EXPECT_EQ(d.summary.render(), "Tool \"db_query\" failed 3 times (75% of calls): connection refused at #.#.#.#:#");
  EXPECT_EQ(d.severity, Severity::Medium);
  EXPECT_EQ(d.action_kind, ActionKind::ClusterFailure);
  EXPECT_EQ(d.confidence, 0.75);
  EXPECT_EQ(d.importance, 0.5);
  // Evidence holds the three failures, not the successful h0003, whereas the metric's n of 4
  // counts every call.
  EXPECT_EQ(d.evidence, (std::vector<std::string>{"h0000", "h0001", "h0002"}));
  ASSERT_TRUE(d.metric);
  EXPECT_EQ(write_json(d.metric->to_json()),
            R"({"baseline":0.0,"horizons_ms":[86400000,604800000,2592000000],"metric":"tool_error_recurrence","n":4,)"
            R"("query":"RECALL tools WHERE tool_name = \"db_query\" AND is_error AND signature = \"connection refused at #.#.#.#:#\" SINCE <applied_at> | COUNT",)"
            R"("relation":"connection refused at #.#.#.#:#","review_after_ms":86400000,"subject":"db_query","unit":"count","window":"30d"})");
  EXPECT_EQ(c.run.sub.calls, std::vector<std::string>{"grains tool *"});
}

TEST(ToolFailure, Cases) {
  struct Case {
    const char* what;
    int calls, failures;
    Json params;
    int drafts;
    int64_t rate;
    Severity severity;
  };
  // A cluster needs min_count failures, 3 by default, and then either min_rate or the larger
  // min_abs. So 60 of 1000 is reported at 6%, while 3 of 10 is dropped until min_rate is lowered
  // to 0.3, which is inclusive. Severity weighs count as well as rate: four of four is Medium at
  // 100%, five of six is High at 83%.
  const Case cases[] = {
      {"min_abs fires a low rate", 1000, 60, Json::object(), 1, 6, Severity::Low},
      {"below min_count", 2, 2, Json::object(), 0, 0, Severity::Low},
      {"two of three with min_count 2", 3, 2, {{"min_count", 2}}, 1, 67, Severity::Medium},
      {"four of four", 4, 4, Json::object(), 1, 100, Severity::Medium},
      {"five of six", 6, 5, Json::object(), 1, 83, Severity::High},
      {"below min_rate", 10, 3, Json::object(), 0, 0, Severity::Low},
      {"min_rate 0.3", 10, 3, {{"min_rate", 0.3}}, 1, 30, Severity::Low},
  };
  for (const Case& k : cases) {
    Calls c;
    c.add("t", k.calls, k.failures, "boom");
    auto drafts = c.run.drafts(ToolFailureClustering(), k.params);
    ASSERT_EQ(drafts.size(), static_cast<size_t>(k.drafts)) << k.what;
    if (!k.drafts) continue;
    EXPECT_EQ(drafts[0].summary.args.at("rate"), k.rate) << k.what;
    EXPECT_EQ(drafts[0].severity, k.severity) << k.what;
  }
  Calls c;
  c.add("t", 3, 2, "boom");
  auto two_of_three = c.run.drafts(ToolFailureClustering(), {{"min_count", 2}});
  // Confidence keeps the full value of 2/3, in the draft and in the proposal text, while the rate
  // in the summary is rounded to 67.
  EXPECT_EQ(two_of_three[0].confidence, 0.6666666666666666);
  EXPECT_NE(two_of_three[0].proposal.cal.find("\"confidence\":0.6666666666666666"), std::string::npos);
}

TEST(ToolFailure, WhatCountsAsAFailure) {
  Calls c;
  c.add("t", 3, 3, "Timeout after 3000ms");
  // Extra blanks, capitals and a different number all vanish in the signature, so x1 joins the
  // first three failures.
  c.run.sub.add("tool", "x1", "ops", c.run.now_ms, {{"tool_name", "t"}, {"is_error", true}, {"error", "timeout   after 4500MS"}});
  // "is_error" as text: a call, not a failure.
  c.run.sub.add("tool", "x2", "ops", c.run.now_ms, {{"tool_name", "t"}, {"is_error", "true"}, {"error", "timeout after 1ms"}});
  // No tool name: ignored entirely.
  c.run.sub.add("tool", "x3", "ops", c.run.now_ms, {{"is_error", true}, {"error", "timeout after 1ms"}});
  // A failure without error text: counted as a call, no lesson.
  c.run.sub.add("tool", "x4", "ops", c.run.now_ms, {{"name", "t"}, {"is_error", true}});
  // Together with x4 this makes three failures without text, enough for a cluster by count, yet no
  // draft comes from them. They also show that "name" is read when "tool_name" is missing.
  c.run.sub.add("tool", "x5", "ops", c.run.now_ms, {{"name", "t"}, {"is_error", true}});
  c.run.sub.add("tool", "x6", "ops", c.run.now_ms, {{"name", "t"}, {"is_error", true}});
  auto drafts = c.run.drafts(ToolFailureClustering());
  ASSERT_EQ(drafts.size(), 1u);
  EXPECT_EQ(drafts[0].summary.args.at("count"), 4);
  // x3 is the one call left out, as it names no tool. The rate is therefore 4 of 8.
  EXPECT_EQ(drafts[0].metric->n, 8u);  // 3 + x1 + x2 + x4..x6
  EXPECT_EQ(drafts[0].summary.args.at("signature"), "timeout after #ms");
}

TEST(ToolFailure, WindowEdgeNamespaceVoteAndEvidence) {
  const int64_t now = 1'000'000'000'000;
  const int64_t start = now - 30 * 86400000LL;
  Calls edge;
  // The start of the window is inclusive, so these three count, while the three created 1 ms
  // earlier are outside and the count stays 3 instead of 6.
  edge.add("t", 3, 3, "e", "ops", start);
  edge.add("t", 3, 3, "e", "ops", start - 1);
  auto drafts = edge.run.drafts(ToolFailureClustering());
  ASSERT_EQ(drafts.size(), 1u);
  EXPECT_EQ(drafts[0].summary.args.at("count"), 3);

  // The lesson's namespace is chosen by vote among the failures. Here a and b have two each, and
  // the tie goes to the smaller name although b was seen first.
  Calls vote;
  vote.add("t", 1, 1, "e", "b");
  vote.add("t", 1, 1, "e", "a");
  vote.add("t", 1, 1, "e", "b");
  vote.add("t", 1, 1, "e", "a");
  vote.add("t", 1, 1, "e", "");
  EXPECT_NE(vote.run.drafts(ToolFailureClustering())[0].proposal.cal.find("\"namespace\":\"a\""), std::string::npos);

  // When no failure has a namespace, the proposal leaves the field out.
  Calls none;
  none.add("t", 3, 3, "e", "");
  EXPECT_EQ(none.run.drafts(ToolFailureClustering())[0].proposal.cal.find("namespace"), std::string::npos);

  Calls many;
  // Added in descending order with equal times, so the expected range z000 to z063 shows that
  // evidence is sorted by hash before it is cut to 64.
  for (int i = 99; i >= 0; --i) {
    char hash[16];
    std::snprintf(hash, sizeof hash, "z%03d", i);
    many.run.sub.add("tool", hash, "ops", now, {{"tool_name", "t"}, {"is_error", true}, {"error", "e"}});
  }
  auto big = many.run.drafts(ToolFailureClustering());
  ASSERT_EQ(big[0].evidence.size(), 64u);
  EXPECT_EQ(big[0].evidence.front(), "z000");
  EXPECT_EQ(big[0].evidence.back(), "z063");
}

TEST(ToolFailure, OrderAndErrors) {
  // Tools and signatures are added out of order to show that drafts sort by tool and then by
  // signature. Each alpha cluster holds 3 of that tool's 6 calls, and 50% is still enough to be
  // reported.
  Calls c;
  c.add("zeta", 3, 3, "b error");
  c.add("alpha", 3, 3, "z error");
  c.add("alpha", 3, 3, "a error");
  auto drafts = c.run.drafts(ToolFailureClustering());
  ASSERT_EQ(drafts.size(), 3u);
  EXPECT_EQ(drafts[0].summary.args.at("signature"), "a error");
  EXPECT_EQ(drafts[1].summary.args.at("signature"), "z error");
  EXPECT_EQ(drafts[2].target_ref, "entity:lessons/zeta");
  // The same records always give byte-identical drafts.
  EXPECT_EQ(c.run.drafts(ToolFailureClustering()), drafts);

  fake::AnalyzerRun empty;
  // A store without tool calls gives no drafts and no error, which must stay distinct from the
  // failed read that follows.
  EXPECT_TRUE(empty.drafts(ToolFailureClustering()).empty());
  empty.sub.failing["tool"] = "STO-E001: storage error: x";
  auto err = empty.run(ToolFailureClustering());
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().display(), "TES-E001 substrate call failed: STO-E001: storage error: x");
}
