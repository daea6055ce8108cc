// ALTER TABLE ... RENAME COLUMN, DROP COLUMN and ALTER COLUMN run here and,
// where sqlite3 has the form, through the sqlite3 command as a black box:
// the same scripts succeed or fail alike, tables and views then give the
// same rows and column names, sqlite3 parses every stored statement of our
// file (the views are queried, the triggers fire) and finds it sound.
#include <gtest/gtest.h>

#include "sqlite_script_check.h"
#include "sql_rows.h"

namespace quarn_test {
namespace {

// Column names and rows of each table and view.
std::string shape(const std::vector<std::string>& objects) {
  std::string q = ".headers on\n.mode quote\n";
  for (const auto& t : objects) q += "SELECT * FROM " + t + ";\n";
  return q;
}

DatabaseOptions with_generated_columns() {
  DatabaseOptions o;
  o.enable_generated_columns = 1;
  return o;
}

// Opens a file sqlite3 made here, with generated columns.
void open_generated(SchemaDb& db) {
  db.db = *db_test::open_path(db.path, OpenFlags::Create(), with_generated_columns());
  db.conn = *db.db->connect();
}

TEST(AlterColumn, RenameAgreesWithSqlite) {
  if (!have_sqlite3()) GTEST_SKIP();
  const std::string setup =
      "CREATE TABLE t(id INTEGER PRIMARY KEY, a CHECK (a > 0 AND t.a < 100), b, c AS (a * 2), "
      "UNIQUE (b, a), CHECK (b IS NULL OR b <> a));"
      "CREATE INDEX t_ab ON t(a, b);"
      "CREATE INDEX t_expr ON t(a + 1) WHERE a > 1;"
      "CREATE TABLE tree(id INTEGER PRIMARY KEY, up REFERENCES tree(id), FOREIGN KEY (up) REFERENCES tree(id));"
      "CREATE TABLE child(x, FOREIGN KEY (x) REFERENCES t(a));"
      "CREATE TABLE u(x, a);"
      "CREATE TABLE log(m);"
      "CREATE TRIGGER t_ins AFTER INSERT ON t WHEN new.a > 1 BEGIN "
      "INSERT INTO log VALUES ('ins ' || new.a);"
      "UPDATE u SET x = new.a WHERE a = new.a;"
      "DELETE FROM t WHERE a = new.a + 1000;"
      "INSERT INTO log SELECT a FROM u WHERE u.a = new.a;"
      "INSERT INTO log SELECT x FROM t AS q JOIN u ON u.x = q.a WHERE q.a = -1;"
      "END;"
      "CREATE TRIGGER t_upd AFTER UPDATE OF a ON t BEGIN INSERT INTO log VALUES (old.a || '>' || new.a); END;"
      "CREATE TRIGGER u_ins AFTER INSERT ON u BEGIN UPDATE t SET a = a + 1 WHERE a = new.a; "
      "INSERT INTO log SELECT count(*) FROM t WHERE t.a > 0; END;"
      "CREATE VIEW v1 AS SELECT a, t.a AS q, (SELECT max(a) FROM u) AS m, "
      "(SELECT max(x) FROM u WHERE u.x = t.a) AS k FROM t ORDER BY a;"
      "CREATE VIEW v2 AS SELECT * FROM v1;"
      "CREATE VIEW v3 AS SELECT x.a + 1 AS n FROM t AS x WHERE x.a IN (SELECT a FROM u);"
      "CREATE VIEW v4 AS SELECT * FROM t;"
      "CREATE VIEW v5 AS SELECT a AS a FROM t ORDER BY a;"
      "INSERT INTO t(id, a, b) VALUES (1, 1, 10), (2, 2, 20);"
      "INSERT INTO u VALUES (5, 2);";
  check_against_sqlite({"rename column",
                        setup,
                        {"t", "tree", "child", "u", "log"},
                        {"ALTER TABLE t RENAME COLUMN a TO \"New A\"", "ALTER TABLE t RENAME COLUMN nosuch TO z",
                         "ALTER TABLE t RENAME COLUMN b TO ID", "ALTER TABLE tree RENAME COLUMN ID TO key",
                         "ALTER TABLE u RENAME COLUMN x TO y", "INSERT INTO t(id, \"New A\", b) VALUES (3, 3, 30)",
                         "INSERT INTO t(id, \"New A\", b) VALUES (4, 0, 40)", "INSERT INTO u VALUES (6, 3)",
                         "UPDATE t SET \"New A\" = 7 WHERE id = 1"},
                        "INSERT INTO t(id, \"New A\", b) VALUES (9, 9, 90);\n"
                        "PRAGMA foreign_keys = ON;\n"
                        "INSERT INTO tree VALUES (1, NULL), (2, 1);\n"
                        "INSERT INTO tree VALUES (3, 7);\n"
                        "SELECT * FROM pragma_foreign_key_list('child');\n"
                        "SELECT * FROM pragma_index_xinfo('t_ab');\n" +
                            shape({"t", "tree", "u", "log", "v1", "v2", "v3", "v4", "v5"}),
                        with_generated_columns()});
}

TEST(AlterColumn, DropAgreesWithSqlite) {
  if (!have_sqlite3()) GTEST_SKIP();
  const std::string setup =
      "CREATE TABLE t(id INTEGER PRIMARY KEY, a CHECK (a > 0), b, c AS (b * 2), d TEXT, e UNIQUE, "
      "CHECK (d <> 'x'));"
      "CREATE INDEX t_b ON t(b);"
      "CREATE INDEX t_e ON t(e + 1);"
      "CREATE INDEX t_p ON t(id) WHERE e > 0;"
      "CREATE TABLE one(a);"
      "CREATE TABLE k(a PRIMARY KEY, b);"
      "CREATE TABLE f(a, b, FOREIGN KEY (b) REFERENCES k(a));"
      "CREATE TABLE g(a, b AS (a + 1));"
      "CREATE TABLE s(a INTEGER, b TEXT, c ANY) STRICT;"
      "CREATE TABLE tr(a, b, z);"
      "CREATE TRIGGER tr_ins AFTER INSERT ON tr BEGIN UPDATE tr SET b = new.a; END;"
      "CREATE VIEW vz AS SELECT z FROM tr;"
      "CREATE VIEW vstar AS SELECT * FROM t;"
      "INSERT INTO t(id, a, b, d, e) VALUES (1, 1, 2, 'p', 5), (2, 3, 4, 'q', 6);"
      "INSERT INTO one VALUES (1);"
      "INSERT INTO g(a) VALUES (1);"
      "INSERT INTO s VALUES (1, 'x', 2.5), (2, 'y', x'00');"
      "INSERT INTO tr VALUES (1, 2, 3);"
      "";
  check_against_sqlite(
      {"drop column",
       setup,
       {"t", "one", "g", "s", "tr"},
       {"ALTER TABLE t DROP COLUMN a", "ALTER TABLE t DROP COLUMN C", "ALTER TABLE t DROP COLUMN id",
        "ALTER TABLE t DROP COLUMN b", "ALTER TABLE t DROP COLUMN e", "ALTER TABLE t DROP COLUMN d",
        "ALTER TABLE t DROP COLUMN nosuch", "ALTER TABLE one DROP COLUMN a", "ALTER TABLE k DROP COLUMN a",
        "ALTER TABLE f DROP COLUMN b", "ALTER TABLE f DROP COLUMN a", "ALTER TABLE g DROP COLUMN a",
        "ALTER TABLE g DROP COLUMN b", "ALTER TABLE s DROP COLUMN b", "ALTER TABLE tr DROP COLUMN a",
        "ALTER TABLE tr DROP COLUMN z", "INSERT INTO t(id, b, e) VALUES (3, 5, 7)",
        "INSERT INTO s VALUES (3, 'z')"},
       "INSERT INTO tr(a, b) VALUES (7, 8);\n" + shape({"t", "g", "s", "tr", "vstar"}),
       with_generated_columns()});
}

}  // namespace
}  // namespace quarn_test

