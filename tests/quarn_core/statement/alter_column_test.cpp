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
  // Headers bring the column names into the comparison, and quote mode separates the text '1' from
  // the integer 1 and shows NULL. Dot-commands must start on a line of their own, so text placed
  // in front of this result has to end in a newline.
  std::string q = ".headers on\n.mode quote\n";
  for (const auto& t : objects) q += "SELECT * FROM " + t + ";\n";
  return q;
}

// The schemas here contain columns declared with AS (...), so the database is opened with
// generated columns enabled.
DatabaseOptions with_generated_columns() {
  DatabaseOptions o;
  o.enable_generated_columns = 1;
  return o;
}

// Opens a file sqlite3 made here, with generated columns.
void open_generated(SchemaDb& db) {
  db.db = *db_test::open_path(db.path, OpenFlags::Create(), with_generated_columns());
  // The connection must belong to the database just opened, so the two are set in this order.
  db.conn = *db.db->connect();
}

TEST(AlterColumn, RenameAgreesWithSqlite) {
  if (!have_sqlite3()) GTEST_SKIP();
  // Column t.a appears bare, qualified, through aliases, as new.a and old.a, and in checks, a
  // computed column, indexes, a foreign key of another table, triggers and views. Table u has a
  // column `a` as well, so a rename has to resolve each mention: in "UPDATE u SET x = new.a WHERE
  // a = new.a" the bare `a` is u's and must stay, while both new.a change.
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
      "CREATE VIEW v6 AS SELECT a, count(*) AS n FROM t GROUP BY a HAVING a > 0 UNION ALL SELECT x, 0 FROM u;"
      "CREATE VIEW v7 AS SELECT a, row_number() OVER (ORDER BY a) AS r, sum(b) OVER (PARTITION BY a) AS s FROM t;"
      "CREATE VIEW v8 AS SELECT t.a, u.a AS ua FROM t LEFT JOIN u ON u.a = t.a WHERE t.b IS NOT NULL;"
      "INSERT INTO t(id, a, b) VALUES (1, 1, 10), (2, 2, 20);"
      "INSERT INTO u VALUES (5, 2);"
      "CREATE TABLE seq(id INTEGER PRIMARY KEY AUTOINCREMENT, v);"
      "INSERT INTO seq(v) VALUES (1), (2);"
      "DELETE FROM seq WHERE id = 2;";
  // The statements build on each other, so later ones already use the new names. "New A" needs
  // quotes wherever it is written into stored SQL. The rename of b to ID collides with id because
  // names ignore case, and the row with "New A" = 0 breaks the renamed check a > 0. In seq, id 2
  // was handed out and deleted, so the insert after both renames must get key 3. The closing
  // script inserts a tree row pointing at the absent key 7 to show that the renamed foreign key is
  // still enforced.
  check_against_sqlite_in_both_modes({"rename column",
                        setup,
                        {"t", "tree", "child", "u", "log", "seq"},
                        {"ALTER TABLE t RENAME COLUMN a TO \"New A\"", "ALTER TABLE t RENAME COLUMN nosuch TO z",
                         "ALTER TABLE t RENAME COLUMN b TO ID", "ALTER TABLE tree RENAME COLUMN ID TO key",
                         "ALTER TABLE u RENAME COLUMN x TO y", "INSERT INTO t(id, \"New A\", b) VALUES (3, 3, 30)",
                         "INSERT INTO t(id, \"New A\", b) VALUES (4, 0, 40)", "INSERT INTO u VALUES (6, 3)",
                         "UPDATE t SET \"New A\" = 7 WHERE id = 1", "ALTER TABLE seq RENAME COLUMN v TO w",
                         "ALTER TABLE seq RENAME COLUMN id TO key", "INSERT INTO seq(w) VALUES (3)"},
                        "INSERT INTO t(id, \"New A\", b) VALUES (9, 9, 90);\n"
                        "PRAGMA foreign_keys = ON;\n"
                        "INSERT INTO tree VALUES (1, NULL), (2, 1);\n"
                        "INSERT INTO tree VALUES (3, 7);\n"
                        "SELECT * FROM pragma_foreign_key_list('child');\n"
                        "SELECT * FROM pragma_index_xinfo('t_ab');\n" +
                            shape({"t", "tree", "u", "log", "v1", "v2", "v3", "v4", "v5", "v6", "v7", "v8"}),
                        with_generated_columns()});
}

