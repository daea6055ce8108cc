// Duplicate sweep over small fact and observation fixtures.
#include <gtest/gtest.h>

#include "tessor/src/analyzers/duplicate_sweep.h"
#include "tests/tessor/src/analyzers/analyzer_test_util.h"

using namespace tessor;
using namespace tessor::analyzers;

namespace {

// Checks both halves of DuplicateSweep: exact duplicates among facts and near duplicates among
// observations. Facts group by namespace, subject, relation and object, compared without case or
// outer blanks, and the oldest grain is kept while the others are superseded with its content.
// Observations are compared by the overlap of their token sets, and the earliest one seeds a
// cluster that later ones may join. Both kinds come back from one run.drafts call, with the exact
// drafts ahead of the near ones.
JsonMap fact(const char* s, const char* r, const char* o) { return {{"subject", s}, {"relation", r}, {"object", o}}; }

}  // namespace

TEST(DuplicateSweep, ExactFacts) {
  fake::AnalyzerRun run;
  run.sub.add("fact", "f3", "crm", 3, fact("ann ", "lives_in", "PARIS"));
  run.sub.add("fact", "f1", "crm", 1, fact("Ann", "lives_in", "Paris"));
  // The namespace is compared without case as well: "CRM" joins the "crm" group, while g1 in
  // "other" stays alone.
  run.sub.add("fact", "f2", "CRM", 2, fact("ANN", " lives_in", "paris"));
  run.sub.add("fact", "g1", "other", 1, fact("Ann", "lives_in", "Paris"));  // another namespace
  // n1 and n2 are identical, but their object is a number, so they form no group and add no second
  // draft.
  run.sub.add("fact", "n1", "crm", 1, {{"subject", "Ann"}, {"relation", "lives_in"}, {"object", 5}});
  run.sub.add("fact", "n2", "crm", 1, {{"subject", "Ann"}, {"relation", "lives_in"}, {"object", 5}});
  auto drafts = run.drafts(DuplicateSweep());
  ASSERT_EQ(drafts.size(), 1u);
  const RecDraft& d = drafts[0];
  EXPECT_EQ(d.target_ref, "entity:crm/ann");
  EXPECT_EQ(fake::args_of(d), R"({"count":3,"subject":"ann"})");
  // f1 has the smallest time and is kept, although f3 was added first. Both lines carry f1's own
  // spelling, not the normalized form.
  EXPECT_EQ(d.proposal.cal,
            "SUPERSEDE f2 WITH fact {\"namespace\":\"crm\",\"object\":\"Paris\",\"relation\":\"lives_in\",\"subject\":\"Ann\"}\n"
            "SUPERSEDE f3 WITH fact {\"namespace\":\"crm\",\"object\":\"Paris\",\"relation\":\"lives_in\",\"subject\":\"Ann\"}");
  EXPECT_EQ(d.evidence, (std::vector<std::string>{"f1", "f2", "f3"}));
  EXPECT_EQ(d.severity, Severity::Low);
  EXPECT_EQ(d.action_kind, ActionKind::Consolidate);
  EXPECT_EQ(d.summary.render(), "Consolidate 3 exact-duplicate grains for \"ann\"");
}

TEST(DuplicateSweep, ExactTiesAndLargeGroups) {
  fake::AnalyzerRun ties;
  // With equal times the smallest hash is kept, so b is superseded by a's content whichever was
  // added first.
  ties.sub.add("fact", "b", "", 5, fact("x", "r", "o"));
  ties.sub.add("fact", "a", "", 5, fact("x", "r", "o"));
  auto d = ties.drafts(DuplicateSweep());
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].proposal.cal, R"(SUPERSEDE b WITH fact {"object":"o","relation":"r","subject":"x"})");
  EXPECT_EQ(d[0].target_ref, "entity:/x");

  fake::AnalyzerRun big;
  // h100 is the oldest and is kept, so 69 lines are joined by 68 line breaks. Evidence is cut to
  // 64 hashes and starts with the kept grain.
  for (int i = 0; i < 70; ++i) big.sub.add("fact", "h" + std::to_string(100 + i), "n", i, fact("s", "r", "o"));
  auto g = big.drafts(DuplicateSweep());
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(std::count(g[0].proposal.cal.begin(), g[0].proposal.cal.end(), '\n'), 68);
  EXPECT_EQ(g[0].evidence.size(), 64u);
  EXPECT_EQ(g[0].evidence.front(), "h100");
  EXPECT_EQ(g[0].evidence.back(), "h163");
}

