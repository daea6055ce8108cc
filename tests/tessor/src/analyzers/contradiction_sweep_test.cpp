// Contradiction sweep over small fact fixtures.
#include <gtest/gtest.h>

#include "tessor/src/analyzers/contradiction_sweep.h"
#include "tests/tessor/src/analyzers/analyzer_test_util.h"

using namespace tessor;
using namespace tessor::analyzers;

namespace {

// Feeds small sets of fact grains to ContradictionSweep and checks the drafts that come back. Each
// test fills run.sub through add (kind, hash, namespace, time, fields), and run.drafts then
// executes the sweep with optional params. Facts whose subject and relation agree up to case and
// outer blanks form a group, and a functional relation with two or more distinct objects gives one
// draft that supersedes the older grains with the newest value. The object is taken as Json so
// that numbers and null can be fed in as well.
JsonMap fact(const char* s, const char* r, Json o) { return {{"subject", s}, {"relation", r}, {"object", std::move(o)}}; }

}  // namespace

TEST(ContradictionSweep, NewestWins) {
  fake::AnalyzerRun run;
  run.sub.add("fact", "c1", "infra", 1, fact("Ann", "region", "eu-west"));
  // Differs from c1 in case and by a trailing blank, so the two facts meet in one group only if
  // subject and relation are normalized first.
  run.sub.add("fact", "c2", "infra", 2, fact("ann", "Region ", "us-east"));
  auto drafts = run.drafts(ContradictionSweep());
  ASSERT_EQ(drafts.size(), 1u);
  const RecDraft& d = drafts[0];
  EXPECT_EQ(d.target_ref, "entity:infra/ann");
  // The replacement copies the winner's fields as written, so "Region " keeps its capital and its
  // blank, while the target, the args and the metric use the normalized "region".
  EXPECT_EQ(d.proposal.cal,
            R"(SUPERSEDE c1 WITH fact {"namespace":"infra","object":"us-east","relation":"Region ","subject":"ann"})");
  EXPECT_EQ(fake::args_of(d), R"({"count":2,"relation":"region","subject":"ann"})");
  EXPECT_EQ(d.summary.render(), "\"ann\" holds 2 live values for functional relation \"region\"");
  EXPECT_EQ(d.severity, Severity::Medium);
  EXPECT_EQ(d.action_kind, ActionKind::FlagContradiction);
  // Evidence lists the winner c2 too, although the proposal supersedes c1 alone.
  EXPECT_EQ(d.evidence, (std::vector<std::string>{"c1", "c2"}));
  ASSERT_TRUE(d.metric);
  // The horizons are 1, 7 and 30 days in milliseconds, and the first review falls due at the 1-day
  // mark.
  EXPECT_EQ(write_json(d.metric->to_json()),
            R"({"baseline":0.0,"horizons_ms":[86400000,604800000,2592000000],"metric":"contradiction_recurrence","n":2,)"
            R"("namespace":"infra","query":"RECALL facts WHERE subject = \"ann\" AND relation = \"region\" | COUNT DISTINCT object > 1",)"
            R"("relation":"region","review_after_ms":86400000,"subject":"ann","unit":"count","window":"live"})");
}