TEST(AlterColumn, DropAgreesWithSqlite) {
  if (!have_sqlite3()) GTEST_SKIP();
  // Each table gives a column a different reason to stay or go. The check on t.a belongs to that
  // column and goes with it, while the check on d belongs to the table and holds d back. In t, e
  // is UNIQUE and b is indexed; g.a feeds a computed column; tr.a is used by a trigger and tr.z by
  // a view.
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
  // The order matters: the computed column c goes before b is tried, so that the index on b is
  // what stands in the way. The insert of two values into s fits only if s.b was really dropped.
  // The final insert into tr fires tr_ins, which still needs new.a and sets b to 7 in every row of
  // tr.
  check_against_sqlite_in_both_modes(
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
  // The dependants are spread so that a refusal can be traced to one rule: an index column, an
  // index expression, a partial index condition, a table constraint, a foreign key, a computed
  // column, a trigger or a view. The single row of t holds 1 to 8, one value per column, so a lost
  // or shifted column would show.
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
  // `error` has to occur within the message; it need not be the whole of it.
  struct Case {
    const char* sql;
    const char* error;
  };
  // Some texts depend on which check comes first. Table `one` reports that no other columns exist
  // even for the unknown zz, and renaming a to A collides with the column itself because case is
  // ignored. Positions count from 0: in t_ab(a, b) column b is 1, in t(id, a, b, ...) it is 2.
  // Trigger trb mentions one.a where that name does not resolve, so it blocks a rename in table w
  // as well as in table one.
  const Case cases[] = {
      {"ALTER TABLE t RENAME COLUMN zz TO q", "no such column: \"zz\""},
      {"ALTER TABLE t RENAME COLUMN a TO B", "duplicate column name: \"B\""},
      {"ALTER TABLE t RENAME COLUMN a TO A", "duplicate column name: \"A\""},
      {"ALTER TABLE t ALTER COLUMN a TO a2 PRIMARY KEY", "Cannot add a PRIMARY KEY column in ALTER TABLE statement"},
      {"ALTER TABLE t ALTER COLUMN a TO a2 UNIQUE", "Cannot add a UNIQUE column in ALTER TABLE statement"},
      {"ALTER TABLE t ALTER COLUMN a TO a2 AS (b) STORED", "cannot add a STORED column"},
      {"ALTER TABLE t ALTER COLUMN u TO u2 TEXT", "cannot alter column \"u\": UNIQUE"},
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
    // A new file per case, so that no statement sees what an earlier one did.
    SchemaDb db(setup, false);
    open_generated(db);
    const std::string got = run(db.conn, c.sql);
    EXPECT_NE(got.find(c.error), std::string::npos) << c.sql << "\n got: " << got;
    // Read after each case, including those aimed at other tables: a refused statement must not
    // have changed t either.
    EXPECT_EQ(rows_of(db.conn, "SELECT * FROM t"), "1|2|3|4|5|6|7|8") << c.sql;
  }
  SchemaDb db(setup, false);
  open_generated(db);
  // Both tr and vz use column z, and the trigger is reported first, as the list above expects.
  // With the trigger gone, the same drop must reach the view and fail there.
  ASSERT_EQ(run(db.conn, "DROP TRIGGER tr"), "");
  EXPECT_NE(run(db.conn, "ALTER TABLE t DROP COLUMN z").find("error in view vz after drop column: no such column: z"),
            std::string::npos);
}

}  // namespace
}  // namespace quarn_test

