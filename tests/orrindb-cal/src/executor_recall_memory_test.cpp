// RECALL, set operations and COALESCE on a real memory; then the sqlite3
// command reads the closed file and finds the same grains for the same
// structural conditions.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

#include "orrindb-cal/src/executor.h"
#include "tests/orrindb-cal/src/facade_test_util.h"
#include "tests/quarn_core/database_test_util.h"

namespace orrindb_cal {
namespace {

using namespace facade_test;

// Returns the hashes in answer order. A failed query, or a payload that isn't Grains, is recorded
// as a test failure and yields an empty vector; gtest's ASSERT macros can't be used in a function
// that returns a value, so the early returns keep the bad result from being dereferenced.
std::vector<std::string> hashes_of(const CalResult<CalExecResult>& r) {
  std::vector<std::string> out;
  EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
  if (!r) return out;
  const auto* g = std::get_if<payload::Grains>(&r->payload.node);
  EXPECT_NE(g, nullptr) << to_json_text(r->payload);
  if (!g) return out;
  for (const auto& x : g->grains) out.push_back(x.hash);
  // Holds only for answers that report as many grains as they carry, which makes this check part
  // of every test that uses the helper.
  EXPECT_EQ(g->total_available, out.size());
  return out;
}

// Takes its argument by value, so the caller's vector keeps the answer order that the UNION and
// COALESCE checks rely on.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::ranges::sort(v);
  return v;
}

// Five facts and one event. g2 alone has both subject bob and object tea, so it separates the set
// operations; g4 repeats "likes tea" in another namespace; g5's object "tea room" must not equal
// "tea".
class RecallOnMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "m.db";
    facade_ = open_facade(path_, "shared");
    // Stops the set-up here if the memory didn't open, since the adds below dereference the
    // facade.
    ASSERT_TRUE(facade_);
    g1_ = add(fact("ann", "likes", "tea", 1));
    g2_ = add(fact("bob", "likes", "tea", 2));
    g3_ = add(fact("bob", "owns", "cup", 3));
    g4_ = add(fact("carol", "likes", "tea", 4, "other"));
    g5_ = add(fact("ann", "visits", "tea room", 5));
    auto ev = facade_->cal_add("event", Json{{"content", "tea with bob"}, {"created_at", kT0 + 6}});
    ASSERT_TRUE(ev) << ev.error().to_string();
  }

  // Gives "" on failure, so a later hash comparison fails too instead of reading an error as a
  // value.
  std::string add(const Json& fields) {
    auto h = facade_->cal_add("fact", fields);
    EXPECT_TRUE(h) << h.error().to_string();
    return h ? h->to_string() : "";
  }

  // Goes in by query text, so parsing is exercised together with execution.
  CalResult<CalExecResult> run(std::string_view query) const { return ex_.execute(query, *facade_); }

  // Declared before facade_: members are destroyed in reverse order, so the facade goes before the
  // directory that holds its file.
  store_test::TempDir dir_;
  std::string path_;
  std::unique_ptr<OrrinDbFacade> facade_;
  CalExecutor ex_;
  std::string g1_, g2_, g3_, g4_, g5_;
};

