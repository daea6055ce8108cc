// PRAGMA foreign_key_check where the SQL compare scripts cannot go: tables
// without rowid (made by sqlite3), attached databases, the texts of its
// errors and schemas whose keys name columns that are not there.
#include <gtest/gtest.h>

#include <filesystem>

#include "../sql_harness.h"

namespace quarn_test {
namespace {

TEST(ForeignKeyCheck, TablesWithoutRowidAgreeWithSqlite) {
  if (!have_sqlite3()) GTEST_SKIP();
  // Keys through a WITHOUT ROWID parent's primary key, from a child with
  // and without rowids; a self-reference that a row satisfies itself.
  const std::string setup =
      "CREATE TABLE wp(k TEXT PRIMARY KEY, v) WITHOUT ROWID;"
      "INSERT INTO wp VALUES ('a', 1), ('10', 2);"
      "CREATE TABLE wc(id PRIMARY KEY, k REFERENCES wp, self REFERENCES wc) WITHOUT ROWID;"
      "INSERT INTO wc VALUES (1, 'a', NULL), (2, 'b', 1), (3, 'a', 9), (4, NULL, 4), (5, 10, 3);"
      "CREATE TABLE rc(x REFERENCES wp(k), y INTEGER);"
      "INSERT INTO rc VALUES ('a', 1), ('A', 2), (10, 3), (NULL, 4);";
  SqlDb db(setup);
  for (const char* q : {"PRAGMA foreign_key_check", "PRAGMA foreign_key_check(wc)", "PRAGMA foreign_key_check(rc)",
                        "SELECT * FROM pragma_foreign_key_check('wc') WHERE rowid IS NULL"}) {
    EXPECT_EQ(db.text(q), db.sqlite_text(q)) << q;
  }
}

TEST(ForeignKeyCheck, AttachedAndTemporaryDatabases) {
  if (!have_sqlite3()) GTEST_SKIP();
  db_test::TempDir dir;
  const std::string aux = dir / "aux.db", copy = dir / "aux_copy.db";
  // The attached child's parent is the attached p, not main's.
  db_test::sqlite(aux,
                  "CREATE TABLE p(id INTEGER PRIMARY KEY); INSERT INTO p VALUES (3);"
                  "CREATE TABLE ac(x REFERENCES p); INSERT INTO ac VALUES (3), (4), (NULL);");
  std::filesystem::copy_file(aux, copy);
  DatabaseOptions opts;
  opts.enable_attach = 1;
  const std::string setup =
      "CREATE TABLE p(id INTEGER PRIMARY KEY); INSERT INTO p VALUES (4);"
      "CREATE TABLE c(x REFERENCES p); INSERT INTO c VALUES (3), (4);";
  SqlDb db(setup, opts);
  ASSERT_EQ(db.error("ATTACH '" + aux + "' AS aux"), "");
  ASSERT_EQ(db.error("CREATE TEMP TABLE tc(x REFERENCES p)"), "");
  ASSERT_EQ(db.error("INSERT INTO tc VALUES (4)"), "");
  const std::string before = "ATTACH '" + copy + "' AS aux; CREATE TEMP TABLE tc(x REFERENCES p);"
                             " INSERT INTO tc VALUES (4);\n";
  // No database named: main only; a table named alone is found wherever it
  // is.
  for (const char* q : {"PRAGMA foreign_key_check", "PRAGMA aux.foreign_key_check", "PRAGMA aux.foreign_key_check(ac)",
                        "PRAGMA foreign_key_check(ac)", "PRAGMA temp.foreign_key_check", "PRAGMA foreign_key_check(tc)"}) {
    EXPECT_EQ(db.text(q), db.sqlite_text(before + q)) << q;
  }
  EXPECT_EQ(db.text("PRAGMA aux.foreign_key_check(ac)"), "'ac'|2|'p'|0");
  EXPECT_EQ(db.error("PRAGMA main.foreign_key_check(ac)"), "Parse error: no such table: main.ac");
  EXPECT_EQ(db.error("PRAGMA aux.foreign_key_check(c)"), "Parse error: no such table: aux.c");
}

// The texts sqlite3 gives (checked by running it), for the statement and
// for the table-valued form.
TEST(ForeignKeyCheck, ErrorTexts) {
  SqlDb db(
      "CREATE TABLE p(id INTEGER PRIMARY KEY, u); CREATE VIEW v AS SELECT 1 AS id;"
      "CREATE TABLE c_u(x REFERENCES p(u)); CREATE TABLE c_v(x REFERENCES v); CREATE TABLE c_two(x, y, FOREIGN KEY (x, y) REFERENCES p);");
  const struct {
    const char* sql;
    const char* error;
  } cases[] = {
      {"PRAGMA foreign_key_check(NoSuch)", "Parse error: no such table: NoSuch"},
      {"PRAGMA MAIN.foreign_key_check(NoSuch)", "Parse error: no such table: main.NoSuch"},
      {"PRAGMA temp.foreign_key_check(NoSuch)", "Parse error: no such table: temp.NoSuch"},
      {"PRAGMA foreign_key_check(1)", "Parse error: no such table: 1"},
      {"PRAGMA foreign_key_check(c_u)", "foreign key mismatch - \"c_u\" referencing \"p\""},
      {"PRAGMA foreign_key_check(c_v)", "foreign key mismatch - \"c_v\" referencing \"v\""},
      {"PRAGMA foreign_key_check(c_two)", "foreign key mismatch - \"c_two\" referencing \"p\""},
      {"SELECT * FROM pragma_foreign_key_check('nosuch')", "Parse error: no such table: nosuch"},
  };
  for (const auto& c : cases) EXPECT_EQ(db.error(c.sql), c.error) << c.sql;
}

// A key naming a column its table does not have (a schema row written past
// sqlite3's own checks) fails the check with a mismatch, not a crash.
TEST(ForeignKeyCheck, KeysOnMissingColumns) {
  SqlDb db(
      "CREATE TABLE p(id INTEGER PRIMARY KEY); CREATE TABLE c(x, y); INSERT INTO c VALUES (1, 2);"
      "CREATE TABLE g(x); INSERT INTO g VALUES (1);"
      "PRAGMA writable_schema = ON;"
      "UPDATE sqlite_schema SET sql = 'CREATE TABLE c(x, y, FOREIGN KEY (nosuch) REFERENCES p)' WHERE name = 'c';"
      "UPDATE sqlite_schema SET sql = 'CREATE TABLE g(x, FOREIGN KEY (nosuch) REFERENCES gone)' WHERE name = 'g';");
  if (!db.connection()) return;
  EXPECT_EQ(db.error("PRAGMA foreign_key_check(c)"), "foreign key mismatch - \"c\" referencing \"p\"");
  EXPECT_EQ(db.error("PRAGMA foreign_key_check(g)"), "foreign key mismatch - \"g\" referencing \"gone\"");
}

}  // namespace
}  // namespace quarn_test
