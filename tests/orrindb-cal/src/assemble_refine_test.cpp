// The post-merge WITH options of a multi-source ASSEMBLE.
#include "orrindb-cal/src/assemble_refine.h"

#include <gtest/gtest.h>

namespace orrindb_cal {
namespace {

using nlohmann::json;

CalGrainResult grain(std::string hash, std::string type, json fields, double score = 0, bool deterministic = false) {
  CalGrainResult r;
  r.hash = std::move(hash);
  r.grain_type = std::move(type);
  r.fields = std::move(fields);
  r.score = score;
  r.is_deterministic = deterministic;
  return r;
}

CalGrainResult fact(std::string hash, std::string s, std::string p, std::string o, int64_t at = 0) {
  return grain(std::move(hash), "fact", {{"subject", s}, {"relation", p}, {"object", o}, {"created_at", at}});
}

std::vector<std::string> hashes(const std::vector<CalGrainResult>& grains) {
  std::vector<std::string> out;
  for (const auto& g : grains) out.push_back(g.hash);
  return out;
}

WithOption option(WithOption::Kind kind, std::optional<double> real = std::nullopt) {
  WithOption o;
  o.kind = kind;
  o.real = real;
  return o;
}

using Hashes = std::vector<std::string>;
using K = WithOption::Kind;

TEST(AssembleRefine, TextsAndSimilarity) {
  EXPECT_EQ(near_duplicate_text(fact("", " alice", "likes", "tea ")), "alice likes tea");
  EXPECT_EQ(near_duplicate_text(grain("", "fact", {{"subject", "bob"}, {"object", 3}})), "bob");
  EXPECT_EQ(near_duplicate_text(grain("", "goal", {{"content", "  "}, {"description", 5}, {"title", " Ship it "}})),
            " Ship it ");
  EXPECT_EQ(near_duplicate_text(grain("", "state", {{"context", "x"}})), "state");

  struct Case {
    std::string a, b;
    double want;
  };
  const std::vector<Case> cases = {
      {"alice likes tea", "Alice likes tea", 1.0},
      {"alice likes tea", "alice likes coffee", 1.0 / 3},  // {alice likes} of 3 pairs
      {"tea", "TEA", 1.0},                                 // one word: the pair (tea, "")
      {"tea", "tea time", 0.0},
      {"", "   ", 1.0},
      {"", "tea", 0.0},
      {"\u00c9t\u00e9 chaud", "\u00e9t\u00e9  chaud", 1.0},  // lower-cased beyond ASCII, any white space
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(text_similarity(c.a, c.b), c.want) << c.a << " / " << c.b;
}

TEST(AssembleRefine, OptionsActInTheOrderWritten) {
  const std::vector<CalGrainResult> merged = {
      fact("t1", "alice", "likes", "tea", 1),
      fact("t2", "Alice", "likes", "tea", 2),
      grain("s1", "state", {{"context", "a"}}, 0.9),
      grain("s2", "state", {{"context", "b"}}, 0.2),
      fact("p1", "u1", "plan", "basic", 100),
      fact("p2", "u1", "plan", "pro", 200),
      fact("e1", "u2", "plan", "free", 5),
      fact("e2", "u2", "plan", "free", 6),
  };
  struct Case {
    std::vector<WithOption> options;
    Hashes want;
  };
  const std::vector<Case> cases = {
      {{}, {"t1", "t2", "s1", "s2", "p1", "p2", "e1", "e2"}},
      // Near-duplicates: the two spellings of one fact, the two states
      // without text ("state" both), the two equal u2 facts.
      {{option(K::Dedup)}, {"t1", "s1", "p1", "p2", "e1"}},
      // Conflicts: u1's plan differs, newest stays; u2's objects agree, both
      // stay; t1 and t2 have different subjects.
      {{option(K::ConflictResolution)}, {"t1", "t2", "s1", "s2", "p2", "e1", "e2"}},
      // Scores: facts score 0, so diversity puts the states first, stably.
      {{option(K::Diversity)}, {"s1", "s2", "t1", "t2", "p1", "p2", "e1", "e2"}},
      {{option(K::MinScore, 0.5)}, {"s1"}},
      // Sorted first, the better-scoring state is the one kept.
      {{option(K::Diversity), option(K::Dedup)}, {"s1", "t1", "p1", "p2", "e1"}},
      {{option(K::Diversity), option(K::Dedup), option(K::MinScore, 0.1)}, {"s1"}},
      // Options without an effect here.
      {{option(K::ScoreBreakdown), option(K::Superseded)}, {"t1", "t2", "s1", "s2", "p1", "p2", "e1", "e2"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto grains = merged;
    apply_post_merge_options(grains, cases[i].options);
    EXPECT_EQ(hashes(grains), cases[i].want) << "case " << i;
  }
}

TEST(AssembleRefine, MinScoreSparesDeterministicGrains) {
  std::vector<CalGrainResult> grains = {grain("low-det", "fact", json::object(), 0.1, true),
                                        grain("low", "fact", json::object(), 0.1),
                                        grain("edge", "fact", json::object(), 0.5),
                                        grain("nan", "fact", json::object(), std::nan(""))};
  apply_post_merge_options(grains, std::vector<WithOption>{option(K::MinScore, 0.5)});
  EXPECT_EQ(hashes(grains), (Hashes{"low-det", "edge"}));
}

TEST(AssembleRefine, ConflictTiesAndOddTimes) {
  // Equal times: the later one in the list wins. A created_at that is not
  // an integer counts as 0.
  std::vector<CalGrainResult> grains = {fact("a", "u", "plan", "x", 7), fact("b", "u", "plan", "y", 7),
                                        grain("c", "fact", {{"subject", "u"}, {"relation", "plan"}, {"object", "z"},
                                                            {"created_at", "late"}}),
                                        grain("n", "event", {{"content", "no subject"}})};
  resolve_conflicts(grains);
  EXPECT_EQ(hashes(grains), (Hashes{"b", "n"}));
}

}  // namespace
}  // namespace orrindb_cal
