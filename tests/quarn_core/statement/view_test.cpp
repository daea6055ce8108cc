// CREATE VIEW and DROP VIEW compiled from SQL and run here: sqlite3 reads
// the views made here (and finds the file sound), and the views sqlite3
// makes are read and dropped here.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "../vdbe/schema_program_harness.h"
#include "quarn_core/statement/prepare.h"
#include "quarn_core/view.h"
#include "sql_rows.h"

namespace quarn_test {
namespace {

// Each test fills a database with these tables, runs view statements through run, which yields an
// empty string on success and the error text otherwise, and reads rows back through rows_of. Tests
// that hand the file to sqlite3 for checking close their own database first, so rows wanted from
// this engine are collected before that. Later expectations rest on this data: t has three rows,
// ids 10 and 30 of u join to rows 1 and 3 of t, and index ia is there for a view name to collide
// with.
const char* kTables =
    "CREATE TABLE t(a INTEGER, b TEXT, id);"
    "INSERT INTO t VALUES (1, 'x', 10), (2, 'y', 20), (3, 'z', 30);"
    "CREATE TABLE u(id, c);"
    "INSERT INTO u VALUES (10, 'p'), (30, 'q');"
    "CREATE INDEX ia ON t(a);";

// Views made here: stored texts sqlite3 parses, rows it reads the same, and
// the schema cookie raised once per statement.
TEST(View, ViewsMadeHereReadInSqlite) {
  if (!have_sqlite3()) GTEST_SKIP();
  SchemaDb f(kTables);
  ASSERT_TRUE(f.conn);
  // An empty stored means the name is not a view, so only the rows are compared and the schema
  // lookup is skipped.
  struct Case {
    std::string sql, name, stored, query;
  };
  // Order matters: vv reads v2, and the last two statements need their names already taken. The
  // stored text is rebuilt rather than copied: main. is dropped, a space comes before the column
  // list, and count(*) becomes count (*). For vv, v2 gives 10, 20, 30; p > 10 keeps 20 and 30, and
  // the UNION adds 5.
  const std::vector<Case> cases = {
      {"CREATE VIEW MyView AS SELECT a, b FROM t WHERE a > 1", "myview",
       "CREATE VIEW MyView AS SELECT a, b FROM t WHERE a > 1", "SELECT * FROM myview ORDER BY a"},
      {"CREATE VIEW v2(p, \"q r\") AS SELECT a * 10, b FROM t", "v2",
       "CREATE VIEW v2 (p, \"q r\") AS SELECT a * 10, b FROM t", "SELECT p, \"q r\" FROM v2 ORDER BY p"},
      {"CREATE VIEW main.j AS SELECT t.a, u.c FROM t JOIN u ON t.id = u.id", "j",
       "CREATE VIEW j AS SELECT t.a, u.c FROM t JOIN u ON t.id = u.id", "SELECT * FROM j ORDER BY a"},
      {"CREATE VIEW \"o'v\" AS SELECT count(*) AS n FROM t", "o'v",
       "CREATE VIEW \"o'v\" AS SELECT count (*) AS n FROM t", "SELECT n FROM \"o'v\""},
      {"CREATE VIEW vv AS SELECT p FROM v2 WHERE p > 10 UNION SELECT 5", "vv",
       "CREATE VIEW vv AS SELECT p FROM v2 WHERE p > 10 UNION SELECT 5", "SELECT p FROM vv ORDER BY p"},
      {"CREATE VIEW IF NOT EXISTS myVIEW AS SELECT 1", "myview",
       "CREATE VIEW MyView AS SELECT a, b FROM t WHERE a > 1", "SELECT count(*) FROM myview"},
      {"CREATE VIEW IF NOT EXISTS t AS SELECT 1", "t", "", "SELECT count(*) FROM t"},
  };
  const uint32_t before = f.conn->schema()->schema_version;
  std::vector<std::string> ours;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(run(f.conn, c.sql), "");
    // Kept in the order of cases, because the loop after the close pairs ours[i] with cases[i].
    ours.push_back(rows_of(f.conn, c.query));
  }
  // Seven statements ran but only five created a view; the two IF NOT EXISTS forms found their
  // name taken and must leave the cookie alone.
  EXPECT_EQ(f.conn->schema()->schema_version, before + 5);
  f.close();
  EXPECT_EQ(f.sqlite("PRAGMA integrity_check;"), "ok");
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.sql);
    if (!c.stored.empty()) {
      // The name column holds the lower-case name while the sql column keeps the case as written:
      // myview beside CREATE VIEW MyView. The quote in o'v is doubled because the name goes into
      // an SQL string literal. Root page 0 is right for a view, which has no b-tree of its own.
      EXPECT_EQ(f.sqlite(fmt::format("SELECT type, name, tbl_name, rootpage, sql FROM sqlite_schema WHERE name = '{}';",
                                     c.name == "o'v" ? "o''v" : c.name)),
                fmt::format("view|{}|{}|0|{}", c.name, c.name, c.stored));
    }
    // sqlite3 reads the same rows through the stored text.
    std::string theirs = f.sqlite(c.query + ";");
    while (!theirs.empty() && theirs.back() == '\n') theirs.pop_back();
    EXPECT_EQ(ours[i], theirs);
  }
}

