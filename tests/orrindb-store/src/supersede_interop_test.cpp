// A scripted life of adds, a chain of supersessions, a fork collapsed by a
// supersession and forgets, read back by the sqlite3 command from the closed
// file: the links, the supersession times, the current flags, heads, current
// values and the log's operations equal the table below, no row of a
// forgotten grain remains, and the file passes the integrity check.
#include <fmt/format.h>

#include <map>

#include "orrindb-core/event.h"
#include "orrindb-core/fact.h"
#include "tests/orrindb-store/src/store_test_util.h"

namespace {

using namespace store_test;
using orrindb_core::Fact;
using orrindb_core::Hash;

constexpr int64_t kT = 1'800'000'000'000;

Fact fact(std::string s, std::string p, std::string o, int64_t at) {
  Fact f(std::move(s), std::move(p), std::move(o));
  f.common.created_at = at;
  return f;
}

TEST(StoreSupersedeInterop, Sqlite3ReadsTheLifeOfSupersessionsForksAndForgets) {
  if (!quarn_test::have_sqlite3()) GTEST_SKIP() << "no sqlite3 command";
  TempDir dir;
  const std::string path = dir / "m.db";
  ManualClock clock;
  Named named;
  std::map<std::string, Hash> h;
  auto open = [&] { return open_store(path, {}, {.io = {}, .clock = clock.fn()}); };
  auto keep = [&](const std::string& n, const orrindb_store::Result<Hash>& r) {
    ASSERT_TRUE(r) << n << ": " << r.error().to_string();
    h[n] = *r;
    named.name(*r, n);
  };
  {
    auto s = open();
    ASSERT_TRUE(s);
    clock.set(kT + 1);
    keep("A", s->add(fact("ada", "likes", "tea", 100)));
    keep("B", s->add(fact("bob", "knows", "cyd", 110)));  // an entity relation: osp rows
    clock.set(kT + 2);
    keep("A2", s->supersede(h["A"], fact("ada", "likes", "coffee", 120)));
    clock.set(kT + 3);
    keep("A3", s->supersede(h["A2"], fact("ada", "likes", "water", 130)));
    orrindb_core::Event e("a note without a triple");
    e.common.created_at = 140;
    keep("E", s->add(e));
    keep("F", s->add(fact("ada", "likes", "juice", 90)));  // older, yet the only head
  }
  // A3 becomes a head again beside F: a fork.
  db_test::sqlite(path, fmt::format("INSERT INTO heads SELECT ns, s, p, seq, hash, created_at FROM grains "
                                    "WHERE hash = x'{}';",
                                    h["A3"].to_string()));
  {
    auto s = open();
    ASSERT_TRUE(s);
    clock.set(kT + 4);
    keep("F2", s->supersede(h["F"], fact("ada", "likes", "milk", 150)));  // collapses the fork
    ASSERT_TRUE(s->forget(h["A3"]));                                       // live, no longer a head
    ASSERT_TRUE(s->forget(h["A2"]));                                       // in the middle of the chain
    clock.set(kT + 5);
    keep("G", s->supersede(h["B"], fact("bob", "knows", "dan", 160)));
    ASSERT_TRUE(s->forget(h["G"]));  // the current value, its predecessor stays superseded
  }

  EXPECT_EQ(named.lines(path, "PRAGMA integrity_check;"), std::vector<std::string>{"ok"});
  EXPECT_EQ(named.lines(path, "SELECT seq, hex(hash), svt, hex(superseded_by), hex(supersedes) FROM grains "
                              "ORDER BY seq;"),
            (std::vector<std::string>{
                fmt::format("1|A|{}|A2|", kT + 2),
                fmt::format("2|B|{}|G|", kT + 5),
                "5|E|||",
                fmt::format("6|F|{}|F2|", kT + 4),
                "7|F2|||F",
            }));
  EXPECT_EQ(named.lines(path, "SELECT seq, cur FROM triples ORDER BY seq;"),
            (std::vector<std::string>{"1|0", "2|0", "6|0", "7|1"}));
  EXPECT_EQ(named.lines(path, "SELECT seq, cur FROM osp ORDER BY seq;"), std::vector<std::string>{"2|0"});
  EXPECT_EQ(named.lines(path, "SELECT t.term, hex(h.hash), h.seq FROM heads h JOIN terms t ON t.id = h.s;"),
            std::vector<std::string>{"ada|F2|7"});
  EXPECT_EQ(named.lines(path, "SELECT s.term, hex(e.hash), e.seq, o.term FROM entity_latest e "
                              "JOIN terms s ON s.id = e.s JOIN terms o ON o.id = e.o;"),
            std::vector<std::string>{"ada|F2|7|milk"});
  EXPECT_EQ(named.lines(path, "SELECT op_seq, op, hex(hash) FROM oplog ORDER BY op_seq;"),
            (std::vector<std::string>{"1|1|A", "2|1|B", "3|1|A2", "4|2|A2", "5|1|A3", "6|2|A3", "7|1|E", "8|1|F",
                                      "9|1|F2", "10|2|F2", "11|3|A3", "12|3|A2", "13|1|G", "14|2|G", "15|3|G"}));
  EXPECT_EQ(named.lines(path, "SELECT count(*) FROM oplog a JOIN oplog b ON b.op_seq = a.op_seq + 1 "
                              "WHERE b.hlc <= a.hlc;"),
            std::vector<std::string>{"0"});
  // Nothing of the forgotten grains (seqs 3, 4 and 8) remains.
  for (const char* t : {"grains", "triples", "osp", "embeddings", "thread_idx", "fts_post", "fts_doc", "heads",
                        "entity_latest"})
    EXPECT_EQ(named.lines(path, fmt::format("SELECT count(*) FROM {} WHERE seq IN (3, 4, 8);", t)),
              std::vector<std::string>{"0"})
        << t;
  EXPECT_EQ(named.lines(path, "SELECT count(*) FROM fts_doc;"), std::vector<std::string>{"5"});
}

}  // namespace
