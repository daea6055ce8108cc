// Materialized views kept current by the writes of their tables: every
// INSERT, UPDATE and DELETE records its row changes for the views reading
// the table, the commit merges them, a rollback (of the transaction, of a
// failed statement, or to a savepoint) takes them back. After every step a
// view holds exactly its query's rows, compared as multisets; other
// connections see only what was committed; the file stays sound for sqlite3.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <random>

#include "../vdbe/schema_program_harness.h"
#include "quarn_core/connection.h"
#include "quarn_core/incremental/view_tx_state.h"
#include "quarn_core/schema.h"
#include "sql_rows.h"

namespace quarn_test {
namespace {

struct ViewsDb : SchemaDb {
  std::shared_ptr<Connection> other;
  explicit ViewsDb(const std::string& setup) : SchemaDb(setup, false) { open_views(); }
  void open_views() {
    DatabaseOptions opts;
    opts.enable_views = 1;
    auto d = db_test::open_path(path, OpenFlags::Create(), opts);
    ASSERT_TRUE(d) << d.error().to_string();
    db = *d;
    conn = *db->connect();
    other = *db->connect();
    ASSERT_EQ(run(conn, "PRAGMA foreign_keys = ON"), "");
    ASSERT_EQ(run(other, "PRAGMA foreign_keys = ON"), "");
  }
  void reopen() {
    (void)other->close();
    other.reset();
    close();
    open_views();
  }
};

// A view and its query, each read in an order that makes equal multisets
// print the same.
struct ViewCase {
  const char* name;
  const char* query;
};

const char* kTables =
    "CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT, k INTEGER UNIQUE);"
    "CREATE TABLE u(x, y);"
    "CREATE TABLE p(id INTEGER PRIMARY KEY, name TEXT);"
    "CREATE TABLE c(pid INTEGER REFERENCES p(id) ON DELETE CASCADE ON UPDATE CASCADE, v INTEGER);"
    "CREATE TABLE \"odd name\"(\"a b\" INTEGER, c TEXT);"
    // A trigger and foreign-key actions write the tables the views read.
    "CREATE TRIGGER tu AFTER INSERT ON u WHEN NEW.x > 50 BEGIN INSERT INTO t(a, b) VALUES (NEW.x % 10, 'trig'); END;"
    "INSERT INTO t(a, b, k) VALUES (1, 'x', 1), (5, 'y', 2), (7, NULL, 3), (NULL, 'z', NULL);"
    "INSERT INTO u VALUES (1, 'p'), (2, NULL), (1, 'p');"
    "INSERT INTO p VALUES (1, 'one'), (2, 'two'), (3, 'three');"
    "INSERT INTO c VALUES (1, 10), (1, 11), (2, 20), (3, 31);";

// Views created over the filled tables (filled from their rows) and over
// an empty one.
const std::vector<ViewCase> kViews = {
    {"v_filter", "SELECT id, a, b FROM t WHERE a > 3"},
    {"v_project", "SELECT b, a + 1 AS a1, k FROM t"},
    {"v_star", "SELECT * FROM t"},
    {"v_norowid", "SELECT x, y FROM u WHERE y IS NOT NULL"},
    {"v_child", "SELECT pid, v FROM c WHERE v % 2 = 0"},
    {"v_both", "SELECT a, b FROM t WHERE a IS NULL OR b = 'trig'"},
    {"v_odd", "SELECT \"a b\", c FROM \"odd name\" WHERE \"a b\" > 2"},
    // Aggregates: NULL groups and arguments, deletes of a group's minimum,
    // maximum and last row.
    {"v_group", "SELECT a, count(*), count(b), sum(k), avg(k), min(b), max(b), min(k), max(k) FROM t GROUP BY a"},
    // Without GROUP BY over a table emptied before the view is made.
    {"v_total_c", "SELECT count(*), count(v), sum(v), avg(v), min(v), max(v) FROM c"},
    {"v_group_distinct", "SELECT b, count(DISTINCT a), sum(DISTINCT a), avg(DISTINCT a), count(a) FROM t GROUP BY b"},
    {"v_distinct", "SELECT DISTINCT a, b FROM t"},
    // Joins: x mixes integers and reals (1 meets 1.0), u holds duplicate
    // rows, NULL keys meet nothing.
    {"v_join", "SELECT t.id, t.a, u.x, u.y FROM t JOIN u ON t.a = u.x"},
    {"v_join3", "SELECT p.name, c.v, t.b, t.a FROM p JOIN c ON c.pid = p.id JOIN t ON t.k = c.v"},
    {"v_join_group", "SELECT u.y, count(*), sum(t.k), min(t.k), max(t.k), count(t.b) FROM t JOIN u ON t.a = u.x "
                     "GROUP BY u.y"},
    {"v_join3_group", "SELECT p.id, count(*), count(t.b), sum(c.v), max(t.a) FROM p JOIN c ON p.id = c.pid "
                      "JOIN t ON c.v = t.k GROUP BY p.id"},
    {"v_join_distinct", "SELECT DISTINCT p.name, c.v % 3 FROM p JOIN c ON p.id = c.pid"},
    {"v_total_u", "SELECT count(*), count(y), sum(x), avg(x) FROM u"},
    // HAVING: groups enter and leave the view as they cross the condition;
    // calls the result does not show, result names, grouping columns the
    // result does not show, arguments that are expressions.
    {"v_having", "SELECT a, count(*) AS n, sum(k) FROM t GROUP BY a HAVING count(*) > 1"},
    {"v_having_alias", "SELECT b, count(*) AS n FROM t GROUP BY b HAVING n >= 2 AND min(k) < 20"},
    {"v_having_hidden", "SELECT count(*), sum(v) FROM c GROUP BY pid HAVING pid > 1 AND sum(v) > 15"},
    {"v_having_join", "SELECT u.y, count(*) FROM t JOIN u ON t.a = u.x GROUP BY u.y HAVING sum(t.k) > 3 OR u.y IS NULL"},
    {"v_having_expr", "SELECT a, max(k) FROM t GROUP BY a HAVING sum(k * 2) BETWEEN 10 AND 60"},
    {"v_having_total", "SELECT count(*), sum(x) FROM u HAVING count(*) > 3"},
    // Self-joins: one change of the table is a change of both inputs.
    {"v_self", "SELECT u.x, u.y, w.y FROM u JOIN u AS w ON u.x = w.x"},
    {"v_self_t", "SELECT t.id, w.id, w.b FROM t JOIN t AS w ON t.a = w.k"},
    {"v_self_group", "SELECT u.y, count(*), sum(w.x) FROM u JOIN u AS w ON u.x = w.x GROUP BY u.y"},
    {"v_self3", "SELECT p.name, c.v, w.v FROM p JOIN c ON c.pid = p.id JOIN c AS w ON w.pid = p.id"},
};

std::string ordered(const std::string& sql, size_t columns) {
  std::string order;
  for (size_t i = 1; i <= columns; ++i) order += (i > 1 ? ", " : "") + std::to_string(i);
  return "SELECT * FROM (" + sql + ") ORDER BY " + order;
}

size_t column_count(const std::shared_ptr<Connection>& conn, const std::string& view) {
  const std::string one = rows_of(conn, "SELECT count(*) FROM pragma_table_info('" + view + "')");
  return static_cast<size_t>(std::stoul(one));
}

// The view's rows against its query's, on one connection.
void expect_views_equal(const std::shared_ptr<Connection>& conn, const std::string& step) {
  for (const auto& v : kViews) {
    const size_t n = column_count(conn, v.name);
    const std::string name = std::string("\"") + v.name + "\"";
    EXPECT_EQ(rows_of(conn, ordered("SELECT * FROM " + name, n)), rows_of(conn, ordered(v.query, n)))
        << v.name << " after " << step;
    // Counted, and walked backwards by rowid, it holds the same rows.
    EXPECT_EQ(rows_of(conn, "SELECT count(*) FROM " + name), rows_of(conn, "SELECT count(*) FROM (" + std::string(v.query) + ")"))
        << v.name << " after " << step;
    EXPECT_EQ(rows_of(conn, ordered("SELECT * FROM (SELECT * FROM " + name + " ORDER BY rowid DESC)", n)),
              rows_of(conn, ordered(v.query, n)))
        << v.name << " after " << step;
  }
}

std::string random_step(std::mt19937& rng) {
  auto r = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const char* words[] = {"'x'", "'y'", "'trig'", "NULL", "'z'"};
  switch (r(0, 15)) {
    case 0:
    case 1:
      return fmt::format("INSERT INTO t(a, b, k) VALUES ({}, {}, {})", r(-2, 9), words[r(0, 4)], r(0, 40));
    case 2:  // several rows, the last of which may break UNIQUE after the others went in
      return fmt::format("INSERT INTO t(a, b, k) VALUES ({}, 'm', {}), ({}, 'm', {}), ({}, 'm', {})", r(0, 9),
                         r(100, 200), r(0, 9), r(100, 200), r(0, 9), r(0, 40));
    case 3: return fmt::format("INSERT OR REPLACE INTO t(id, a, b, k) VALUES ({}, {}, 'r', {})", r(1, 12), r(0, 9), r(0, 40));
    case 4: return fmt::format("UPDATE t SET a = a + {} WHERE id % 3 = {}", r(-3, 3), r(0, 2));
    case 5: return fmt::format("UPDATE t SET id = id + 1000 WHERE id = {}", r(1, 12));
    case 6: return fmt::format("UPDATE t SET k = {} WHERE a > {}", r(0, 40), r(0, 9));  // may fail midway on UNIQUE
    case 7: return fmt::format("DELETE FROM t WHERE a = {}", r(-2, 9));
    case 8:
      // Integers, the reals equal to them, halves, and copies of rows already there.
      switch (r(0, 3)) {
        case 0: return fmt::format("INSERT INTO u VALUES ({}.0, {})", r(0, 9), words[r(0, 4)]);
        case 1: return fmt::format("INSERT INTO u VALUES ({}.5, {})", r(0, 9), words[r(0, 4)]);
        case 2: return "INSERT INTO u SELECT x, y FROM u WHERE x < 10 LIMIT 2";
        default: return fmt::format("INSERT INTO u VALUES ({}, {})", r(0, 80), words[r(0, 4)]);
      }
    case 9:
      // The join key changes too: u is on both sides of the self-joins.
      if (r(0, 1)) return fmt::format("UPDATE u SET y = NULL WHERE x = {}", r(0, 5));
      return fmt::format("UPDATE u SET x = x + {} WHERE rowid % 4 = {}", r(-2, 2), r(0, 3));
    case 10: return fmt::format("DELETE FROM u WHERE x % 4 = {}", r(0, 3));
    case 11: return fmt::format("INSERT OR IGNORE INTO p VALUES ({}, 'n'); INSERT INTO c VALUES ({}, {})", r(1, 6), r(1, 6), r(0, 40));
    case 12: return fmt::format("DELETE FROM p WHERE id = {}", r(1, 6));
    case 13: return fmt::format("UPDATE p SET id = id + 10 WHERE id = {}", r(1, 6));
    case 14: return fmt::format("INSERT INTO \"odd name\" VALUES ({}, 'o')", r(0, 5));
    default: return fmt::format("DELETE FROM \"odd name\" WHERE \"a b\" = {}", r(0, 5));
  }
}

// The main check: random writes, in autocommit and in explicit
// transactions with savepoints, each followed by the comparison.
TEST(ViewMaintenance, RandomWorkloadsKeepViewsEqualToTheirQueries) {
  if (!have_sqlite3()) GTEST_SKIP();
  ViewsDb f(kTables);
  ASSERT_TRUE(f.conn);
  // Half the views are filled from the rows there, half start empty.
  for (size_t i = 0; i < kViews.size(); ++i) {
    if (i % 2) continue;
    ASSERT_EQ(run(f.conn, fmt::format("CREATE MATERIALIZED VIEW \"{}\" AS {}", kViews[i].name, kViews[i].query)), "");
  }
  ASSERT_EQ(run(f.conn, "CREATE TABLE t_keep AS SELECT * FROM t; DELETE FROM c; DELETE FROM \"odd name\""), "");
  for (size_t i = 0; i < kViews.size(); ++i) {
    if (i % 2 == 0) continue;
    ASSERT_EQ(run(f.conn, fmt::format("CREATE MATERIALIZED VIEW \"{}\" AS {}", kViews[i].name, kViews[i].query)), "");
  }
  expect_views_equal(f.conn, "creation");

  std::mt19937 rng(20261218);
  bool in_tx = false;
  int savepoints = 0;
  for (int step = 0; step < 400 && !::testing::Test::HasFailure(); ++step) {
    std::string sql;
    const int pick = std::uniform_int_distribution<int>(0, 19)(rng);
    if (!in_tx && pick == 0) {
      sql = "BEGIN";
    } else if (in_tx && pick == 0) {
      sql = "COMMIT";
    } else if (in_tx && pick == 1) {
      sql = "ROLLBACK";
    } else if (in_tx && pick == 2) {
      sql = "SAVEPOINT s" + std::to_string(savepoints);
    } else if (in_tx && pick == 3 && savepoints > 0) {
      sql = "ROLLBACK TO s" + std::to_string(savepoints - 1);
    } else if (in_tx && pick == 4 && savepoints > 0) {
      sql = "RELEASE s" + std::to_string(savepoints - 1);
    } else {
      sql = random_step(rng);
    }
    const std::string err = run(f.conn, sql);
    if (!err.empty()) {
      EXPECT_NE(err.find("constraint failed"), std::string::npos) << sql << ": " << err;
    } else if (sql == "BEGIN") {
      in_tx = true;
    } else if (sql == "COMMIT" || sql == "ROLLBACK") {
      in_tx = false;
      savepoints = 0;
    } else if (sql.starts_with("SAVEPOINT")) {
      ++savepoints;
    } else if (sql.starts_with("RELEASE")) {
      --savepoints;
    }
    // Inside a transaction the view shows its own changes.
    expect_views_equal(f.conn, sql);
    // The other connection sees the committed state only, which is always
    // consistent.
    expect_views_equal(f.other, sql + " (other connection)");
  }
  if (in_tx) {
    ASSERT_EQ(run(f.conn, "COMMIT"), "");
  }
  expect_views_equal(f.conn, "the last commit");
  EXPECT_NE(rows_of(f.conn, "SELECT count(*) FROM v_star"), "0");

  f.reopen();
  expect_views_equal(f.conn, "reopening");
  EXPECT_EQ(rows_of(f.conn, "PRAGMA integrity_check"), "ok");
  // sqlite3 reads no file with a materialized view: the views go first.
  for (const auto& v : kViews) ASSERT_EQ(run(f.conn, std::string("DROP VIEW \"") + v.name + "\""), "");
  (void)f.other->close();
  f.other.reset();
  f.close();
  EXPECT_EQ(f.sqlite("PRAGMA integrity_check"), "ok");
}

// Changes are kept back by what rolls them back: a statement failing midway
// inside a transaction, ROLLBACK TO, ROLLBACK; the recorded changes are
// gone with them.
TEST(ViewMaintenance, RollbacksTakeBackRecordedChanges) {
  ViewsDb f("CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER UNIQUE);");
  ASSERT_TRUE(f.conn);
  ASSERT_EQ(run(f.conn, "CREATE MATERIALIZED VIEW v AS SELECT id, a FROM t WHERE a > 0"), "");
  auto& states = f.conn->view_tx_states;
  ASSERT_EQ(run(f.conn, "BEGIN; INSERT INTO t VALUES (1, 1)"), "");
  ASSERT_TRUE(states.get("v"));
  EXPECT_EQ(states.get("v")->change_count(), 1u);
  // Two rows go in before the third fails: the statement takes all back.
  EXPECT_NE(run(f.conn, "INSERT INTO t VALUES (2, 2), (3, 3), (4, 1)"), "");
  EXPECT_EQ(states.get("v")->change_count(), 1u);
  ASSERT_EQ(run(f.conn, "SAVEPOINT s; UPDATE t SET a = 5 WHERE id = 1; INSERT INTO t VALUES (6, 6)"), "");
  EXPECT_EQ(states.get("v")->change_count(), 4u);
  ASSERT_EQ(run(f.conn, "ROLLBACK TO s"), "");
  EXPECT_EQ(states.get("v")->change_count(), 1u);
  ASSERT_EQ(run(f.conn, "COMMIT"), "");
  EXPECT_TRUE(states.empty());
  EXPECT_EQ(rows_of(f.conn, "SELECT id, a FROM v"), "1|1");
  ASSERT_EQ(run(f.conn, "BEGIN; DELETE FROM t; ROLLBACK"), "");
  EXPECT_TRUE(states.empty());
  EXPECT_EQ(rows_of(f.conn, "SELECT id, a FROM v"), "1|1");
}

// Writes refused while a view reading the table cannot be kept: one whose
// state table is of another version (the message names the table, the
// views and the version), and a table without rowid.
TEST(ViewMaintenance, RefusalsThatRemain) {
  if (!have_sqlite3()) GTEST_SKIP();
  ViewsDb f("CREATE TABLE t(a INTEGER, b TEXT); CREATE TABLE w(k PRIMARY KEY, v) WITHOUT ROWID;"
            "INSERT INTO t VALUES (1, 'x'), (2, 'y');");
  ASSERT_TRUE(f.conn);
  ASSERT_EQ(run(f.conn, "CREATE MATERIALIZED VIEW mv AS SELECT b FROM t WHERE a = 2;"
                        "CREATE MATERIALIZED VIEW mw AS SELECT a FROM t;"
                        "CREATE MATERIALIZED VIEW ok AS SELECT a FROM t WHERE a > 1"),
            "");
  f.reopen();
  (void)f.other->close();
  f.other.reset();
  f.close();
  f.sqlite("PRAGMA writable_schema = ON; DELETE FROM sqlite_schema WHERE tbl_name LIKE '__quarn_internal_dbsp%_m%';");
  f.open_views();
  const std::string tail = ". \nThese views were created with a different DBSP version than the current version (1). \n"
                           "Please DROP and recreate the view(s) before modifying this table.";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"INSERT INTO t VALUES (3, 'z')",
       "Cannot INSERT into table 't' because it has incompatible dependent materialized view(s): mw, mv" + tail},
      {"UPDATE t SET a = 0",
       "Cannot UPDATE table 't' because it has incompatible dependent materialized view(s): mw, mv" + tail},
      {"DELETE FROM t", "Cannot DELETE from table 't' because it has incompatible dependent materialized view(s): mw, mv" + tail},
  };
  for (const auto& [sql, error] : cases) EXPECT_EQ(rows_of(f.conn, sql, {.bare_errors = true}), "error: " + error) << sql;
  EXPECT_EQ(rows_of(f.conn, "SELECT a FROM ok"), "2");
  // The stale views dropped, the rest takes the changes.
  ASSERT_EQ(run(f.conn, "DROP VIEW mv; DROP VIEW mw; INSERT INTO t VALUES (3, 'z'); UPDATE t SET a = a + 1"), "");
  EXPECT_EQ(rows_of(f.conn, "SELECT a FROM ok ORDER BY a"), "2\n3\n4");
}

