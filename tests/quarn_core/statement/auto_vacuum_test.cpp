// Under auto-vacuum every page move during balancing, overflow chains and
// deletes must keep the pointer map right: sqlite3's integrity check reads
// it, and a stale entry corrupts the file at the next truncation.
#include <gtest/gtest.h>

#include "../vdbe/schema_program_harness.h"
#include "quarn_core/statement/prepare.h"
#include "sql_rows.h"

namespace quarn_test {
namespace {

std::shared_ptr<Connection> open_autovacuum(const std::string& path, std::shared_ptr<Database>& db) {
  DatabaseOptions opts;
  opts.enable_autovacuum = 1;
  auto d = db_test::open_path(path, OpenFlags::Create(), opts);
  EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().to_string());
  if (!d) return nullptr;
  db = *d;
  return *db->connect();
}

// Inserts rows of every size (overflow chains included) into a table with
// two indexes so that leaves and interior pages split, then deletes and
// updates enough for pages to merge and free pages to be given back.
constexpr const char* kWorkload[] = {
    "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT, c BLOB);"
    "CREATE INDEX tb ON t(b); CREATE INDEX tc ON t(length(c), b);"
    "CREATE TABLE s(id INTEGER PRIMARY KEY AUTOINCREMENT, v);",
    "INSERT INTO t SELECT i, printf('%.*c', 10 + i % 300, 'k') || i, randomblob((i * 37) % 6000) FROM n;",
    "DELETE FROM t WHERE a % 3 = 0;",
    "UPDATE t SET c = randomblob(9000) WHERE a % 7 = 1;",
    "UPDATE t SET b = b || printf('%.500c', 'z') WHERE a % 5 = 2;",
    "DELETE FROM t WHERE a > 1500;",
    "CREATE TABLE u(x); INSERT INTO u SELECT randomblob(3000) FROM t; CREATE INDEX ux ON u(x); DROP INDEX tc;",
    "INSERT INTO s(v) SELECT i FROM n WHERE i < 500;",
    "DELETE FROM t WHERE a % 2 = 0; DROP TABLE u; DROP TABLE n; DROP TABLE s;",
};

TEST(AutoVacuum, SqliteFindsThePointerMapRightAfterEveryStep) {
  if (!have_sqlite3()) GTEST_SKIP();
  db_test::TempDir dir;
  std::string path = dir / "av.db";
  db_test::sqlite(path,
                  "PRAGMA auto_vacuum=FULL; PRAGMA journal_mode=WAL; CREATE TABLE n(i INTEGER PRIMARY KEY);"
                  "INSERT INTO n WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 3000)"
                  " SELECT i FROM c;");
  for (const char* step : kWorkload) {
    {
      std::shared_ptr<Database> db;
      auto conn = open_autovacuum(path, db);
      ASSERT_TRUE(conn);
      ASSERT_EQ(run(conn, step), "") << step;
      (void)conn->close();
    }
    EXPECT_EQ(db_test::sqlite(path, "PRAGMA integrity_check;"), "ok") << "after " << step;
  }
  // sqlite3 moves pages by the map when it shrinks the file: a wrong entry
  // would now lose rows.
  EXPECT_EQ(db_test::sqlite(path, "DELETE FROM t WHERE a < 700; CREATE TABLE w(x); PRAGMA integrity_check;"
                                  "SELECT count(*), sum(length(c)) > 0 FROM t; PRAGMA freelist_count;"),
            "ok\n267|1\n0");
}

}  // namespace
}  // namespace quarn_test