namespace quarn_test {
namespace {

// ALTER COLUMN, which sqlite3 lacks: the rows are re-encoded when the
// stored form changes, tested against the new definition whether or not
// they are, and a refused change leaves the file as it was. sqlite3 reads
// the result and finds it sound.
TEST(AlterColumn, AlterRewritesAndChecksRows) {
  if (!have_sqlite3()) GTEST_SKIP();
  // The values are chosen so that a new definition splits them: x is NULL in one row and 5 in the
  // other, n is 1 and 22, and p holds just the keys 1 and 22. A reference to p therefore fits n
  // but not x, and a check n2 < 10 fails at the second row.
  const std::string setup =
      "CREATE TABLE t(id INTEGER PRIMARY KEY AUTOINCREMENT, n INTEGER, x, s TEXT);"
      "CREATE INDEX t_n ON t(n);"
      "CREATE VIEW v AS SELECT n FROM t;"
      "CREATE TABLE z(a ANY, b INTEGER) STRICT;"
      "CREATE TABLE g(a, b AS (a + 1), c);"
      "CREATE TABLE p(k INTEGER PRIMARY KEY);"
      "INSERT INTO p VALUES (1), (22);"
      "INSERT INTO g(a, c) VALUES (1, 'one'), (2, 'two');"
      "INSERT INTO t(n, x, s) VALUES (1, NULL, '10'), (22, 5, '7');"
      "INSERT INTO z VALUES ('text', 1), (3, 2);";
  // `query` uses the new column name where the change is accepted and the old one where it is
  // refused, so it also shows which definition the file ended up with.
  struct Case {
    const char* sql;
    const char* error;  // empty: accepted
    const char* query;
    const char* rows;
  };
  // The reference from x to p(k) appears twice: with foreign keys enforced the 5 has no parent and
  // the change is refused, while the NULL would pass; without enforcement the same statement is
  // accepted and the rows stay as they are. In the strict table z, the value 'text' cannot become
  // an INTEGER. Looking up n2 = '22' finds its row only if value and comparison are both text by
  // then.
  const Case cases[] = {
      // INTEGER to TEXT: every value is stored as text now, the index too.
      {"ALTER TABLE t ALTER COLUMN n TO n2 TEXT", "", "SELECT n2, typeof(n2) FROM t WHERE n2 = '22'", "22|text"},
      {"ALTER TABLE t ALTER COLUMN s TO s2 INTEGER", "", "SELECT s2, typeof(s2) FROM t ORDER BY id", "10|integer\n7|integer"},
      {"ALTER TABLE t ALTER COLUMN n TO n2 INT", "", "SELECT * FROM v", "1\n22"},
      {"ALTER TABLE t ALTER COLUMN x TO x2 NOT NULL", "NOT NULL constraint failed", "SELECT quote(x) FROM t ORDER BY id",
       "NULL\n5"},
      {"ALTER TABLE t ALTER COLUMN n TO n2 CHECK (n2 < 10)", "CHECK constraint failed", "SELECT n FROM t ORDER BY id",
       "1\n22"},
      {"ALTER TABLE t ALTER COLUMN n TO n2 CHECK (n2 < 100)", "", "SELECT n2 FROM t ORDER BY id", "1\n22"},
      {"ALTER TABLE z ALTER COLUMN a TO a2 INTEGER", "cannot store TEXT value in INTEGER column z.a2",
       "SELECT a FROM z ORDER BY b", "text\n3"},
      {"ALTER TABLE z ALTER COLUMN b TO b2 TEXT", "", "SELECT b2, typeof(b2) FROM z ORDER BY b2", "1|text\n2|text"},
      // The key stops being the rowid alias: it keeps its values, and the
      // AUTOINCREMENT counter goes with the keyword.
      {"ALTER TABLE t ALTER COLUMN id TO key INTEGER", "",
       "SELECT key, n, (SELECT count(*) FROM sqlite_sequence) FROM t ORDER BY key", "1|1|0\n2|22|0"},
      // A computed column becomes a stored one (empty) and the other way.
      {"ALTER TABLE g ALTER COLUMN b TO b2", "", "SELECT a, quote(b2), c FROM g ORDER BY a", "1|NULL|one\n2|NULL|two"},
      {"ALTER TABLE g ALTER COLUMN c TO c2 AS (a * 10)", "", "SELECT a, b, c2 FROM g ORDER BY a", "1|2|10\n2|3|20"},
      {"ALTER TABLE g ALTER COLUMN c TO c2 AS (a) STORED", "cannot add a STORED column", "SELECT c FROM g ORDER BY a",
       "one\ntwo"},
      // With foreign keys enforced the values become checked references.
      {"PRAGMA foreign_keys = ON; ALTER TABLE t ALTER COLUMN x TO x2 REFERENCES p(k)", "FOREIGN KEY constraint failed",
       "SELECT quote(x) FROM t ORDER BY id", "NULL\n5"},
      {"PRAGMA foreign_keys = ON; ALTER TABLE t ALTER COLUMN n TO n2 REFERENCES p(k)", "",
       "SELECT n2 FROM t ORDER BY id", "1\n22"},
      {"ALTER TABLE t ALTER COLUMN x TO x2 REFERENCES p(k)", "", "SELECT quote(x2) FROM t ORDER BY id", "NULL\n5"},
      {"ALTER TABLE t ALTER COLUMN n TO n2 COLLATE NOCASE", "cannot change the collation of column \"n\": it is indexed",
       "SELECT n FROM t ORDER BY id", "1\n22"},
  };
  for (const auto& c : cases) {
    SchemaDb db(setup, false);
    open_generated(db);
    const std::string got = run(db.conn, c.sql);
    if (*c.error) {
      EXPECT_NE(got.find(c.error), std::string::npos) << c.sql << "\n got: " << got;
    } else {
      EXPECT_EQ(got, "") << c.sql;
    }
    EXPECT_EQ(rows_of(db.conn, c.query), c.rows) << c.sql;
    // Closed first, so that sqlite3 reads the finished file and not one that is still open here.
    db.close();
    // The integrity check compares index entries with table rows, so it would catch a column that
    // was re-encoded in the table but not in its index.
    EXPECT_EQ(db.sqlite("PRAGMA integrity_check;"), "ok") << c.sql;
    // The same query must give the same rows in sqlite3, which parses the rewritten schema itself
    // to answer it.
    EXPECT_EQ(db.sqlite(c.query + std::string(";")), c.rows) << c.sql;
  }
}

}  // namespace
}  // namespace quarn_test