TEST_F(RecallOnMemory, SetOperationsAndCoalesce) {
  const auto a = hashes_of(run("RECALL facts WHERE object = \"tea\""));
  const auto b = hashes_of(run("RECALL facts WHERE subject = \"bob\""));
  ASSERT_EQ(sorted(a), sorted({g1_, g2_}));
  ASSERT_EQ(sorted(b), sorted({g2_, g3_}));

  // The braces take the operator's name. fmt::runtime is needed because the format string is not a
  // compile-time constant.
  const std::string ops = "RECALL facts WHERE object = \"tea\" {} RECALL facts WHERE subject = \"bob\"";
  auto u = run(fmt::format(fmt::runtime(ops), "UNION"));
  // A union is the left side in its own order, then what the right side adds. g2 is on both sides
  // and appears once, so {g1, g2} with {g2, g3} gives three grains, g3 last.
  std::vector<std::string> want_union = a;
  want_union.push_back(g3_);
  EXPECT_EQ(hashes_of(u), want_union);
  EXPECT_EQ(u->statement_type, "set_op");
  EXPECT_EQ(u->result_count, 3u);
  EXPECT_EQ(hashes_of(run(fmt::format(fmt::runtime(ops), "INTERSECT"))), std::vector<std::string>{g2_});
  EXPECT_EQ(hashes_of(run(fmt::format(fmt::runtime(ops), "EXCEPT"))), std::vector<std::string>{g1_});

  // COALESCE without branches keeps the first grain of its RECALL.
  CoalesceStmt c;
  // Bob has two facts, g2 and g3, so the single grain below shows a real cut. total_available is
  // then 1, not 2.
  c.grain_type = GrainTypePlural::Facts;
  c.where_clause = WhereClause{Condition::comparison("subject", Comparator::Eq, Value::string("bob")), std::nullopt};
  Warnings w;
  auto first = ex_.execute_coalesce(c, *facade_, CalQuery{}, w);
  ASSERT_TRUE(first) << first.error().to_string();
  const auto& g = std::get<payload::Grains>(first->node);
  ASSERT_EQ(g.grains.size(), 1u);
  EXPECT_EQ(g.grains[0].hash, b[0]);
  EXPECT_EQ(g.total_available, 1u);
  EXPECT_TRUE(w.empty());
}

TEST_F(RecallOnMemory, RequestsAndAnswers) {
  // Nothing to anchor the search on: the store's refusal, converted.
  auto star = run("RECALL *");
  ASSERT_FALSE(star);
  EXPECT_EQ(star.error().to_string(),
            "CAL-E092: Invalid query: VAL-E001: validation error: RECALL needs a subject filter, a free-text (LIKE) "
            "query, or a specific grain type with RECENT/LIMIT");

  // The subject holds on the text-search road too.
  for (const auto& h : hashes_of(run("RECALL facts ABOUT \"tea\" WHERE subject = \"ann\""))) EXPECT_NE(h, g2_);
  EXPECT_EQ(sorted(hashes_of(run("RECALL facts WHERE subject IN (\"bob\", \"carol\")"))), sorted({g2_, g3_}))
      << "IN lists are the executor's to apply; carol lives in another namespace";
  // A written namespace replaces the "shared" one the memory was opened with, which is why g4 is
  // found here and not by the object query in the test above.
  EXPECT_EQ(hashes_of(run("RECALL facts WHERE namespace = \"other\" AND relation = \"likes\"")),
            std::vector<std::string>{g4_});

  // Times given as ISO-8601 or epoch milliseconds bound created_at.
  EXPECT_EQ(hashes_of(run("RECALL facts WHERE subject = \"bob\" SINCE \"2023-11-14T22:13:20.003Z\"")),
            std::vector<std::string>{g3_});
  // The bound is written as decimal milliseconds and is inclusive: bob's grain at that very moment
  // stays and his later one goes.
  EXPECT_EQ(hashes_of(run(fmt::format("RECALL facts WHERE subject = \"bob\" UNTIL \"{}\"", kT0 + 2))),
            std::vector<std::string>{g2_});
  // An unreadable time doesn't fail the query. The bound is dropped, both of bob's facts come
  // back, and the warning tells the caller why.
  auto unread = run("RECALL facts WHERE subject = \"bob\" SINCE \"last week\"");
  EXPECT_EQ(sorted(hashes_of(unread)), sorted({g2_, g3_}));
  EXPECT_EQ(unread->warnings,
            Warnings{"time filter 'last week' not applied: give an ISO-8601 date or time"});

  // The pipeline and the fields as the store decoded them.
  auto piped = run("RECALL facts WHERE object = \"tea\" ORDER BY subject DESC | SELECT subject");
  ASSERT_TRUE(piped) << piped.error().to_string();
  // Descending order puts bob ahead of ann, and SELECT then strips the other fields, so the first
  // grain has subject alone.
  EXPECT_EQ(to_json_value(piped->payload)["grains"][0]["fields"], (Json{{"subject", "bob"}}));
  EXPECT_EQ(to_json_value(piped->payload)["grains"][0]["is_deterministic"], true);
  auto count = run("RECALL events RECENT 5 | COUNT");
  ASSERT_TRUE(count);
  EXPECT_EQ(count->payload, (CalResultPayload{payload::Count{1}}));

  // No forks on a memory written by ordinary adds.
  auto contradictions = run("RECALL facts WHERE subject = \"bob\" CONTRADICTIONS");
  EXPECT_TRUE(hashes_of(contradictions).empty());
  EXPECT_TRUE(contradictions->warnings.empty());
}

