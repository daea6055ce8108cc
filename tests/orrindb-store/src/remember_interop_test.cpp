// A scripted session of remember, adds-if-novel and a chain of supersessions,
// read back by the sqlite3 command from the closed file: the rows the
// methods wrote are exactly those of the table below, and the file passes
// the integrity check.
#include <fmt/format.h>

#include <map>

#include "orrindb-core/fact.h"
#include "tests/orrindb-store/src/store_test_util.h"

namespace {

using namespace store_test;
using orrindb_core::Fact;
using orrindb_core::Hash;
using orrindb_store::FactDraft;

constexpr int64_t kT = 1'800'000'000'000;

Fact fact(std::string p, std::string o, int64_t at) {
  Fact f("ada", std::move(p), std::move(o));
  f.common.namespace_ = "ns";
  f.common.created_at = at;
  return f;
}

TEST(RememberInterop, Sqlite3ReadsASessionOfRememberAddIfNovelAndSupersessions) {
  if (!quarn_test::have_sqlite3()) GTEST_SKIP() << "no sqlite3 command";
  TempDir dir;
  const std::string path = dir / "m.db";
  ManualClock clock;
  Named named;
  std::map<std::string, Hash> h;
  auto keep = [&](const std::string& n, const Hash& hash) {
    h[n] = hash;
    named.name(hash, n);
  };
  {
    auto s = open_store(path, {}, {.io = {}, .clock = clock.fn()});
    ASSERT_TRUE(s);
    clock.set(kT + 1);
    auto r = s->remember("ns", "ada likes tea and lives in rome", "python", [](std::string_view) {
      return std::vector<FactDraft>{{"ada", "likes", "tea", 0.9}, {"ada", "lives_in", "rome", 1.5}};
    });
    ASSERT_TRUE(r) << r.error().to_string();
    keep("O", r->observation);
    keep("F1", r->facts.at(0));
    keep("F2", r->facts.at(1));

    // Each step: the grain, the hash expected back (a name; new when added).
    auto if_novel = [&](const Fact& f, const std::string& name, bool added) {
      auto got = s->add_dyn_if_novel(f);
      ASSERT_TRUE(got) << name << ": " << got.error().to_string();
      EXPECT_EQ(got->second, added) << name;
      if (added) keep(name, got->first);
      else EXPECT_EQ(got->first, h.at(name));
    };
    if_novel(fact("likes", "tea", 200), "F1", false);  // what remember stated
    if_novel(fact("likes", "rum", 210), "N", true);
    clock.set(kT + 2);
    auto s1 = s->supersede(h["F2"], fact("lives_in", "paris", 220));
    ASSERT_TRUE(s1) << s1.error().to_string();
    keep("S1", *s1);
    clock.set(kT + 3);
    auto s2 = s->supersede(h["S1"], fact("lives_in", "oslo", 230));
    ASSERT_TRUE(s2) << s2.error().to_string();
    keep("S2", *s2);
    if_novel(fact("lives_in", "oslo", 240), "S2", false);
    if_novel(fact("lives_in", "rome", 250), "R", true);  // stated once, no longer current
    if_novel(fact("likes", "tea", 260), "T", true);      // rum is current now
  }

  EXPECT_EQ(named.lines(path, "PRAGMA integrity_check;"), std::vector<std::string>{"ok"});
  EXPECT_EQ(named.lines(path, "SELECT seq, hex(hash), gtype, svt, hex(superseded_by), hex(supersedes), "
                              "text IS NULL FROM grains ORDER BY seq;"),
            (std::vector<std::string>{
                "1|O|5||||1",
                "2|F1|0||||0",
                fmt::format("3|F2|0|{}|S1||0", kT + 2),
                "4|N|0||||0",
                fmt::format("5|S1|0|{}|S2|F2|0", kT + 3),
                "6|S2|0|||S1|0",
                "7|R|0||||0",
                "8|T|0||||0",
            }));
  // The facts remember stored name the observation in their blob; the
  // supersessions name their predecessor instead.
  EXPECT_EQ(named.lines(path, fmt::format("SELECT seq FROM grains WHERE instr(blob, CAST('{}' AS BLOB)) > 0 "
                                          "ORDER BY seq;",
                                          h["O"].to_string())),
            (std::vector<std::string>{"2", "3"}));
  EXPECT_EQ(named.lines(path, "SELECT seq, cur FROM triples ORDER BY seq;"),
            (std::vector<std::string>{"2|1", "3|0", "4|1", "5|0", "6|1", "7|1", "8|1"}));
  EXPECT_EQ(named.lines(path, "SELECT p.term, hex(e.hash), e.seq, o.term FROM entity_latest e "
                              "JOIN terms p ON p.id = e.p JOIN terms o ON o.id = e.o ORDER BY p.term;"),
            (std::vector<std::string>{"likes|T|8|tea", "lives_in|R|7|rome"}));
  EXPECT_EQ(named.lines(path, "SELECT p.term, hex(h.hash), h.seq FROM heads h JOIN terms p ON p.id = h.p "
                              "ORDER BY p.term;"),
            (std::vector<std::string>{"likes|T|8", "lives_in|R|7"}));
  EXPECT_EQ(named.lines(path, "SELECT op_seq, op, hex(hash) FROM oplog ORDER BY op_seq;"),
            (std::vector<std::string>{"1|1|O", "2|1|F1", "3|1|F2", "4|1|N", "5|1|S1", "6|2|S1", "7|1|S2", "8|2|S2",
                                      "9|1|R", "10|1|T"}));
  // The observation has no projected text, so no postings.
  EXPECT_EQ(named.lines(path, "SELECT group_concat(seq) FROM (SELECT seq FROM fts_doc ORDER BY seq);"),
            std::vector<std::string>{"2,3,4,5,6,7,8"});
}

}  // namespace