// Every refusal with its text; nothing of a refused statement is stored.
TEST(View, RefusalsAndTheirTexts) {
  // The file is opened by hand below instead of by the fixture, because ATTACH needs enable_attach
  // in the options.
  SchemaDb f(kTables + std::string("CREATE VIEW v AS SELECT a FROM t;"), false);
  DatabaseOptions opts;
  opts.enable_attach = 1;
  auto db = db_test::open_path(f.path, OpenFlags::Create(), opts);
  ASSERT_TRUE(db) << db.error().to_string();
  f.db = *db;
  f.conn = *f.db->connect();
  ASSERT_EQ(run(f.conn, "ATTACH ':memory:' AS aux"), "");
  // Names clash regardless of case, and IF NOT EXISTS does not excuse a clash with an index. The
  // aggregate and attached-table checks must reach into nested subqueries; aux.x and aux.y were
  // never created, yet the attached-database error is the one reported. A view in aux may not read
  // main either.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"CREATE VIEW v AS SELECT 1", "Parse error: View v already exists"},
      {"CREATE VIEW V AS SELECT 1", "Parse error: View v already exists"},
      {"CREATE VIEW t AS SELECT 1", "Parse error: table t already exists"},
      {"CREATE VIEW ia AS SELECT 1", "Parse error: index ia already exists"},
      {"CREATE VIEW IF NOT EXISTS ia AS SELECT 1", "Parse error: index ia already exists"},
      {"CREATE VIEW SQLITE_X AS SELECT 1", "Parse error: Object name reserved for internal use: sqlite_x"},
      {"CREATE VIEW __quarn_internal_v AS SELECT 1",
       "Parse error: Object name reserved for internal use: __quarn_internal_v"},
      {"CREATE VIEW w AS SELECT group_concat(b ORDER BY a) FROM t",
       "Parse error: ORDER BY clause is not supported yet in aggregate functions"},
      {"CREATE VIEW w AS SELECT * FROM t WHERE a IN (SELECT max(x ORDER BY x) FROM t)",
       "Parse error: ORDER BY clause is not supported yet in aggregate functions"},
      {"CREATE VIEW w AS SELECT * FROM aux.t", "Parse error: view cannot reference table in attached database: aux.t"},
      {"CREATE VIEW w AS SELECT * FROM t WHERE EXISTS (SELECT 1 FROM aux.x)",
       "Parse error: view cannot reference table in attached database: aux.x"},
      {"CREATE VIEW w AS SELECT (SELECT 1 FROM (SELECT * FROM aux.y))",
       "Parse error: view cannot reference table in attached database: aux.y"},
      {"CREATE VIEW aux.w AS SELECT * FROM main.t",
       "Parse error: view cannot reference table in attached database: main.t"},
      {"CREATE VIEW nosuchdb.w AS SELECT 1", "Invalid argument supplied: no such database: nosuchdb"},
      {"CREATE TEMP VIEW main.w AS SELECT 1", "Parse error: temporary table name must be unqualified"},
      {"DROP VIEW nosuch", "Parse error: no such view: nosuch"},
      {"DROP VIEW t", "Parse error: no such view: t"},
  };
  const uint32_t version = f.conn->schema()->schema_version;
  for (const auto& [sql, error] : cases) EXPECT_EQ(run(f.conn, sql), error) << sql;
  // An unchanged cookie shows that no refused statement got as far as a schema write in main.
  EXPECT_EQ(f.conn->schema()->schema_version, version);
  // Accepted: names qualified as the view is, in any case; "main" from an
  // unqualified view; the ORDER BY of a window.
  EXPECT_EQ(run(f.conn, "CREATE TABLE aux.t(x); CREATE VIEW aux.w AS SELECT * FROM AUX.t"), "");
  // The name w was refused several times above, so success here also shows that those attempts
  // left it free.
  EXPECT_EQ(run(f.conn, "CREATE VIEW w AS SELECT sum(a) OVER (ORDER BY b) FROM main.t"), "");
  EXPECT_EQ(run(f.conn, "DROP VIEW IF EXISTS nosuch"), "");
  EXPECT_EQ(rows_of(f.conn, "SELECT name FROM sqlite_schema WHERE type = 'view' ORDER BY name"), "v\nw");
  // Both databases now hold a view named w, each listed only in its own schema table.
  EXPECT_EQ(rows_of(f.conn, "SELECT name FROM aux.sqlite_schema WHERE type = 'view'"), "w");
}