namespace quarn_test {
namespace {

// Refusals with their exact texts, each on a fresh copy of one file that
// is left as it was.
TEST(AlterColumn, Refusals) {
  const std::string setup =
      "CREATE TABLE t(id INTEGER PRIMARY KEY, a, b, u UNIQUE, d, e, p, z);"
      "CREATE INDEX t_ab ON t(a, b);"
      "CREATE INDEX t_e ON t(e + 1);"
      "CREATE INDEX t_p ON t(a) WHERE p > 0;"
      "CREATE TABLE pair(x, y, UNIQUE (x, y), CHECK (x <> 'q'));"
      "CREATE TABLE one(a);"
      "CREATE TABLE f(a, b, FOREIGN KEY (b) REFERENCES one(a));"
      "CREATE TABLE g(a, b AS (a + 1));"
      "CREATE TABLE g2(a, k, b AS (a + 1));"
      "CREATE TABLE w(a);"
      "CREATE TRIGGER tr AFTER INSERT ON w BEGIN UPDATE t SET d = 1 WHERE z = new.a; END;"
      "CREATE TRIGGER trw AFTER INSERT ON pair WHEN x > 0 BEGIN SELECT 1; END;"
      "CREATE TRIGGER trb AFTER INSERT ON one BEGIN UPDATE w SET a = one.a; END;"
      "CREATE VIEW vz AS SELECT z FROM t;"
      "INSERT INTO t VALUES (1, 2, 3, 4, 5, 6, 7, 8);";
  struct Case {
    const char* sql;
    const char* error;
  };
  const Case cases[] = {
      {"ALTER TABLE t RENAME COLUMN zz TO q", "no such column: \"zz\""},
      {"ALTER TABLE t RENAME COLUMN a TO B", "duplicate column name: \"B\""},
      {"ALTER TABLE t RENAME COLUMN a TO A", "duplicate column name: \"A\""},
      {"ALTER TABLE t ALTER COLUMN a TO a2 PRIMARY KEY", "Cannot add a PRIMARY KEY column in ALTER TABLE statement"},
      {"ALTER TABLE t ALTER COLUMN a TO a2 UNIQUE", "Cannot add a UNIQUE column in ALTER TABLE statement"},
      {"ALTER TABLE t ALTER COLUMN a TO a2 AS (b) STORED", "cannot add a STORED column"},
      {"ALTER TABLE pair RENAME COLUMN x TO x2", "error in trigger trw: no such column: x"},
      {"ALTER TABLE one RENAME COLUMN a TO a2", "error in trigger trb after rename: no such column: one.a"},
      {"ALTER TABLE one DROP COLUMN zz", "cannot drop column \"zz\": no other columns exist"},
      {"ALTER TABLE t DROP COLUMN zz", "no such column: \"zz\""},
      {"ALTER TABLE t DROP COLUMN ID", "cannot drop column \"ID\": PRIMARY KEY"},
      {"ALTER TABLE t DROP COLUMN u", "cannot drop column \"u\": UNIQUE"},
      {"ALTER TABLE pair DROP COLUMN y", "cannot drop column \"y\": UNIQUE"},
      {"ALTER TABLE t DROP COLUMN b",
       "cannot drop column \"b\": it is referenced in the index t_ab; position in index is 1, position in table is 2"},
      {"ALTER TABLE t DROP COLUMN E", "error in index t_e after drop column: no such column: E"},
      {"ALTER TABLE t DROP COLUMN p", "cannot drop column \"p\": indexed"},
      {"ALTER TABLE pair DROP COLUMN x", "cannot drop column \"x\": UNIQUE"},
      {"ALTER TABLE f DROP COLUMN b",
       "error in table f after drop column: unknown column \"b\" in foreign key definition"},
      {"ALTER TABLE g DROP COLUMN a", "error in table g after drop column: must have at least one non-generated column"},
      {"ALTER TABLE g2 DROP COLUMN a", "error in table g2 after drop column: no such column: a"},
      {"ALTER TABLE t DROP COLUMN z", "error in trigger tr after drop column: no such column: z"},
      {"ALTER TABLE w RENAME COLUMN a TO a2", "error in trigger trb after rename: no such column: one.a"},
  };
  for (const auto& c : cases) {
    SchemaDb db(setup, false);
    open_generated(db);
    const std::string got = run(db.conn, c.sql);
    EXPECT_NE(got.find(c.error), std::string::npos) << c.sql << "\n got: " << got;
    EXPECT_EQ(rows_of(db.conn, "SELECT * FROM t"), "1|2|3|4|5|6|7|8") << c.sql;
  }
  SchemaDb db(setup, false);
  open_generated(db);
  ASSERT_EQ(run(db.conn, "DROP TRIGGER tr"), "");
  EXPECT_NE(run(db.conn, "ALTER TABLE t DROP COLUMN z").find("error in view vz after drop column: no such column: z"),
            std::string::npos);
}

}  // namespace
}  // namespace quarn_test