// Inside a transaction the view cursor shows the stored rows with the
// transaction's change: a deleted base row is skipped by a scan and not
// found by rowid, an inserted one is seen, an updated one shows its new
// values, an insert and delete of one row cancel; other connections see
// the committed rows only.
TEST(ViewMaintenance, TransactionSeesItsOwnChanges) {
  ViewsDb f("CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT);"
            "INSERT INTO t VALUES (1, 5, 'p'), (2, 6, 'q'), (3, 7, 'r');");
  ASSERT_TRUE(f.conn);
  ASSERT_EQ(run(f.conn, "CREATE MATERIALIZED VIEW v AS SELECT id, a, b FROM t WHERE a > 4"), "");
  ASSERT_EQ(run(f.conn, "BEGIN; DELETE FROM t WHERE id = 2; INSERT INTO t VALUES (9, 9, 'n'), (4, 1, 'low');"
                        "UPDATE t SET b = 'R' WHERE id = 3; INSERT INTO t VALUES (5, 8, 'gone'); DELETE FROM t WHERE id = 5"),
            "");
  EXPECT_EQ(rows_of(f.conn, "SELECT rowid, id, a, b FROM v"), "1|1|5|p\n3|3|7|R\n9|9|9|n");
  EXPECT_EQ(rows_of(f.conn, "SELECT b FROM v WHERE rowid = 2"), "");
  EXPECT_EQ(rows_of(f.conn, "SELECT b FROM v WHERE rowid = 9"), "n");
  EXPECT_EQ(rows_of(f.conn, "SELECT t.b, v.b FROM t LEFT JOIN v ON v.rowid = t.id ORDER BY t.id"),
            "p|p\nR|R\nlow|\nn|n");
  EXPECT_EQ(rows_of(f.other, "SELECT id, b FROM v"), "1|p\n2|q\n3|r");
  // A change recorded after the change was computed is taken in by the
  // next scan.
  ASSERT_EQ(run(f.conn, "INSERT INTO t VALUES (0, 10, 'first')"), "");
  EXPECT_EQ(rows_of(f.conn, "SELECT id FROM v"), "0\n1\n3\n9");
  // Every other way of reading the view sees the same rows: counts, rowid
  // ranges both ways, descending order (stored row 2, cancelled, lies
  // inside several ranges).
  const std::pair<const char*, const char*> reads[] = {
      {"SELECT count(*) FROM v", "4"},
      {"SELECT id FROM v ORDER BY rowid DESC", "9\n3\n1\n0"},
      {"SELECT id FROM v WHERE rowid BETWEEN 2 AND 9", "3\n9"},
      {"SELECT id FROM v WHERE rowid > 1 AND rowid < 9", "3"},
      {"SELECT id FROM v WHERE rowid >= 2 ORDER BY rowid DESC", "9\n3"},
      {"SELECT id FROM v WHERE rowid < 3 ORDER BY rowid DESC", "1\n0"},
      {"SELECT id FROM v WHERE rowid > 2.5", "3\n9"},
      {"SELECT id FROM v WHERE rowid <= 2", "0\n1"},
      {"SELECT min(rowid), max(rowid) FROM v", "0|9"},
      {"SELECT id FROM v ORDER BY rowid DESC LIMIT 1 OFFSET 1", "3"},
      {"SELECT id FROM v WHERE rowid IN (2, 3, 4, 9)", "3\n9"},
  };
  for (const auto& [sql, want] : reads) EXPECT_EQ(rows_of(f.conn, sql), want) << sql;
  EXPECT_EQ(rows_of(f.other, "SELECT count(*) FROM v"), "3");
  ASSERT_EQ(run(f.conn, "COMMIT"), "");
  EXPECT_EQ(rows_of(f.other, "SELECT id FROM v"), "0\n1\n3\n9");
  EXPECT_EQ(rows_of(f.other, "SELECT b FROM v WHERE id = 3"), "R");
}