// TEMP views go to the temporary database and hide a main view of the same
// name; unqualified DROP VIEW finds the TEMP one first.
TEST(View, TempViewsLiveInTheTemporaryDatabase) {
  if (!have_sqlite3()) GTEST_SKIP();
  SchemaDb f(kTables);
  ASSERT_TRUE(f.conn);
  EXPECT_EQ(run(f.conn, "CREATE VIEW v AS SELECT 1 AS x; CREATE TEMP VIEW v AS SELECT 2 AS x;"
                        "CREATE TEMPORARY VIEW temp.w AS SELECT a FROM main.t WHERE a < 3"),
            "");
  EXPECT_EQ(rows_of(f.conn, "SELECT x FROM v"), "2");
  EXPECT_EQ(rows_of(f.conn, "SELECT x FROM main.v"), "1");
  // The stored text loses TEMP and the temp. prefix of the view's own name, but keeps main. on the
  // table it reads.
  EXPECT_EQ(rows_of(f.conn, "SELECT type, name, sql FROM temp.sqlite_schema ORDER BY name"),
            "view|v|CREATE VIEW v AS SELECT 2 AS x\nview|w|CREATE VIEW w AS SELECT a FROM main.t WHERE a < 3");
  EXPECT_EQ(rows_of(f.conn, "SELECT count(*) FROM w"), "2");
  // Removes only the TEMP view, so the next read of v falls through to the main one and gives 1
  // instead of 2.
  EXPECT_EQ(run(f.conn, "DROP VIEW v"), "");
  EXPECT_EQ(rows_of(f.conn, "SELECT x FROM v"), "1");
  // The second DROP now reaches the main v, which leaves nothing for the third to find.
  EXPECT_EQ(run(f.conn, "DROP VIEW temp.w; DROP VIEW v"), "");
  EXPECT_EQ(run(f.conn, "DROP VIEW v"), "Parse error: no such view: v");
  // Left undropped on purpose: the count of 0 below then proves that a live TEMP view stays out of
  // the main file.
  EXPECT_EQ(run(f.conn, "CREATE TEMP VIEW tv AS SELECT 1"), "");
  f.close();
  // The main file never held the TEMP views.
  EXPECT_EQ(f.sqlite("SELECT count(*) FROM sqlite_schema WHERE type = 'view'; PRAGMA integrity_check;"), "0\nok");
}

// Views sqlite3 made, names in any case and SQL this engine cannot read
// included, are dropped here; the file stays sound and they stay gone.
TEST(View, ViewsMadeBySqliteAreDroppedHere) {
  if (!have_sqlite3()) GTEST_SKIP();
  // The Broken row is put straight into the schema table, since its text does not parse and no
  // CREATE VIEW could store it.
  SchemaDb f(kTables +
             std::string("CREATE VIEW MixedCase AS SELECT a FROM t;"
                         "CREATE VIEW plain AS SELECT b FROM t;"
                         "PRAGMA writable_schema = ON;"
                         "INSERT INTO sqlite_schema VALUES ('view', 'Broken', 'Broken', 0, 'CREATE VIEW Broken AS SELEC 1');"
                         "PRAGMA writable_schema = OFF;"));
  ASSERT_TRUE(f.conn);
  EXPECT_EQ(rows_of(f.conn, "SELECT count(*) FROM mixedcase"), "3");
  // A view whose text cannot be parsed still occupies its name, in any case.
  EXPECT_EQ(run(f.conn, "CREATE VIEW broken AS SELECT 1"), "Parse error: View broken already exists");
  EXPECT_EQ(run(f.conn, "DROP VIEW mixedcase; DROP VIEW BROKEN; DROP VIEW IF EXISTS Plain"), "");
  EXPECT_EQ(run(f.conn, "DROP VIEW plain"), "Parse error: no such view: plain");
  f.close();
  EXPECT_EQ(f.sqlite("SELECT count(*) FROM sqlite_schema WHERE type = 'view'; PRAGMA integrity_check;"), "0\nok");
  // Reopening reads the schema from the file again, so a dropped view that was gone only from
  // memory would show up here.
  f.open();
  EXPECT_EQ(rows_of(f.conn, "SELECT count(*) FROM t"), "3");
  EXPECT_EQ(rows_of(f.conn, "SELECT * FROM mixedcase"), "error: Parse error: no such table: mixedcase");
}