TEST(ContradictionSweep, Cases) {
  struct F {
    const char* hash;
    int64_t at;
    const char* s;
    const char* r;
    Json o;
  };
  struct Case {
    const char* what;
    std::vector<F> facts;
    Json params;
    std::vector<std::string> lines;  // "target|count|cal" per draft
  };
  // The count is of distinct string values, not grains: "a b a" has three grains but counts 2, and
  // h1 is superseded although it already holds the winning value. A number or null adds nothing to
  // the count, yet a losing grain with a number still gets a line, and a winning null is written
  // as "".
  const Case cases[] = {
      {"one value up to case and blanks", {{"a", 1, "x", "owner", "Acme"}, {"b", 2, "x", "owner", " acme "}}, Json::object(), {}},
      {"a b a", {{"h1", 1, "x", "tier", "a"}, {"h2", 2, "x", "tier", "b"}, {"h3", 3, "x", "tier", "a"}}, Json::object(),
       {"entity:/x|2|SUPERSEDE h1 WITH fact {\"object\":\"a\",\"relation\":\"tier\",\"subject\":\"x\"}\n"
        "SUPERSEDE h2 WITH fact {\"object\":\"a\",\"relation\":\"tier\",\"subject\":\"x\"}"}},
      {"equal times: greatest hash wins", {{"b", 5, "x", "tier", "1"}, {"a", 5, "x", "tier", "2"}}, Json::object(),
       {"entity:/x|2|SUPERSEDE a WITH fact {\"object\":\"1\",\"relation\":\"tier\",\"subject\":\"x\"}"}},
      {"not functional", {{"a", 1, "x", "likes", "p"}, {"b", 2, "x", "likes", "q"}}, Json::object(), {}},
      {"extra relations", {{"a", 1, "x", "Prior_Auth", "p"}, {"b", 2, "x", "prior_auth", "q"}},
       {{"extra_relations", "Insurance_Plan, prior_auth,,"}},
       {"entity:/x|2|SUPERSEDE a WITH fact {\"object\":\"q\",\"relation\":\"prior_auth\",\"subject\":\"x\"}"}},
      {"a non-string object still gets a line",
       {{"a", 1, "x", "status", 3}, {"b", 2, "x", "status", "on"}, {"c", 3, "x", "status", "off"}}, Json::object(),
       {"entity:/x|2|SUPERSEDE a WITH fact {\"object\":\"off\",\"relation\":\"status\",\"subject\":\"x\"}\n"
        "SUPERSEDE b WITH fact {\"object\":\"off\",\"relation\":\"status\",\"subject\":\"x\"}"}},
      {"winner without a string object", {{"a", 1, "x", "status", "on"}, {"b", 2, "x", "status", "off"}, {"c", 3, "x", "status", nullptr}},
       Json::object(),
       {"entity:/x|2|SUPERSEDE a WITH fact {\"object\":\"\",\"relation\":\"status\",\"subject\":\"x\"}\n"
        "SUPERSEDE b WITH fact {\"object\":\"\",\"relation\":\"status\",\"subject\":\"x\"}"}},
      {"two relations in relation order",
       {{"a", 1, "x", "tier", "1"}, {"b", 2, "x", "tier", "2"}, {"c", 1, "x", "owner", "p"}, {"d", 2, "x", "owner", "q"}},
       Json::object(),
       {"entity:/x|2|SUPERSEDE c WITH fact {\"object\":\"q\",\"relation\":\"owner\",\"subject\":\"x\"}",
        "entity:/x|2|SUPERSEDE a WITH fact {\"object\":\"2\",\"relation\":\"tier\",\"subject\":\"x\"}"}},
  };
  for (const Case& c : cases) {
    fake::AnalyzerRun run;
    for (const F& f : c.facts) run.sub.add("fact", f.hash, "", f.at, fact(f.s, f.r, f.o));
    std::vector<std::string> got;
    // A case without a finding leaves got empty, which matches its empty lines list.
    for (const RecDraft& d : run.drafts(ContradictionSweep(), c.params))
      got.push_back(d.target_ref + "|" + write_json(d.summary.args.at("count")) + "|" + d.proposal.cal);
    EXPECT_EQ(got, c.lines) << c.what;
  }
}

TEST(ContradictionSweep, SeventyFactsAndNamespaces) {
  fake::AnalyzerRun run;
  // Hashes h100 to h169 all have three digits, so text order equals numeric order. The last one
  // has the greatest time and wins, leaving 69 grains to supersede.
  for (int i = 0; i < 70; ++i)
    run.sub.add("fact", "h" + std::to_string(100 + i), "ns", i, fact("s", "owner", "v" + std::to_string(i)));
  auto drafts = run.drafts(ContradictionSweep());
  ASSERT_EQ(drafts.size(), 1u);
  EXPECT_EQ(std::count(drafts[0].proposal.cal.begin(), drafts[0].proposal.cal.end(), '\n'), 68);  // 69 lines
  // Evidence stops at 64 hashes, h100 to h163, so the winner h169 isn't among them. The metric and
  // the summary still count all 70.
  EXPECT_EQ(drafts[0].evidence.size(), 64u);
  EXPECT_EQ(drafts[0].evidence.front(), "h100");
  EXPECT_EQ(drafts[0].evidence.back(), "h163");
  EXPECT_EQ(drafts[0].metric->n, 70u);
  EXPECT_EQ(drafts[0].summary.args.at("count"), 70);

  fake::AnalyzerRun empty_ns;
  empty_ns.sub.add("fact", "a", "", 1, fact("s", "owner", "p"));
  empty_ns.sub.add("fact", "b", "", 2, fact("s", "owner", "q"));
  auto d = empty_ns.drafts(ContradictionSweep());
  // An empty namespace keeps the slash in the target but is left out of both the metric and the
  // proposal.
  EXPECT_EQ(d[0].target_ref, "entity:/s");
  EXPECT_FALSE(d[0].metric->namespace_);
  EXPECT_EQ(d[0].proposal.cal.find("namespace"), std::string::npos);

  fake::AnalyzerRun failing;
  // A failed fact read must surface as a failed run, not as an empty list of drafts.
  failing.sub.failing["fact"] = "x";
  EXPECT_FALSE(failing.run(ContradictionSweep()));
}
