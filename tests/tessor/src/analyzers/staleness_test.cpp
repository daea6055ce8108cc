// Staleness, fork surfacing and outcome review over small fixtures.
#include <gtest/gtest.h>

#include "tessor/src/analyzers/staleness.h"
#include "tessor/src/stamp.h"
#include "tests/tessor/src/analyzers/analyzer_test_util.h"

using namespace tessor;
using namespace tessor::analyzers;

namespace {

// Exercises three analyzers that draw on different inputs. Staleness reads fact and observation
// grains and proposes to forget those whose valid_to has passed, ForkSurfacing asks the substrate
// for entities with several heads and proposes to merge them, and OutcomeReview works on
// run.outcomes and proposes to revert what got worse. Besides the drafts, the tests check
// run.sub.calls, the log of substrate reads, to pin down which reads are made and with what scope.
constexpr int64_t kDay = 86400000;

}  // namespace

TEST(Staleness, Cases) {
  struct Case {
    const char* what;
    int64_t expired_ago;  // now - valid_to
    int grace;
    bool reported;
    int64_t age_days;
    Severity severity;
  };
  // Expiry is strict, so a valid_to equal to now isn't reported while one millisecond later it is.
  // Grace only delays the report: at 31 days under grace 30 the age shown is 31, counted from
  // valid_to. Age is cut to whole days, so 91 days less 1 ms counts as 90 and stays Low, and 91 is
  // the first Medium.
  const Case cases[] = {
      {"at now", 0, 0, false, 0, Severity::Low},
      {"one ms ago", 1, 0, true, 0, Severity::Low},
      {"29 days under grace 30", 29 * kDay, 30, false, 0, Severity::Low},
      {"31 days under grace 30", 31 * kDay, 30, true, 31, Severity::Low},
      {"exactly 91 days", 91 * kDay, 0, true, 91, Severity::Medium},
      {"91 days less 1 ms", 91 * kDay - 1, 0, true, 90, Severity::Low},
  };
  for (const Case& c : cases) {
    fake::AnalyzerRun run;
    GrainRecord& g = run.sub.add("fact", "f1", "n", 0, {{"subject", "deploy"}});
    // add returns a reference to the stored record, so the validity end can be set after the grain
    // is in the store.
    g.set_valid_to_ms(run.now_ms - c.expired_ago);
    auto drafts = run.drafts(Staleness(), {{"grace_days", c.grace}});
    ASSERT_EQ(drafts.size(), c.reported ? 1u : 0u) << c.what;
    if (!c.reported) continue;
    EXPECT_EQ(drafts[0].summary.args.at("age_days"), c.age_days) << c.what;
    EXPECT_EQ(drafts[0].severity, c.severity) << c.what;
  }
}

TEST(Staleness, DraftsSubjectsAndReads) {
  fake::AnalyzerRun run;
  const int64_t past = run.now_ms - 100 * kDay;
  // A subject that isn't a string is replaced by the first 12 characters of the hash. The empty
  // string on the next grain is a string and is kept as it is.
  run.sub.add("observation", "0123456789abcdef", "n", 0, {{"subject", 5}}).set_valid_to_ms(past);
  run.sub.add("fact", "bbbb", "n", 0, {{"subject", ""}}).set_valid_to_ms(past);
  run.sub.add("fact", "cccc", "n", 0, {{"subject", "old"}});  // no valid_to: never reported
  run.sub.add("fact", "dddd", "n", 0, {{"subject", "superseded"}}).set_valid_to_ms(past);
  // Naming dddd in derived_from makes it superseded, so it is not reported even though its
  // valid_to has passed.
  run.sub.add("fact", "eeee", "n", 0, {{"subject", "new"}, {"derived_from", Json::array({"dddd"})}});
  auto drafts = run.drafts(Staleness());
  ASSERT_EQ(drafts.size(), 2u);
  // The observation comes first because drafts are ordered by target, although facts are read
  // before observations.
  EXPECT_EQ(drafts[0].target_ref, "grain:0123456789abcdef");
  EXPECT_EQ(fake::args_of(drafts[0]), R"({"age_days":100,"subject":"0123456789ab"})");
  EXPECT_EQ(drafts[0].proposal.cal, "FORGET 0123456789abcdef");
  EXPECT_EQ(drafts[0].evidence, std::vector<std::string>{"0123456789abcdef"});
  EXPECT_EQ(drafts[0].action_kind, ActionKind::Expire);
  EXPECT_EQ(drafts[1].summary.args.at("subject"), "");
  EXPECT_EQ(drafts[0].summary.render(), "Expire \"0123456789ab\": past its declared valid_to (100d ago)");
  EXPECT_EQ(run.sub.calls, (std::vector<std::string>{"grains fact *", "grains observation *"}));
  // Stamped, a FORGET proposal is destructive and never rollbackable.
  auto rec = stamp(Staleness().manifest(), {}, drafts[0], 1);
  EXPECT_TRUE(rec->destructive);
  EXPECT_FALSE(rec->rollbackable);

  // The fact read still works and would yield bbbb, but a failure in the second read fails the run
  // as a whole.
  run.sub.failing["observation"] = "down";
  auto err = run.run(Staleness());
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().detail(), "down");
}