// A row written before ALTER TABLE ... ADD COLUMN reads the column's
// default in the view, as the query reads it: its old image leaves the
// view with the default when the row is updated or deleted.
TEST(ViewMaintenance, ShortRowsReadTheColumnDefault) {
  ViewsDb f("CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER);"
            "INSERT INTO t VALUES (1, 1), (2, 2), (3, 3);"
            "ALTER TABLE t ADD COLUMN b INTEGER DEFAULT 7;"
            "ALTER TABLE t ADD COLUMN c TEXT;"
            "INSERT INTO t VALUES (4, 4, 8, 'x');");
  ASSERT_TRUE(f.conn);
  ASSERT_EQ(run(f.conn, "CREATE MATERIALIZED VIEW v AS SELECT id, a, b, c FROM t WHERE b = 7;"
                        "CREATE MATERIALIZED VIEW w AS SELECT a, b FROM t"),
            "");
  ASSERT_EQ(run(f.conn, "UPDATE t SET a = 10 WHERE id = 1; DELETE FROM t WHERE id = 2;"
                        "BEGIN; UPDATE t SET b = 9 WHERE id = 3; COMMIT"),
            "");
  EXPECT_EQ(rows_of(f.conn, "SELECT id, a, b, c FROM v ORDER BY id", {.null_text = "NULL"}), "1|10|7|NULL");
  EXPECT_EQ(rows_of(f.conn, "SELECT a, b FROM w ORDER BY a"), "3|9\n4|8\n10|7");
}

