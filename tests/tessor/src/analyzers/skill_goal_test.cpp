// Skill stall and goal stagnation over small fixtures.
#include <gtest/gtest.h>

#include "tessor/src/analyzers/skill_goal.h"
#include "tests/tessor/src/analyzers/analyzer_test_util.h"

using namespace tessor;
using namespace tessor::analyzers;

// Covers two threshold analyzers, SkillStall and GoalStagnation, with one grain per table row and
// a few multi-grain runs after each table. A skill is flagged when it was practiced at least 5
// times and its proficiency is still 0.4 or less; a goal is flagged when it is active, at least 30
// days old and has progress of at most 0.1. All of these bounds are inclusive, and the tables step
// just past them to show it. An empty expected string in a row means that no draft may come back.
TEST(SkillStall, Cases) {
  struct Case {
    const char* what;
    JsonMap fields;
    std::string args;  // "" when not flagged
  };
  // The practice count must be an integer, so "7" and 7.0 both rule the skill out. Proficiency is
  // rounded to two places for display, with halves going up: 0.125 is exact in binary and becomes
  // 0.13. The fallbacks are skill_name for name and confidence for proficiency; with neither
  // number present nothing is flagged, but a missing name merely gives "".
  const Case cases[] = {
      {"at the bounds", {{"name", "sql"}, {"practice_count", 5}, {"proficiency", 0.4}},
       R"({"practice_count":5,"proficiency":0.4,"skill":"sql"})"},
      {"practice 4", {{"name", "sql"}, {"practice_count", 4}, {"proficiency", 0.4}}, ""},
      {"proficiency 0.41", {{"name", "sql"}, {"practice_count", 5}, {"proficiency", 0.41}}, ""},
      {"0.333 shown as 0.33", {{"name", "s"}, {"practice_count", 12}, {"proficiency", 0.333}},
       R"({"practice_count":12,"proficiency":0.33,"skill":"s"})"},
      {"0.125 shown as 0.13", {{"name", "s"}, {"practice_count", 12}, {"proficiency", 0.125}},
       R"({"practice_count":12,"proficiency":0.13,"skill":"s"})"},
      {"confidence fallback", {{"skill_name", "s"}, {"practice_count", 6}, {"confidence", 0.2}},
       R"({"practice_count":6,"proficiency":0.2,"skill":"s"})"},
      {"no proficiency", {{"name", "s"}, {"practice_count", 6}}, ""},
      {"practice as text", {{"name", "s"}, {"practice_count", "7"}, {"proficiency", 0.1}}, ""},
      {"practice as float", {{"name", "s"}, {"practice_count", 7.0}, {"proficiency", 0.1}}, ""},
      {"no name", {{"practice_count", 5}, {"proficiency", 0}}, R"({"practice_count":5,"proficiency":0.0,"skill":""})"},
  };
  for (const Case& c : cases) {
    fake::AnalyzerRun run;
    run.sub.add("skill", "h", "n", 0, c.fields);
    auto drafts = run.drafts(SkillStall());
    ASSERT_EQ(drafts.size(), c.args.empty() ? 0u : 1u) << c.what;
    if (drafts.empty()) continue;
    EXPECT_EQ(fake::args_of(drafts[0]), c.args) << c.what;
    // The proposal carries the same rounded values as the summary args.
    EXPECT_EQ(write_json(drafts[0].proposal.data), c.args) << c.what;
  }
  fake::AnalyzerRun run;
  // Drafts are sorted by target, so the nameless h0 moves to the front although it was added last.
  // h2 and h1 share a target and must not be reordered by hash.
  run.sub.add("skill", "h2", "n", 0, {{"name", "b"}, {"practice_count", 9}, {"proficiency", 0.1}});
  run.sub.add("skill", "h1", "n", 0, {{"name", "b"}, {"practice_count", 9}, {"proficiency", 0.2}});
  run.sub.add("skill", "h0", "n", 0, {{"practice_count", 9}, {"proficiency", 0.3}});
  auto drafts = run.drafts(SkillStall());
  ASSERT_EQ(drafts.size(), 3u);
  EXPECT_EQ(drafts[0].target_ref, "entity:skills/");
  EXPECT_EQ(drafts[1].evidence, std::vector<std::string>{"h2"});  // equal targets keep the read order
  EXPECT_EQ(drafts[2].evidence, std::vector<std::string>{"h1"});
  EXPECT_EQ(drafts[1].summary.render(), "Skill \"b\" isn't improving: practiced 9\u00d7 but proficiency is still 0.1");
  EXPECT_EQ(drafts[1].severity, Severity::Medium);
}

