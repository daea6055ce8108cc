// Triggers fired by INSERT, UPDATE and DELETE, checked against the sqlite3
// command as a black box (same rows in every table, same failing
// statements), with generated scripts over audited tables, and the errors
// that only firing reports.
#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>

#include "sqlite_script_check.h"
#include "sql_rows.h"
#include "tests/quarn_core/storage/btree_test_harness.h"

namespace quarn_test {
namespace {

const char* kAudited =
    "CREATE TABLE t(id INTEGER PRIMARY KEY, a INT, b TEXT UNIQUE);"
    "CREATE TABLE u(k, v);"
    "CREATE TABLE log(n INTEGER PRIMARY KEY, ev TEXT, x, y, z);"
    "CREATE TRIGGER t_bi BEFORE INSERT ON t BEGIN INSERT INTO log(ev, x, y, z) VALUES('bi', new.id, new.a, new.b); END;"
    "CREATE TRIGGER t_ai AFTER INSERT ON t WHEN new.a IS NOT NULL BEGIN "
    "  INSERT INTO log(ev, x, y, z) VALUES('ai', new.rowid, new.a, (SELECT count(*) FROM t)); END;"
    "CREATE TRIGGER t_bu BEFORE UPDATE OF a ON t BEGIN INSERT INTO log(ev, x, y, z) VALUES('bu', old.a, new.a, new.b); END;"
    "CREATE TRIGGER t_au AFTER UPDATE ON t WHEN old.b IS NOT new.b BEGIN "
    "  INSERT INTO log(ev, x, y, z) VALUES('au', old.id, new.id, old.b || '>' || new.b); END;"
    "CREATE TRIGGER t_bd BEFORE DELETE ON t WHEN old.a > 100 BEGIN SELECT RAISE(IGNORE); END;"
    "CREATE TRIGGER t_ad AFTER DELETE ON t BEGIN INSERT INTO log(ev, x, y) VALUES('ad', old.id, old.a); "
    "  DELETE FROM u WHERE k = old.id; END;"
    "CREATE TRIGGER u_ai AFTER INSERT ON u WHEN new.v = 'boom' BEGIN SELECT RAISE(ABORT, 'no boom'); END;"
    "CREATE TRIGGER u_au AFTER UPDATE ON u BEGIN UPDATE t SET a = a + 1 WHERE id = new.k; END;"
    "INSERT INTO t VALUES(1, 10, 'x'), (2, 20, 'y'), (3, 200, 'z');"
    "INSERT INTO u VALUES(1, 'one'), (2, 'two'), (3, 'three');";

TEST(TriggerFiring, AuditedWritesMatchSqlite) {
  if (!have_sqlite3()) GTEST_SKIP();
  check_against_sqlite({"audited", kAudited, {"t", "u", "log"},
                        {"INSERT INTO t(a, b) VALUES(5, 'p')",
                         "INSERT INTO t VALUES(NULL, NULL, 'q')",
                         "INSERT INTO t VALUES(50, 7, 'r')",
                         "INSERT INTO t(a, b) SELECT k * 2, v FROM u",
                         "INSERT INTO t(a, b) SELECT a + 1, b || '2' FROM t WHERE id < 3",
                         "INSERT INTO t(a, b) VALUES(1, 'x')",
                         "INSERT OR IGNORE INTO t(a, b) VALUES(1, 'x')",
                         "INSERT OR REPLACE INTO t(id, a, b) VALUES(2, 21, 'yy')",
                         "UPDATE t SET a = a * 2 WHERE id <= 2",
                         "UPDATE t SET b = b || '!' WHERE a > 10",
                         "UPDATE t SET id = id + 100 WHERE id = 1",
                         "UPDATE t SET b = 'z' WHERE id = 2",
                         "UPDATE u SET v = v || '+'",
                         "INSERT INTO u VALUES(9, 'boom')",
                         "INSERT INTO u VALUES(10, 'fine'), (11, 'boom')",
                         "DELETE FROM t WHERE id = 3",
                         "DELETE FROM t WHERE a < 50",
                         "DELETE FROM t"}});
}

// The same writes with every page read left pending by the back end: trigger
// programs wait inside their nested statements and resume where they
// stopped, their arguments still bound.
TEST(TriggerFiring, ResumeAfterPendingReads) {
  if (!have_sqlite3()) GTEST_SKIP();
  Script s{"audited, pending reads",
           std::string("PRAGMA page_size=512;") + kAudited +
               "INSERT INTO u SELECT 1000 + value, printf('%.100c', 'v') FROM generate_series(1, 300);",
           {"t", "u", "log"},
           {"INSERT INTO t(a, b) SELECT k, v || k FROM u WHERE k > 1100", "UPDATE u SET v = v || '+' WHERE k % 7 = 0",
            "DELETE FROM t WHERE a % 3 = 0", "INSERT INTO u VALUES(9, 'boom')", "UPDATE t SET b = b || '!'"}};
  s.io = std::make_shared<DelayedReadIO>(io::UnixIO::new_());
  check_against_sqlite(s);
  EXPECT_GT(static_cast<DelayedReadIO&>(*s.io).delayed(), 20u);
}

TEST(TriggerFiring, OrderRecursionOverridesAndRowids) {
  if (!have_sqlite3()) GTEST_SKIP();
  check_against_sqlite(
      {"order",
       "CREATE TABLE a(x INTEGER PRIMARY KEY, y);"
       "CREATE TABLE b(x, y UNIQUE);"
       "CREATE TABLE log(s);"
       // Two triggers of one event and time: the newer fires first.
       "CREATE TRIGGER first AFTER INSERT ON a BEGIN INSERT INTO log VALUES('first ' || new.x); END;"
       "CREATE TRIGGER second AFTER INSERT ON a BEGIN INSERT INTO log VALUES('second ' || new.x); END;"
       // a fires b, b fires a again: the inner firing of a's trigger stops.
       "CREATE TRIGGER a_to_b AFTER INSERT ON a BEGIN INSERT INTO b VALUES(new.x, new.y); END;"
       "CREATE TRIGGER b_to_a AFTER INSERT ON b BEGIN INSERT INTO a(y) VALUES(new.y || '.back'); END;"
       // BEFORE INSERT sees -1 for a rowid still to be chosen.
       "CREATE TRIGGER rowid_seen BEFORE INSERT ON a BEGIN INSERT INTO log VALUES('before ' || new.x || ' ' || new.rowid); END;"
       // The firing statement's OR clause reaches the body.
       "CREATE TRIGGER dup AFTER UPDATE ON a BEGIN INSERT INTO b VALUES(new.x, 'same'); END;",
       {"a", "b", "log"},
       {"INSERT INTO a(y) VALUES('p')",
        "INSERT INTO a VALUES(10, 'q')",
        "INSERT INTO a VALUES(NULL, 'r')",
        "UPDATE a SET y = y || '*' WHERE x = 10",
        "UPDATE a SET y = y || '#' WHERE x = 10",
        "UPDATE OR IGNORE a SET y = y || '#' WHERE x = 10",
        "UPDATE OR REPLACE a SET y = y || '%'",
        "SELECT changes(), total_changes() > 0"}});
}

// A body that writes the statement's own table between its rows: the
// statement's next rowid is past the body's rows, none is written over.
TEST(TriggerFiring, BodyWritesTheFiringTable) {
  if (!have_sqlite3()) GTEST_SKIP();
  check_against_sqlite(
      {"own table",
       "CREATE TABLE b(x);"
       "CREATE TRIGGER tb AFTER INSERT ON b WHEN new.x < 100 BEGIN INSERT INTO b VALUES(new.x + 100); END;",
       {"b"},
       {"INSERT INTO b VALUES(1), (2), (3)", "INSERT INTO b SELECT x + 10 FROM b WHERE x < 100"}});
}

TEST(TriggerFiring, UpdateOfBeforeTriggersAndRaise) {
  if (!have_sqlite3()) GTEST_SKIP();
  check_against_sqlite(
      {"update-of",
       "CREATE TABLE t(id INTEGER PRIMARY KEY, a, b NOT NULL, c);"
       "CREATE INDEX t_a ON t(a);"
       "CREATE TABLE log(s);"
       "CREATE TRIGGER of_b BEFORE UPDATE OF B ON t BEGIN INSERT INTO log VALUES('b ' || old.b || '>' || new.b); END;"
       "CREATE TRIGGER of_none AFTER UPDATE OF nosuch ON t BEGIN INSERT INTO log VALUES('never'); END;"
       "CREATE TRIGGER of_id AFTER UPDATE OF id ON t BEGIN INSERT INTO log VALUES('id ' || old.id || '>' || new.id); END;"
       // A BEFORE trigger that changes the row: the statement keeps what it
       // assigns and takes the rest as the trigger left it.
       "CREATE TRIGGER touch BEFORE UPDATE OF c ON t BEGIN UPDATE t SET a = a + 1000 WHERE id = old.id; END;"
       // One that deletes the row: the update of that row does nothing.
       "CREATE TRIGGER gone BEFORE UPDATE OF c ON t WHEN new.c = 'del' BEGIN DELETE FROM t WHERE id = old.id; END;"
       "CREATE TRIGGER veto BEFORE UPDATE ON t WHEN new.c = 'veto' BEGIN SELECT RAISE(FAIL, 'vetoed'); END;"
       "INSERT INTO t VALUES(1, 1, 'x', 0), (2, 2, 'y', 0), (3, 3, 'z', 0);",
       {"t", "log"},
       {"UPDATE t SET a = 5 WHERE id = 1",
        "UPDATE t SET b = 'q' WHERE id = 2",
        "UPDATE t SET id = 7 WHERE id = 3",
        "UPDATE t SET c = 'hit' WHERE id = 1",
        "UPDATE t SET c = 'del' WHERE id = 2",
        "UPDATE t SET b = NULL WHERE id = 1",
        "UPDATE t SET c = 'veto'",
        "UPDATE t SET c = c || '.' WHERE a > 0",
        // DO UPDATE fires the UPDATE triggers of the columns it assigns.
        "INSERT INTO t VALUES(1, 9, 'up', 0) ON CONFLICT(id) DO UPDATE SET b = excluded.b, c = 'u'",
        "INSERT INTO t VALUES(1, 9, 'up2', 0) ON CONFLICT(id) DO UPDATE SET b = excluded.b",
        "INSERT INTO t VALUES(1, 9, 'x', 0) ON CONFLICT(id) DO UPDATE SET c = 'del'"}});
}

// Scripts made from a seed over tables whose BEFORE and AFTER triggers
// write audit rows; sqlite3 runs the same script.
TEST(TriggerFiring, GeneratedScriptsMatchSqlite) {
  if (!have_sqlite3()) GTEST_SKIP();
  const char* setup =
      "CREATE TABLE p(id INTEGER PRIMARY KEY, k INT UNIQUE, v TEXT);"
      "CREATE TABLE q(id INTEGER PRIMARY KEY, pk INT, w);"
      "CREATE INDEX q_pk ON q(pk);"
      "CREATE TABLE audit(n INTEGER PRIMARY KEY, what, a, b);"
      "CREATE TRIGGER p_bi BEFORE INSERT ON p WHEN new.k % 3 = 0 BEGIN INSERT INTO audit(what, a, b) VALUES('p_bi', new.k, new.v); END;"
      "CREATE TRIGGER p_ai AFTER INSERT ON p BEGIN INSERT INTO q(pk, w) VALUES(new.k, 'auto'); END;"
      "CREATE TRIGGER p_bu BEFORE UPDATE ON p BEGIN INSERT INTO audit(what, a, b) VALUES('p_bu', old.k, new.k); END;"
      "CREATE TRIGGER p_au AFTER UPDATE OF k ON p BEGIN UPDATE q SET pk = new.k WHERE pk = old.k; END;"
      "CREATE TRIGGER p_bd BEFORE DELETE ON p WHEN old.v = 'keep' BEGIN SELECT RAISE(IGNORE); END;"
      "CREATE TRIGGER p_ad AFTER DELETE ON p BEGIN DELETE FROM q WHERE pk = old.k; "
      "  INSERT INTO audit(what, a, b) VALUES('p_ad', old.k, (SELECT count(*) FROM q)); END;"
      "CREATE TRIGGER q_ad AFTER DELETE ON q WHEN old.w <> 'auto' BEGIN INSERT INTO audit(what, a) VALUES('q_ad', old.id); END;"
      "CREATE TRIGGER q_bu BEFORE UPDATE ON q WHEN new.w = 'stop' BEGIN SELECT RAISE(ABORT, 'stopped'); END;";
  const std::vector<std::string> values = {"'a'", "'keep'", "'b'", "NULL", "'keep'", "'stop'"};
  for (unsigned seed = 1; seed <= 10; ++seed) {
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    std::vector<std::string> statements;
    for (int i = 0; i < 40; ++i) {
      const int k = pick(12), k2 = pick(12);
      const std::string& v = values[static_cast<size_t>(pick(static_cast<int>(values.size())))];
      switch (pick(9)) {
        case 0: statements.push_back(fmt::format("INSERT INTO p(k, v) VALUES({}, {})", k, v)); break;
        case 1: statements.push_back(fmt::format("INSERT OR IGNORE INTO p(k, v) VALUES({}, {}), ({}, 'x')", k, v, k2)); break;
        case 2: statements.push_back(fmt::format("INSERT OR REPLACE INTO p(k, v) VALUES({}, {})", k, v)); break;
        case 3: statements.push_back(fmt::format("UPDATE p SET k = k + {} WHERE k >= {}", 1 + pick(3), k)); break;
        case 4: statements.push_back(fmt::format("UPDATE p SET v = {} WHERE k % 2 = {}", v, k % 2)); break;
        case 5: statements.push_back(fmt::format("DELETE FROM p WHERE k = {} OR k = {}", k, k2)); break;
        case 6: statements.push_back(fmt::format("INSERT INTO q(pk, w) VALUES({}, {})", k, v)); break;
        case 7: statements.push_back(fmt::format("UPDATE q SET w = {} WHERE pk = {}", v, k)); break;
        default: statements.push_back(fmt::format("DELETE FROM q WHERE pk < {}", k)); break;
      }
    }
    check_against_sqlite({"generated", setup, {"p", "q", "audit"}, std::move(statements)});
  }
}

// The errors of NEW and OLD come when a statement fires the trigger.
TEST(TriggerFiring, ReferencesFailWhenFired) {
  SchemaDb f("CREATE TABLE t(id INTEGER PRIMARY KEY, x);"
             "CREATE TABLE log(s);"
             "INSERT INTO t VALUES(1, 1);");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"CREATE TRIGGER tr BEFORE DELETE ON t WHEN new.x > 0 BEGIN SELECT 1; END",
       "NEW references are only valid in INSERT and UPDATE triggers"},
      {"CREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO log VALUES(old.x); END",
       "OLD references are only valid in UPDATE and DELETE triggers"},
      {"CREATE TRIGGER tr AFTER INSERT ON t WHEN new.nosuch > 0 BEGIN SELECT 1; END", "no such column in NEW: nosuch"},
      {"CREATE TRIGGER tr AFTER DELETE ON t WHEN old.nosuch > 0 BEGIN SELECT 1; END", "no such column in OLD: nosuch"},
      {"CREATE TRIGGER tr AFTER INSERT ON t WHEN x > 0 BEGIN SELECT 1; END", "no such column: x"},
      {"CREATE TRIGGER tr AFTER INSERT ON t WHEN t.x > 0 BEGIN SELECT 1; END", "no such column: t.x"},
      {"CREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO log VALUES(new.nosuch); END", "no such column: new.nosuch"},
  };
  const std::vector<std::string> firing = {"INSERT INTO t(x) VALUES(2)", "UPDATE t SET x = 3",
                                           "DELETE FROM t WHERE id = (SELECT max(id) FROM t)"};
  for (const auto& [create, error] : cases) {
    SCOPED_TRACE(create);
    ASSERT_EQ(run(f.conn, create), "");
    bool failed = false;
    for (const auto& stmt : firing) {
      const std::string r = run(f.conn, stmt);
      if (r.empty()) continue;
      EXPECT_NE(r.find(error), std::string::npos) << r;
      failed = true;
    }
    EXPECT_TRUE(failed);
    ASSERT_EQ(run(f.conn, "DROP TRIGGER tr"), "");
  }
  // The same names in any case; main.new.x reads as new.x; rowid names
  // and the INTEGER PRIMARY KEY read the rowid.
  ASSERT_EQ(run(f.conn, "CREATE TRIGGER tr AFTER INSERT ON t WHEN main.NEW.X > 0 AND new.ID = new._rowid_ "
                        "BEGIN INSERT INTO log VALUES(new.oid || ':' || NEW.id || ':' || new.X); END"),
            "");
  ASSERT_EQ(run(f.conn, "INSERT INTO t VALUES(50, 9); INSERT INTO t VALUES(60, 0)"), "");
  EXPECT_EQ(rows_of(f.conn, "SELECT s FROM log"), "50:50:9");
}