// The no-op forms only read: they run on a query-only connection and on a
// read-only file.
TEST(View, NoOpFormsRunWhereWritesCannot) {
  if (!have_sqlite3()) GTEST_SKIP();
  SchemaDb f(kTables + std::string("CREATE VIEW v AS SELECT 1;"), false);
  // The second form names a table, which satisfies IF NOT EXISTS just as an existing view does.
  const std::vector<std::string> noops = {"CREATE VIEW IF NOT EXISTS v AS SELECT 2",
                                          "CREATE VIEW IF NOT EXISTS t AS SELECT 2", "DROP VIEW IF EXISTS nosuch"};
  {
    auto db = db_test::open_path(f.path, OpenFlags::ReadOnly());
    ASSERT_TRUE(db) << db.error().to_string();
    auto conn = (*db)->connect();
    ASSERT_TRUE(conn);
    for (const auto& sql : noops) EXPECT_EQ(run(*conn, sql), "") << sql;
    // The control for the loop above: a real write does fail on this connection, so the no-ops did
    // not pass merely because writing was possible.
    EXPECT_NE(run(*conn, "CREATE VIEW w AS SELECT 1"), "");
    (void)(*conn)->close();
  }
  // The read-only connection and database ended with the block, so this opens the file afresh.
  f.open();
  f.conn->query_only.store(true);
  for (const auto& sql : noops) EXPECT_EQ(run(f.conn, sql), "") << sql;
  for (const std::string sql : {"CREATE VIEW w AS SELECT 1", "DROP VIEW v"}) {
    // DROP VIEW v is refused because v exists and would have to be removed, whereas dropping
    // nosuch has nothing to write.
    EXPECT_EQ(run(f.conn, sql), "Parse error: Cannot execute write statement in query_only mode") << sql;
  }
}

// Inside a transaction: a rolled-back CREATE or DROP leaves nothing behind
// (main and temp alike), and another connection sees a committed view.
TEST(View, TransactionsAndOtherConnections) {
  SchemaDb f(kTables + std::string("CREATE VIEW keep AS SELECT a FROM t;"));
  ASSERT_TRUE(f.conn);
  // One transaction covers a create in main, a create in temp and a drop, so a single ROLLBACK has
  // to undo all three.
  EXPECT_EQ(run(f.conn, "BEGIN; CREATE VIEW v AS SELECT b FROM t; CREATE TEMP VIEW tv AS SELECT 1; DROP VIEW keep"), "");
  EXPECT_EQ(rows_of(f.conn, "SELECT count(*) FROM v"), "3");
  EXPECT_EQ(run(f.conn, "ROLLBACK"), "");
  EXPECT_EQ(rows_of(f.conn, "SELECT * FROM v"), "error: Parse error: no such table: v");
  EXPECT_EQ(rows_of(f.conn, "SELECT * FROM tv"), "error: Parse error: no such table: tv");
  EXPECT_EQ(rows_of(f.conn, "SELECT count(*) FROM keep"), "3");
  auto other = f.db->connect();
  ASSERT_TRUE(other);
  // This read makes the second connection use the schema while keep exists and v does not, so the
  // checks below require it to notice the change without reconnecting.
  EXPECT_EQ(rows_of(*other, "SELECT count(*) FROM keep"), "3");
  EXPECT_EQ(run(f.conn, "CREATE VIEW v AS SELECT b FROM t WHERE a = 2; DROP VIEW keep"), "");
  EXPECT_EQ(rows_of(*other, "SELECT b FROM v"), "y");
  EXPECT_EQ(rows_of(*other, "SELECT * FROM keep"), "error: Parse error: no such table: keep");
  (void)(*other)->close();
}

}  // namespace
}  // namespace quarn_test
