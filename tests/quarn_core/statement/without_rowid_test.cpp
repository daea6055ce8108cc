// Tables without rowid, made by the sqlite3 command: read here with the
// same rows for scans, key seeks and joins; rows inserted here land in key
// order where sqlite3 finds them, with the same key conflicts.
#include <gtest/gtest.h>

#include "../vdbe/schema_program_harness.h"
#include "sqlite_script_check.h"
#include "sql_rows.h"

namespace quarn_test {
namespace {

// The kv rows go in as b, a, c, d, so only a scan in key order returns a first. The key of pair is
// (b DESC, a), unlike its column order: a scan gives (1, y), (1, x), (2, x), (3, a). In r, 'zz'
// matches no kv row, which gives the LEFT JOIN a NULL row.
const char* kSetup =
    "CREATE TABLE kv(k TEXT PRIMARY KEY, v, w INT) WITHOUT ROWID;"
    "CREATE TABLE pair(a INT, b TEXT, c, PRIMARY KEY(b DESC, a)) WITHOUT ROWID;"
    "CREATE TABLE r(id INTEGER PRIMARY KEY, k TEXT);"
    "INSERT INTO kv VALUES('b', 2, 20), ('a', 1, 10), ('c', NULL, 30), ('d', 'x', 40);"
    "INSERT INTO pair VALUES(1, 'x', 'p'), (2, 'x', 'q'), (1, 'y', 'r'), (3, 'a', NULL);"
    "INSERT INTO r VALUES(1, 'a'), (2, 'c'), (3, 'zz');";

TEST(WithoutRowid, ReadsMatchSqlite) {
  if (!have_sqlite3()) GTEST_SKIP();
  SchemaDb db(kSetup, false);
  const std::vector<std::string> queries = {
      "SELECT * FROM kv",
      "SELECT v, k FROM kv WHERE k = 'c'",
      "SELECT k FROM kv WHERE k > 'a' AND k < 'd'",
      "SELECT w FROM kv WHERE w > 15 ORDER BY w DESC",
      "SELECT count(*), sum(w) FROM kv",
      "SELECT * FROM pair",
      "SELECT c FROM pair WHERE b = 'x' AND a = 2",
      "SELECT a, c FROM pair WHERE b = 'x'",
      "SELECT r.id, kv.w FROM r JOIN kv ON kv.k = r.k",
      "SELECT r.id, kv.w FROM r LEFT JOIN kv USING(k) ORDER BY r.id",
      "SELECT k FROM kv WHERE k IN ('a', 'd', 'q')",
      "SELECT b, max(a) FROM pair GROUP BY b ORDER BY b",
      "SELECT a FROM pair WHERE b > 'a' ORDER BY b DESC, a",
  };
  std::vector<std::string> expected;
  // sqlite3 answers each query before open() gives the engine its connection; expected[i] belongs
  // to queries[i]. Results are compared as whole strings, so row order counts even where a query
  // has no ORDER BY.
  for (const auto& q : queries) expected.push_back(db.sqlite(q));
  db.open();
  for (size_t i = 0; i < queries.size(); ++i) {
    SCOPED_TRACE(queries[i]);
    EXPECT_EQ(rows_of(db.conn, queries[i]), expected[i]);
  }
  // The error text comes back in the string from rows_of, so the refusal is checked by searching
  // for it.
  EXPECT_NE(rows_of(db.conn, "SELECT rowid FROM kv").find("no such column: rowid"), std::string::npos);
}

TEST(WithoutRowid, InsertsMatchSqlite) {
  if (!have_sqlite3()) GTEST_SKIP();
  // Each statement works on the rows left by those before it. The second 'a' and the NULL key must
  // fail, as a WITHOUT ROWID key is unique and NOT NULL. The text '2' becomes 2 in the INT column
  // and so meets the existing (2, 'x'). Both INSERT ... SELECT statements read the table they
  // write: with w < 30, a and b yield 'aa' with w 11 and 'bb' with w 21.
  check_against_sqlite(
      {"without rowid inserts", kSetup, {},
       {"INSERT INTO kv VALUES('e', 5, 50)",
        "INSERT INTO kv VALUES('a', 9, 90)",
        "INSERT INTO kv VALUES(NULL, 9, 90)",
        "INSERT INTO kv(w, k) VALUES(70, 'g')",
        "INSERT INTO kv SELECT k || k, v, w + 1 FROM kv WHERE w < 30",
        "INSERT INTO pair VALUES(2, 'x', 'dup')",
        "INSERT INTO pair VALUES('2', 'x', 'dup as text')",
        "INSERT INTO pair VALUES(2, 'y', 's'), (5, 'b', 't')",
        "INSERT INTO pair SELECT a + 10, b, c FROM pair"},
       ".mode quote\nSELECT * FROM kv; SELECT * FROM pair;"});
}

// Conflict resolution other than ABORT and the writes that would need the
// row's rowid are refused with their own texts.
TEST(WithoutRowid, RefusedWrites) {
  SchemaDb db(kSetup);
  const std::pair<const char*, const char*> cases[] = {
      {"INSERT OR REPLACE INTO kv VALUES('a', 0, 0)", "UPSERT and REPLACE on WITHOUT ROWID tables are not supported"},
      {"INSERT OR IGNORE INTO kv VALUES('a', 0, 0)", "UPSERT and REPLACE on WITHOUT ROWID tables are not supported"},
      {"INSERT INTO kv VALUES('a', 0, 0) ON CONFLICT DO NOTHING",
       "UPSERT and REPLACE on WITHOUT ROWID tables are not supported"},
      {"DELETE FROM kv", "DELETE from WITHOUT ROWID tables is not supported"},
      {"UPDATE kv SET v = 1", "UPDATE of WITHOUT ROWID tables is not supported"},
  };
  for (const auto& [sql, text] : cases) {
    SCOPED_TRACE(sql);
    // The run after << happens only when the check fails, and it executes the statement a second
    // time.
    EXPECT_NE(run(db.conn, sql).find(text), std::string::npos) << run(db.conn, sql);
  }
  // The row still has its v from kSetup; a REPLACE alone would have left 0, a DELETE no row.
  EXPECT_EQ(rows_of(db.conn, "SELECT v FROM kv WHERE k = 'a'"), "1");
}

}  // namespace
}  // namespace quarn_test