TEST(DuplicateSweep, NearObservations) {
  struct Obs {
    const char* hash;
    const char* ns;
    int64_t at;
    JsonMap fields;
  };
  struct Case {
    const char* what;
    std::vector<Obs> obs;
    Json params;
    std::vector<std::string> clusters;  // "seed: members" per draft
  };
  // Similarity is shared tokens over all distinct tokens: "deploy failed on monday" against
  // "deploy failed monday" gives 3/4 = 0.75, too low for the default 0.9 but enough at 0.75, as
  // the bound is inclusive. In the seed-only case a and b share 3 of 5 (0.6), while a and c share
  // 2 of 6. c does reach 0.6 with b, but b is no seed, so c stays out. Text without tokens still
  // matches other such text, whereas a grain without a text field is skipped.
  const Case cases[] = {
      {"equal token sets",
       {{"o1", "n", 1, {{"body", "The deploy failed on Monday"}}}, {"o2", "n", 2, {{"text", "the deploy failed on monday!"}}}},
       Json::object(), {"o1: o1 o2"}},
      {"three of four tokens", {{"o1", "n", 1, {{"body", "Deploy failed on Monday"}}}, {"o2", "n", 2, {{"body", "Deploy failed Monday"}}}},
       Json::object(), {}},
      {"0.75 at threshold 0.75", {{"o1", "n", 1, {{"body", "Deploy failed on Monday"}}}, {"o2", "n", 2, {{"body", "Deploy failed Monday"}}}},
       {{"jaccard", 0.75}}, {"o1: o1 o2"}},
      {"seed-only clustering",
       {{"a", "n", 1, {{"body", "w1 w2 w3 w4"}}}, {"b", "n", 2, {{"body", "w2 w3 w4 w5"}}}, {"c", "n", 3, {{"body", "w3 w4 w5 w6"}}}},
       {{"jaccard", 0.6}}, {"a: a b"}},
      {"punctuation only", {{"p1", "n", 1, {{"body", "!!!"}}}, {"p2", "n", 2, {{"content", "?"}}}}, Json::object(), {"p1: p1 p2"}},
      {"different namespaces", {{"o1", "a", 1, {{"body", "same text"}}}, {"o2", "b", 2, {{"body", "same text"}}}}, Json::object(), {}},
      {"no text", {{"o1", "n", 1, {{"body", 3}}}, {"o2", "n", 2, {{"note", "x"}}}}, Json::object(), {}},
      {"non-ASCII tokens", {{"o1", "n", 1, {{"body", "ÉTÉ à Paris"}}}, {"o2", "n", 2, {{"body", "été, À PARIS"}}}}, Json::object(), {"o1: o1 o2"}},
  };
  for (const Case& c : cases) {
    fake::AnalyzerRun run;
    for (const Obs& o : c.obs) run.sub.add("observation", o.hash, o.ns, o.at, o.fields);
    std::vector<std::string> got;
    for (const RecDraft& d : run.drafts(DuplicateSweep(), c.params)) {
      // Drops the six characters of "grain:" to leave the seed's hash. This holds because the
      // cases add observations only, so no "entity:" target can appear.
      std::string line = d.target_ref.substr(6) + ":";
      for (const std::string& e : d.evidence) line += " " + e;
      got.push_back(line);
    }
    EXPECT_EQ(got, c.clusters) << c.what;
  }
}

TEST(DuplicateSweep, NearDraftAndOrder) {
  fake::AnalyzerRun run;
  run.sub.add("observation", "o2", "n", 2, {{"body", "disk full again"}});
  // A body that isn't a string is passed over and the text is taken from content. The grain is
  // added after o2 but is older, so it must still become the seed.
  run.sub.add("observation", "o1", "n", 1, {{"content", "Disk full again"}, {"body", 7}});
  run.sub.add("fact", "f1", "n", 1, fact("s", "r", "o"));
  run.sub.add("fact", "f2", "n", 2, fact("s", "r", "o"));
  auto drafts = run.drafts(DuplicateSweep());
  ASSERT_EQ(drafts.size(), 2u);
  EXPECT_EQ(drafts[0].target_ref, "entity:n/s");  // exact drafts first
  const RecDraft& near = drafts[1];
  EXPECT_EQ(near.target_ref, "grain:o1");
  // The replacement stores the seed's text under "body", even though o1 held it in "content".
  EXPECT_EQ(near.proposal.cal, R"(SUPERSEDE o2 WITH observation {"body":"Disk full again","namespace":"n"})");
  EXPECT_EQ(fake::args_of(near), R"({"count":2,"threshold":0.9})");
  EXPECT_EQ(near.summary.render(), "Consolidate 2 near-duplicate observations (similarity \u2265 0.9)");
  EXPECT_EQ(near.severity, Severity::Info);
  EXPECT_EQ(near.confidence, 0.8);
  EXPECT_FALSE(near.metric);
  EXPECT_EQ(run.drafts(DuplicateSweep()), drafts);  // deterministic

  // One failed read fails the whole run, so the exact drafts that f1 and f2 would give are not
  // returned.
  run.sub.failing["observation"] = "gone";
  auto err = run.run(DuplicateSweep());
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().detail(), "gone");
  // Both reads now fail, and the error reported is the one from the fact read.
  run.sub.failing["fact"] = "first";
  EXPECT_EQ(run.run(DuplicateSweep()).error().detail(), "first");
}