namespace quarn_test {
namespace {

// Temporary triggers and views over a main table follow a renamed column;
// a second connection reads the new shape; a dropped column is gone for
// the temporary view that read the table through *.
TEST(AlterColumn, TemporaryObjectsAndOtherConnections) {
  SchemaDb db("CREATE TABLE t(a, b); CREATE TABLE log(m); INSERT INTO t VALUES (1, 2);");
  // The temporary objects name main.t from another schema, so the rename has to look beyond the
  // schema of the altered table. The row (1, 2) is older than the trigger and therefore never
  // reaches the log.
  ASSERT_EQ(run(db.conn,
                "CREATE TEMP TRIGGER tt AFTER INSERT ON main.t BEGIN INSERT INTO log VALUES (new.a); END;"
                "CREATE TEMP VIEW tv AS SELECT a, b FROM main.t;"
                "CREATE TEMP VIEW star AS SELECT * FROM main.t"),
            "");
  auto second = *db.db->connect();
  // Makes the second connection read the table under its old definition before the change, so that
  // its later queries have to notice the new schema.
  ASSERT_EQ(rows_of(second, "SELECT * FROM t"), "1|2");
  ASSERT_EQ(run(db.conn, "ALTER TABLE t RENAME COLUMN a TO z"), "");
  // Fires the temporary trigger after the rename; 3 is logged only if its body now reads new.z.
  ASSERT_EQ(run(db.conn, "INSERT INTO t VALUES (3, 4)"), "");
  EXPECT_EQ(rows_of(db.conn, "SELECT * FROM log"), "3");
  EXPECT_EQ(rows_of(db.conn, "SELECT z, b FROM tv ORDER BY z"), "1|2\n3|4");
  // The stored text must have changed too, not just the trigger held in memory.
  EXPECT_NE(rows_of(db.conn, "SELECT sql FROM temp.sqlite_schema WHERE name = 'tt'").find("VALUES (new.z)"),
            std::string::npos);
  EXPECT_EQ(rows_of(second, "SELECT z FROM t ORDER BY z"), "1\n3");
  // View tv names b and is dropped first, so that it does not depend on the column being removed.
  // View star reads * and can stay: it simply shows one column fewer.
  ASSERT_EQ(run(db.conn, "DROP VIEW tv; ALTER TABLE t DROP COLUMN b"), "");
  EXPECT_EQ(rows_of(db.conn, "SELECT * FROM star ORDER BY z"), "1\n3");
  // A single value fits now that z is the one column left. The trigger adds its 5 to the log after
  // the 3.
  ASSERT_EQ(run(db.conn, "INSERT INTO t VALUES (5)"), "");
  EXPECT_EQ(rows_of(db.conn, "SELECT * FROM log"), "3\n5");
  EXPECT_EQ(rows_of(second, "SELECT * FROM t ORDER BY z"), "1\n3\n5");
  EXPECT_EQ(rows_of(db.conn, "PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace quarn_test

namespace quarn_test {
namespace {

// Rows written back through the cursor that reads them: records that grow
// or shrink move cells across pages, and every row is still visited once.
TEST(AlterColumn, RewriteSpansManyPages) {
  if (!have_sqlite3()) GTEST_SKIP();
  // The pad length runs from 0 to 96 bytes, so the records differ in size and cells do not line up
  // from page to page. The largest n, 4000 * 1000003 = 4000012000, takes 6 bytes as a stored
  // integer and 10 as text, so the change to TEXT makes its record longer.
  const std::string setup =
      "CREATE TABLE big(id INTEGER PRIMARY KEY, n INTEGER, pad BLOB, tail);"
      "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r WHERE i < 4000) "
      "INSERT INTO big SELECT i, i * 1000003, zeroblob(i % 97), i FROM r;";
  // The count and the sums expose rows that were lost or damaged. The number of distinct types
  // must be 1: a row the rewrite passed over would still hold an integer and make it 2.
  const std::string check = "SELECT count(*), sum(CAST(n2 AS INTEGER)), sum(tail), count(DISTINCT typeof(n2)) FROM big";
  SchemaDb db(setup, false);
  // sqlite3 computes the expected line from the original rows, before anything is altered. The
  // literal 1 stands in the place of the type count.
  const std::string want = db.sqlite("SELECT count(*), sum(n), sum(tail), 1 FROM big;");
  db.open();
  // This step lengthens the records, and the drop of pad after it shortens them, so cells move in
  // both directions.
  ASSERT_EQ(run(db.conn, "ALTER TABLE big ALTER COLUMN n TO n2 TEXT"), "");
  ASSERT_EQ(run(db.conn, "ALTER TABLE big DROP COLUMN pad"), "");
  EXPECT_EQ(rows_of(db.conn, check), want);
  db.close();
  EXPECT_EQ(db.sqlite(check + ";"), want);
  EXPECT_EQ(db.sqlite("PRAGMA integrity_check;"), "ok");
}

}  // namespace
}  // namespace quarn_test

namespace quarn_test {
namespace {

// A table of an attached database under an alias that needs quoting: its
// schema table is rewritten and read back, the main database's table of
// the same name stays as it was.
TEST(AlterColumn, AttachedDatabase) {
  if (!have_sqlite3()) GTEST_SKIP();
  // The index on `a` makes the rename reach a second stored statement in the attached schema.
  SchemaDb other("CREATE TABLE t(a, b, c); CREATE INDEX t_a ON t(a); INSERT INTO t VALUES (1, 2, 3);");
  // Closed here because the other database opens the same file through ATTACH.
  other.close();
  // Has the same table name and columns as the attached file, so a change applied to the wrong
  // schema would find a table to alter.
  SchemaDb db("CREATE TABLE t(a, b, c);", false);
  // ATTACH is an option of the database, so the file is opened by hand with it enabled.
  DatabaseOptions attach_on;
  attach_on.enable_attach = 1;
  db.db = *db_test::open_path(db.path, OpenFlags::Create(), attach_on);
  db.conn = *db.db->connect();
  // The space in the alias means that a statement built around the schema name works only if the
  // name is quoted.
  ASSERT_EQ(run(db.conn, "ATTACH '" + other.path + "' AS \"my db\""), "");
  ASSERT_EQ(run(db.conn, "ALTER TABLE \"my db\".t RENAME COLUMN a TO z"), "");
  ASSERT_EQ(run(db.conn, "ALTER TABLE \"my db\".t DROP COLUMN b"), "");
  ASSERT_EQ(run(db.conn, "ALTER TABLE \"my db\".t ALTER COLUMN c TO c2 TEXT"), "");
  EXPECT_EQ(rows_of(db.conn, "SELECT z, c2, typeof(c2) FROM \"my db\".t WHERE z = 1"), "1|3|text");
  // Names the three old columns of the main table, which has no rows, so the result is empty.
  EXPECT_EQ(rows_of(db.conn, "SELECT a, b, c FROM main.t"), "");
  db.close();
  // Columns z and c2 are what remains after the drop of b. sqlite3 reads the attached file on its
  // own here, so its schema has to stand without the main database.
  EXPECT_EQ(other.sqlite("SELECT * FROM t; PRAGMA integrity_check;"), "1|3\nok");
}

}  // namespace
}  // namespace quarn_test

namespace quarn_test {
namespace {

// Rows are written again only when their stored form changes: a new
// affinity does, a type of the same affinity does not (the program then
// has one Insert fewer: the schema table's).
TEST(AlterColumn, RewriteOnlyWhenTheStoredFormChanges) {
  SchemaDb db("CREATE TABLE t(n INTEGER, s); INSERT INTO t VALUES (1, 2);");
  // EXPLAIN lists the program without running it, so the table keeps its shape and each statement
  // starts from the same definition. The bars around the name match a whole column of the listing,
  // which keeps names such as IdxInsert out of the count.
  auto inserts = [&](const std::string& alter) {
    const std::string program = rows_of(db.conn, "EXPLAIN " + alter);
    size_t n = 0;
    for (size_t at = program.find("|Insert|"); at != std::string::npos; at = program.find("|Insert|", at + 1)) ++n;
    return n;
  };
  // INTEGER and INT have the same affinity, so the rows stay as they are and this count covers the
  // schema table alone. It is the baseline for the comparisons below.
  const size_t same = inserts("ALTER TABLE t ALTER COLUMN n TO n2 INT");
  EXPECT_GT(same, 0u);
  // TEXT changes how the value 1 is stored, which adds one Insert for the loop that writes the
  // rows back.
  EXPECT_EQ(inserts("ALTER TABLE t ALTER COLUMN n TO n2 TEXT"), same + 1);
  // BIGINT contains INT and so has integer affinity. NOT NULL means the rows have to be read and
  // tested, but a test alone must not add a write.
  EXPECT_EQ(inserts("ALTER TABLE t ALTER COLUMN n TO n2 BIGINT NOT NULL"), same);
  EXPECT_EQ(inserts("ALTER TABLE t RENAME COLUMN n TO n2"), same);
}

}  // namespace
}  // namespace quarn_test