// A trigger's writes count in total_changes() but leave changes() and
// last_insert_rowid() to the statement that fired it.
TEST(TriggerFiring, ChangeCountsAndLastRowid) {
  SchemaDb f("CREATE TABLE t(x);"
             "CREATE TABLE log(s);"
             "CREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO log VALUES(1); INSERT INTO log VALUES(2); END;");
  ASSERT_EQ(run(f.conn, "INSERT INTO log VALUES(0)"), "");
  const std::string before = rows_of(f.conn, "SELECT total_changes()");
  ASSERT_EQ(run(f.conn, "INSERT INTO t VALUES(7)"), "");
  EXPECT_EQ(rows_of(f.conn, "SELECT changes(), last_insert_rowid(), total_changes() - " + before), "1|1|3");
}

// Temporary triggers fire after the table's own, and only for the table
// they watch; a trigger of an attached database writes that database's
// tables; WHEN subqueries see the rows as each firing finds them.
TEST(TriggerFiring, TemporaryAttachedAndWhenSubqueries) {
  SchemaDb f("CREATE TABLE t(x); CREATE TABLE log(s);", false);
  DatabaseOptions opts;
  opts.enable_attach = 1;
  auto opened = db_test::open_path(f.path, OpenFlags::Create(), opts);
  ASSERT_TRUE(opened) << opened.error().to_string();
  f.db = *opened;
  f.conn = *f.db->connect();
  ASSERT_EQ(run(f.conn, "ATTACH ':memory:' AS aux; CREATE TABLE aux.t(x); CREATE TABLE aux.log(s);"
                        "CREATE TRIGGER aux.a_tr AFTER INSERT ON t BEGIN INSERT INTO log VALUES('aux ' || new.x); END;"
                        "CREATE TEMP TRIGGER tmain AFTER INSERT ON main.t BEGIN INSERT INTO log VALUES('temp ' || new.x); END;"
                        "CREATE TRIGGER main_tr AFTER INSERT ON t BEGIN INSERT INTO log VALUES('main ' || new.x); END;"
                        "CREATE TEMP TABLE tt(x);"
                        "CREATE TEMP TRIGGER own AFTER INSERT ON tt BEGIN INSERT INTO log VALUES('tt ' || new.x); END;"),
            "");
  ASSERT_EQ(run(f.conn, "INSERT INTO main.t VALUES(1); INSERT INTO aux.t VALUES(2); INSERT INTO tt VALUES(3)"), "");
  EXPECT_EQ(rows_of(f.conn, "SELECT s FROM main.log ORDER BY rowid"), "main 1\ntemp 1\ntt 3");
  EXPECT_EQ(rows_of(f.conn, "SELECT s FROM aux.log ORDER BY rowid"), "aux 2");

  // Each row's WHEN counts the rows the earlier firings wrote.
  ASSERT_EQ(run(f.conn, "CREATE TABLE w(x); CREATE TABLE seen(x);"
                        "CREATE TRIGGER w_tr AFTER INSERT ON w WHEN (SELECT count(*) FROM seen) < 2 "
                        "  AND EXISTS (SELECT 1 FROM w WHERE x = new.x) BEGIN INSERT INTO seen VALUES(new.x); END;"
                        "INSERT INTO w VALUES(1), (2), (3), (4)"),
            "");
  EXPECT_EQ(rows_of(f.conn, "SELECT group_concat(x) FROM seen"), "1,2");
}

}  // namespace
}  // namespace quarn_test
