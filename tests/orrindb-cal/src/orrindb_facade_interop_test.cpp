// Writes through the facade as the sqlite3 command sees them in the closed
// memory file: the grain rows of single and batch adds, and not one changed
// byte of any table after a refused batch.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tests/orrindb-cal/src/facade_test_util.h"

namespace orrindb_cal {
namespace {

using namespace facade_test;

// Every row of the tables a write touches, as sqlite3 prints them.
std::string snapshot(const std::string& path) {
  return db_test::sqlite(path,
                         "SELECT 'g', seq, hex(hash), ns, gtype, created_at, s, p, o FROM grains ORDER BY seq;"
                         "SELECT 't', * FROM terms ORDER BY 2;"
                         "SELECT 'l', op_seq, op, hex(hash) FROM oplog ORDER BY op_seq;"
                         "SELECT 'x', * FROM triples ORDER BY 2, 3, 4, 5;"
                         "SELECT 'e', ns, s, p, o, seq, hex(hash) FROM entity_latest ORDER BY 2, 3, 4;"
                         "SELECT 'h', ns, s, p, seq, hex(hash), created_at FROM heads ORDER BY 2, 3, 4, 5;"
                         "SELECT 'd', * FROM fts_doc ORDER BY 2;"
                         "SELECT 'v', * FROM fts_vocab ORDER BY 2;"
                         "SELECT 'p', * FROM fts_post ORDER BY 2, 3;");
}

TEST(FacadeInterop, Sqlite3SeesTheRowsWrittenThroughTheFacade) {
  if (!quarn_test::have_sqlite3()) GTEST_SKIP() << "no sqlite3 command";
  store_test::TempDir dir;
  const std::string path = dir / "m.db";
  std::vector<Hash> hashes;
  {
    auto f = open_facade(path);
    ASSERT_TRUE(f);
    auto one = f->cal_add("fact", fact("ada", "likes", "tea", 1));
    ASSERT_TRUE(one);
    hashes.push_back(*one);
    const std::vector<AddBatchItem> batch = {{"event", Json{{"content", "we met"}, {"created_at", kT0 + 2}}},
                                             {"fact", fact("bob", "owns", "a boat", 3, "team")}};
    auto more = f->cal_add_batch(batch);
    ASSERT_TRUE(more);
    hashes.insert(hashes.end(), more->begin(), more->end());
  }
  const std::string rows = db_test::sqlite(
      path,
      "SELECT lower(hex(g.hash)), g.gtype, g.created_at, n.term, coalesce(s.term, '-'), coalesce(o.term, '-') "
      "FROM grains g JOIN terms n ON n.id = g.ns LEFT JOIN terms s ON s.id = g.s LEFT JOIN terms o ON o.id = g.o "
      "ORDER BY g.seq;");
  EXPECT_EQ(rows, fmt::format("{}|0|{}|shared|ada|tea\n{}|1|{}|shared|-|-\n{}|0|{}|team|bob|a boat", hashes[0].to_string(),
                              kT0 + 1, hashes[1].to_string(), kT0 + 2, hashes[2].to_string(), kT0 + 3));
  EXPECT_EQ(db_test::sqlite(path, "SELECT op, lower(hex(hash)) FROM oplog ORDER BY op_seq;"),
            fmt::format("1|{}\n1|{}\n1|{}", hashes[0].to_string(), hashes[1].to_string(), hashes[2].to_string()));
  EXPECT_EQ(db_test::sqlite(path, "PRAGMA integrity_check;"), "ok");

  // A batch refused at its third item: the file is unchanged, also in the
  // terms and the text index, which a half-written batch would have grown.
  const std::string before = snapshot(path);
  ASSERT_FALSE(before.empty());
  {
    auto f = open_facade(path);
    ASSERT_TRUE(f);
    const std::vector<AddBatchItem> refused = {{"fact", fact("cy", "knows", "new words here", 4)},
                                               {"event", Json{{"content", "another fresh sentence"}}},
                                               {"fcat", fact("dee", "is", "late", 5)}};
    EXPECT_FALSE(f->cal_add_batch(refused));
  }
  EXPECT_EQ(snapshot(path), before);
  EXPECT_EQ(db_test::sqlite(path, "PRAGMA integrity_check;"), "ok");
}

}  // namespace
}  // namespace orrindb_cal