// The hashes a structural RECALL finds are those the sqlite3 command finds
// over the triples and grains tables of the closed file.
TEST_F(RecallOnMemory, MatchesTheSqlite3Command) {
  // Leaves a fact of bob's that has been replaced, so the comparison also covers how RECALL and
  // the SQL's t.cur = 1 treat a grain that is no longer current.
  auto superseded = run(fmt::format("SUPERSEDE sha256:{} SET object = \"coffee\" REASON \"changed\"", g2_));
  ASSERT_TRUE(superseded) << superseded.error().to_string();
  struct Case {
    std::string recall;
    std::string where;  // over t (triples) and the term texts ns, s, p, o
  };
  const std::vector<Case> cases = {
      {"RECALL facts WHERE subject = \"bob\"", "s.term = 'bob'"},
      {"RECALL facts WHERE subject = \"ann\" AND relation = \"likes\"", "s.term = 'ann' AND p.term = 'likes'"},
      {"RECALL facts WHERE relation = \"likes\"", "p.term = 'likes'"},
      {"RECALL facts WHERE object = \"tea\"", "o.term = 'tea'"},
      {"RECALL facts WHERE subject IN (\"ann\", \"bob\") AND relation = \"likes\"",
       "s.term IN ('ann', 'bob') AND p.term = 'likes'"},
  };
  std::vector<std::vector<std::string>> ours;
  for (const auto& c : cases) ours.push_back(sorted(hashes_of(run(c.recall))));
  // The recalls must be finished by now because run() dereferences the facade; the reset closes
  // the memory before another process reads its file.
  facade_.reset();
  if (!quarn_test::have_sqlite3()) GTEST_SKIP() << "no sqlite3 command";
  for (size_t i = 0; i < cases.size(); ++i) {
    // Lowercase hex matches the hash text, and ORDER BY 1 matches the sorting applied to our side.
    // The 'shared' condition mirrors the default namespace; without it carol's g4 would turn up
    // under "likes".
    const std::string sql = fmt::format(
        "SELECT lower(hex(g.hash)) FROM triples t JOIN grains g ON g.seq = t.seq "
        "JOIN terms ns ON ns.id = t.ns JOIN terms s ON s.id = t.s JOIN terms p ON p.id = t.p "
        "JOIN terms o ON o.id = t.o WHERE t.cur = 1 AND ns.term = 'shared' AND {} ORDER BY 1;",
        cases[i].where);
    const std::string rows = db_test::sqlite(path_, sql);
    std::vector<std::string> theirs;
    // Splits the output into lines. With no final newline, find gives npos and min clamps it to
    // the end; empty lines are skipped. "ab\ncd\n" gives "ab" from 0 to 2 and "cd" from 3 to 5,
    // then stops at 6.
    for (size_t at = 0; at < rows.size();) {
      const size_t end = std::min(rows.find('\n', at), rows.size());
      if (end > at) theirs.push_back(rows.substr(at, end - at));
      at = end + 1;
    }
    // Two empty lists would agree and prove nothing, so every case has to find something.
    EXPECT_FALSE(theirs.empty()) << cases[i].recall;
    EXPECT_EQ(ours[i], theirs) << cases[i].recall;
  }
}

}  // namespace
}  // namespace orrindb_cal