TEST(GoalStagnation, Cases) {
  constexpr int64_t kDay = 86400000;
  // A fixed clock lets the ages be set to the millisecond.
  const int64_t now = 1'000'000'000'000;
  struct Case {
    const char* what;
    int64_t created;
    JsonMap fields;
    std::string target;  // "" when not flagged
    std::string args;
  };
  // goal_state takes precedence when it is a string, so "done" hides an active state, while the
  // number 1 is ignored and state is read instead. The state is compared with case, and missing
  // progress counts as 0.0. The goal's label comes from subject, then description, then the first
  // 12 characters of the hash, and the numeric subject 3 is skipped on the way.
  const Case cases[] = {
      {"exactly 30 days", now - 30 * kDay, {{"state", "active"}, {"progress", 0.1}, {"subject", "ship"}}, "entity:goals/ship",
       R"({"age_days":30,"goal":"ship","progress":0.1})"},
      {"1 ms younger", now - 30 * kDay + 1, {{"state", "active"}, {"progress", 0.1}, {"subject", "ship"}}, "", ""},
      {"goal_state number falls back to state", now - 40 * kDay,
       {{"goal_state", 1}, {"state", "active"}, {"subject", "s"}}, "entity:goals/s",
       R"({"age_days":40,"goal":"s","progress":0.0})"},
      {"goal_state wins", now - 40 * kDay, {{"goal_state", "done"}, {"state", "active"}}, "", ""},
      {"Active is not active", now - 40 * kDay, {{"state", "Active"}}, "", ""},
      {"progress above", now - 40 * kDay, {{"state", "active"}, {"progress", 0.11}}, "", ""},
      {"description fallback", now - 40 * kDay, {{"state", "active"}, {"subject", 3}, {"description", "d"}}, "entity:goals/d",
       R"({"age_days":40,"goal":"d","progress":0.0})"},
      {"hash prefix", now - 40 * kDay, {{"state", "active"}}, "entity:goals/abcdef012345",
       R"({"age_days":40,"goal":"abcdef012345","progress":0.0})"},
  };
  for (const Case& c : cases) {
    fake::AnalyzerRun run;
    // Must be set before the drafts are made, because age is this clock minus the grain's creation
    // time.
    run.now_ms = now;
    run.sub.add("goal", "abcdef0123456789", "n", c.created, c.fields);
    auto drafts = run.drafts(GoalStagnation());
    ASSERT_EQ(drafts.size(), c.target.empty() ? 0u : 1u) << c.what;
    if (drafts.empty()) continue;
    EXPECT_EQ(drafts[0].target_ref, c.target) << c.what;
    EXPECT_EQ(fake::args_of(drafts[0]), c.args) << c.what;
    EXPECT_EQ(drafts[0].severity, Severity::Low);
  }
  fake::AnalyzerRun run;
  run.now_ms = now;
  run.sub.add("goal", "h", "n", 0, {{"state", "active"}, {"subject", "launch"}, {"progress", 0}});
  // Created at time 0, the goal is 1,000,000,000,000 / 86,400,000 = 11574.07 days old, cut down to
  // whole days. The integer 0 is rendered as 0.0.
  EXPECT_EQ(run.drafts(GoalStagnation())[0].summary.render(), "Goal \"launch\" is stalled: active 11574d with 0.0 progress");
  // Being off by default doesn't stop the runs above, which are handed the analyzer directly.
  EXPECT_FALSE(GoalStagnation().manifest().enabled_by_default);
  // A failed goal read has to make the run fail instead of looking like a store without stalled
  // goals.
  run.sub.failing["goal"] = "x";
  EXPECT_FALSE(run.run(GoalStagnation()));
}
