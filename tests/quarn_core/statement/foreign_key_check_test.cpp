// PRAGMA foreign_key_check where the SQL compare scripts cannot go: tables
// without rowid (made by sqlite3), attached databases, the texts of its
// errors and schemas whose keys name columns that are not there.
#include <gtest/gtest.h>

#include <filesystem>

#include "../database_test_util.h"
#include "../sqlite_oracle.h"
#include "quarn_core/database.h"
#include "sql_rows.h"

namespace quarn_test {
namespace {

using namespace quarn_core;

// A file made by sqlite3 from `setup`, opened here; sqlite3 answers on a
// copy taken before the open, after `prelude`.
struct CheckDb {
  db_test::TempDir dir;
  std::string path = dir / "ours.db", copy = dir / "theirs.db";
  std::shared_ptr<Database> db;
  std::shared_ptr<Connection> conn;

  explicit CheckDb(const std::string& setup, const DatabaseOptions& opts = {}) {
    db_test::sqlite(path, setup);
    std::filesystem::copy_file(path, copy);
    auto d = db_test::open_path(path, OpenFlags::Create(), opts);
    EXPECT_TRUE(d) << (d ? "" : d.error().to_string());
    if (!d) return;
    db = *d;
    conn = *db->connect();
  }
  ~CheckDb() {
    if (conn) (void)conn->close();
  }
  std::string ours(const std::string& sql) const { return rows_of(conn, sql, RowsStyle{"", true}); }
  std::string theirs(const std::string& sql, const std::string& prelude = "") const {
    return db_test::sqlite(copy, prelude + sql + ";");
  }
};

TEST(ForeignKeyCheck, TablesWithoutRowidAgreeWithSqlite) {
  if (!have_sqlite3()) GTEST_SKIP();
  // Keys through a WITHOUT ROWID parent's primary key (one column and two,
  // the second declared in the other order), from children with and
  // without rowids; a self-reference that a row satisfies itself.
  CheckDb db(
      "CREATE TABLE wp(k TEXT PRIMARY KEY, v) WITHOUT ROWID;"
      "INSERT INTO wp VALUES ('a', 1), ('10', 2);"
      "CREATE TABLE wc(id PRIMARY KEY, k REFERENCES wp, self REFERENCES wc) WITHOUT ROWID;"
      "INSERT INTO wc VALUES (1, 'a', NULL), (2, 'b', 1), (3, 'a', 9), (4, NULL, 4), (5, 10, 3);"
      "CREATE TABLE rc(x REFERENCES wp(k), y INTEGER);"
      "INSERT INTO rc VALUES ('a', 1), ('A', 2), (10, 3), (NULL, 4);"
      "CREATE TABLE w2(a INT, b TEXT, PRIMARY KEY (b, a)) WITHOUT ROWID; INSERT INTO w2 VALUES (1, 'x');"
      "CREATE TABLE c2(p, q, FOREIGN KEY (p, q) REFERENCES w2(a, b));"
      "INSERT INTO c2 VALUES ('1', 'x'), (1, 'y'), ('x', 1);");
  ASSERT_TRUE(db.conn);
  const char* queries[] = {"PRAGMA foreign_key_check(wc)", "PRAGMA foreign_key_check(rc)",
                           "PRAGMA foreign_key_check(c2)", "SELECT * FROM pragma_foreign_key_check('wc') WHERE rowid IS NULL"};
  for (const char* q : queries) EXPECT_EQ(db.ours(q), db.theirs(q)) << q;
  EXPECT_EQ(db.ours("PRAGMA foreign_key_check(wc)"), "wc||wp|1\nwc||wc|0");
}

TEST(ForeignKeyCheck, AttachedAndTemporaryDatabases) {
  if (!have_sqlite3()) GTEST_SKIP();
  DatabaseOptions opts;
  opts.enable_attach = 1;
  CheckDb db(
      "CREATE TABLE p(id INTEGER PRIMARY KEY); INSERT INTO p VALUES (4);"
      "CREATE TABLE c(x REFERENCES p); INSERT INTO c VALUES (3), (4);",
      opts);
  ASSERT_TRUE(db.conn);
  // The attached child's parent is the attached p, not main's.
  const std::string aux = db.dir / "aux.db", aux_copy = db.dir / "aux_copy.db";
  db_test::sqlite(aux,
                  "CREATE TABLE p(id INTEGER PRIMARY KEY); INSERT INTO p VALUES (3);"
                  "CREATE TABLE ac(x REFERENCES p); INSERT INTO ac VALUES (3), (4), (NULL);");
  std::filesystem::copy_file(aux, aux_copy);
  const std::string temp = "CREATE TEMP TABLE tc(x REFERENCES p); INSERT INTO tc VALUES (4);";
  ASSERT_EQ(run(db.conn, "ATTACH '" + aux + "' AS aux;" + temp), "");
  const std::string prelude = "ATTACH '" + aux_copy + "' AS aux;" + temp + "\n";
  // No database named: main only; a table named alone is found wherever it
  // is.
  for (const char* q : {"PRAGMA foreign_key_check", "PRAGMA aux.foreign_key_check", "PRAGMA aux.foreign_key_check(ac)",
                        "PRAGMA foreign_key_check(ac)", "PRAGMA temp.foreign_key_check", "PRAGMA foreign_key_check(tc)",
                        "SELECT * FROM pragma_foreign_key_check('tc')"}) {
    EXPECT_EQ(db.ours(q), db.theirs(q, prelude)) << q;
  }
  EXPECT_EQ(db.ours("PRAGMA aux.foreign_key_check(ac)"), "ac|2|p|0");
  EXPECT_EQ(db.ours("PRAGMA main.foreign_key_check(ac)"), "error: no such table: main.ac");
  EXPECT_EQ(db.ours("PRAGMA aux.foreign_key_check(c)"), "error: no such table: aux.c");
}

// The texts sqlite3 gives (checked by running it), for the statement and
// for the table-valued form; a key naming a column its table does not have
// (a schema row written past sqlite3's own checks) is a mismatch too.
TEST(ForeignKeyCheck, ErrorTexts) {
  CheckDb db(
      "CREATE TABLE p(id INTEGER PRIMARY KEY, u); CREATE VIEW v AS SELECT 1 AS id;"
      "CREATE TABLE c_u(x REFERENCES p(u)); CREATE TABLE c_v(x REFERENCES v);"
      "CREATE TABLE c_two(x, y, FOREIGN KEY (x, y) REFERENCES p);"
      "CREATE TABLE c(x, y); INSERT INTO c VALUES (1, 2); CREATE TABLE g(x); INSERT INTO g VALUES (1);"
      "PRAGMA writable_schema = ON;"
      "UPDATE sqlite_schema SET sql = 'CREATE TABLE c(x, y, FOREIGN KEY (nosuch) REFERENCES p)' WHERE name = 'c';"
      "UPDATE sqlite_schema SET sql = 'CREATE TABLE g(x, FOREIGN KEY (nosuch) REFERENCES gone)' WHERE name = 'g';");
  ASSERT_TRUE(db.conn);
  const struct {
    const char* sql;
    const char* error;
  } cases[] = {
      {"PRAGMA foreign_key_check(NoSuch)", "no such table: NoSuch"},
      {"PRAGMA MAIN.foreign_key_check(NoSuch)", "no such table: main.NoSuch"},
      {"PRAGMA temp.foreign_key_check(NoSuch)", "no such table: temp.NoSuch"},
      {"PRAGMA foreign_key_check(1)", "no such table: 1"},
      {"SELECT * FROM pragma_foreign_key_check('nosuch')", "no such table: nosuch"},
      {"PRAGMA foreign_key_check(c_u)", "foreign key mismatch - \"c_u\" referencing \"p\""},
      {"PRAGMA foreign_key_check(c_v)", "foreign key mismatch - \"c_v\" referencing \"v\""},
      {"PRAGMA foreign_key_check(c_two)", "foreign key mismatch - \"c_two\" referencing \"p\""},
      {"PRAGMA foreign_key_check(c)", "foreign key mismatch - \"c\" referencing \"p\""},
      {"PRAGMA foreign_key_check(g)", "foreign key mismatch - \"g\" referencing \"gone\""},
  };
  for (const auto& c : cases) EXPECT_EQ(db.ours(c.sql), std::string("error: ") + c.error) << c.sql;
}

}  // namespace
}  // namespace quarn_test