TEST(ForkSurfacing, Cases) {
  fake::AnalyzerRun run;
  // Heads are given unsorted on purpose: they are sorted, the smallest becomes the merge target
  // and each other head gets a line. An entity with a single head, solo/r, has nothing to merge
  // and gives no draft.
  run.sub.forks = {{"shared", {"zed/works_at", {"c", "a", "b"}}},
                   {"other", {"alice/works_at", {"y", "x"}}},
                   {"shared", {"solo/r", {"only"}}}};
  auto drafts = run.drafts(ForkSurfacing());
  ASSERT_EQ(drafts.size(), 2u);
  EXPECT_EQ(drafts[0].target_ref, "entity:alice/works_at");
  const RecDraft& d = drafts[1];
  EXPECT_EQ(d.target_ref, "entity:zed/works_at");
  EXPECT_EQ(d.proposal.cal,
            "SUPERSEDE b WITH state {\"merge_into\":\"a\"}\nSUPERSEDE c WITH state {\"merge_into\":\"a\"}");
  EXPECT_EQ(d.evidence, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(fake::args_of(d), R"({"count":3,"entity":"zed/works_at"})");
  EXPECT_EQ(d.summary.render(), "Entity \"zed/works_at\" has 3 competing heads");
  EXPECT_EQ(d.action_kind, ActionKind::MergeHeads);
  EXPECT_EQ(run.sub.calls.back(), "heads *");

  // Exactly one namespace filters; two report every namespace.
  run.namespaces = {"shared"};
  // "shared" holds two entities, but solo/r has one head, which leaves zed/works_at as the single
  // draft.
  EXPECT_EQ(run.drafts(ForkSurfacing()).size(), 1u);
  EXPECT_EQ(run.sub.calls.back(), "heads shared");
  run.namespaces = {"shared", "other"};
  EXPECT_EQ(run.drafts(ForkSurfacing()).size(), 2u);
  EXPECT_EQ(run.sub.calls.back(), "heads *");

  run.sub.calls.clear();
  // Without the forks capability the analyzer stops after asking for capabilities. It returns no
  // drafts, no error, and never requests heads.
  run.sub.caps.forks = false;
  EXPECT_TRUE(run.drafts(ForkSurfacing()).empty());
  EXPECT_EQ(run.sub.calls, std::vector<std::string>{"capabilities"});

  run.sub.caps.forks = true;
  run.sub.failing["heads"] = "x";
  EXPECT_FALSE(run.run(ForkSurfacing()));
}

TEST(OutcomeReview, Cases) {
  fake::AnalyzerRun run;
  // r2 moved by just 5e-10, which is treated as no change. Values are shown to four decimals, so
  // 3.14159 becomes 3.1416 and 0.00005 becomes 0.0001. Infinity has no JSON form and is written as
  // null, yet r1 is still reported.
  run.outcomes = {{"r2", "entity:b", "m", "count", 2.0, 2.0000000005},
                  {"r9", "entity:z", "tool_error_recurrence", "count", 2.0, 3.14159},
                  {"r1", "entity:a", "m", "count", 0.00005, std::numeric_limits<double>::infinity()}};
  auto drafts = run.drafts(OutcomeReview());
  ASSERT_EQ(drafts.size(), 2u);
  EXPECT_EQ(drafts[0].evidence, std::vector<std::string>{"r1"});  // sorted by evidence
  EXPECT_EQ(fake::args_of(drafts[0]), R"({"baseline":0.0001,"current":null,"metric":"m"})");
  const RecDraft& d = drafts[1];
  EXPECT_EQ(d.target_ref, "entity:z");
  EXPECT_EQ(fake::args_of(d), R"({"baseline":2.0,"current":3.1416,"metric":"tool_error_recurrence"})");
  // The id of the outcome travels in revert_of, which ties the proposal to the recommendation to
  // undo.
  EXPECT_EQ(write_json(d.proposal.data), R"({"metric":"tool_error_recurrence","revert_of":"r9"})");
  EXPECT_EQ(d.proposal.kind, Proposal::Kind::Data);
  EXPECT_EQ(d.severity, Severity::High);
  EXPECT_EQ(d.action_kind, ActionKind::Revert);
  EXPECT_EQ(d.summary.render(), "Applied recommendation regressed: tool_error_recurrence moved 2.0 \u2192 3.1416");
  run.outcomes.clear();
  EXPECT_TRUE(run.drafts(OutcomeReview()).empty());
}