// A materialized view is kept by the writes of the tables it reads (a plain
// view's tables too); what changes without such a write cannot feed it,
// and is refused when the view is created.
TEST(ViewMaintenance, SourcesWithoutRecordedChangesAreRefused) {
  ViewsDb f("CREATE TABLE t(a INTEGER, b TEXT);");
  ASSERT_TRUE(f.conn);
  ASSERT_EQ(run(f.conn, "CREATE MATERIALIZED VIEW m AS SELECT a, b FROM t; CREATE VIEW pm AS SELECT a FROM m"), "");
  const std::vector<std::string> refused = {
      "CREATE MATERIALIZED VIEW x AS SELECT a FROM m",
      "CREATE MATERIALIZED VIEW x AS WITH q AS (SELECT b FROM m) SELECT b FROM q",
      "CREATE MATERIALIZED VIEW x AS SELECT a FROM t WHERE a IN (SELECT a FROM pm)",
  };
  for (const auto& sql : refused) {
    EXPECT_EQ(rows_of(f.conn, sql, {.bare_errors = true}),
              "error: materialized views cannot read materialized view m: its changes are not recorded (read its "
              "tables instead)")
        << sql;
  }
  EXPECT_EQ(rows_of(f.conn, "SELECT count(*) FROM sqlite_schema WHERE name = 'x'"), "0");
  // A common table expression named like the view is no view.
  EXPECT_EQ(run(f.conn, "CREATE MATERIALIZED VIEW x AS WITH m AS (SELECT a FROM t) SELECT a FROM m"), "");
}

}  // namespace
}  // namespace quarn_test
