// CREATE SEQUENCE, DROP SEQUENCE, nextval, currval and setval through SQL:
// the values handed out, the bounds and cycling, the backing table that
// sqlite3 reads as an ordinary sound table, and the sequence after the file
// is opened again.
#include <gtest/gtest.h>

#include "../vdbe/schema_program_harness.h"
#include "sql_rows.h"

namespace quarn_test {
namespace {

std::string values(const std::shared_ptr<quarn_core::Connection>& conn, const std::string& call, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + rows_of(conn, "SELECT " + call, {.bare_errors = true});
  return out;
}

TEST(Sequence, ValuesBoundsAndCycling) {
  SchemaDb db("CREATE TABLE seed(a);");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"CREATE SEQUENCE up", "1,2,3,4"},
      {"CREATE SEQUENCE down INCREMENT BY -1", "-1,-2,-3,-4"},
      {"CREATE SEQUENCE stepped START WITH 10 INCREMENT BY 5", "10,15,20,25"},
      {"CREATE SEQUENCE capped MAXVALUE 2", "1,2,error: nextval: reached maximum value of sequence \"capped\","
                                            "error: nextval: reached maximum value of sequence \"capped\""},
      {"CREATE SEQUENCE round MINVALUE 1 MAXVALUE 3 CYCLE", "1,2,3,1"},
      {"CREATE SEQUENCE floor INCREMENT BY -2 MINVALUE -3 MAXVALUE -1",
       "-1,-3,error: nextval: reached minimum value of sequence \"floor\","
       "error: nextval: reached minimum value of sequence \"floor\""},
      {"CREATE SEQUENCE edge START WITH 9223372036854775806 INCREMENT BY 2 MINVALUE 0",
       "9223372036854775806,error: nextval: reached maximum value of sequence \"edge\","
       "error: nextval: reached maximum value of sequence \"edge\",error: nextval: reached maximum value of sequence "
       "\"edge\""},
  };
  for (const auto& [create, want] : cases) {
    SCOPED_TRACE(create);
    ASSERT_EQ(run(db.conn, create), "");
    const std::string name = create.substr(16, create.find(' ', 16) - 16);
    EXPECT_EQ(values(db.conn, "nextval('" + name + "')", 4), want);
  }
  EXPECT_EQ(rows_of(db.conn, "SELECT currval('up'), nextval('UP'), currval('up')"), "4|5|5");
  // Two calls in one expression are two allocations: equal operands are
  // not computed once when they can differ.
  EXPECT_EQ(rows_of(db.conn, "SELECT nextval('up') + nextval('up'), random() = random()"), "13|0");
  EXPECT_EQ(rows_of(db.conn, "SELECT setval('up', 4)"), "4");
  // setval: the next call returns the value after it, or the value itself
  // when it is marked not yet handed out.
  EXPECT_EQ(rows_of(db.conn, "SELECT setval('up', 100)"), "100");
  EXPECT_EQ(values(db.conn, "nextval('up')", 2), "101,102");
  EXPECT_EQ(rows_of(db.conn, "SELECT setval('up', 7, 0)"), "7");
  EXPECT_EQ(values(db.conn, "nextval('up')", 2), "7,8");
  // Outside a multi-version store each call leaves one row behind.
  EXPECT_EQ(rows_of(db.conn, "SELECT count(*), max(value) FROM __quarn_internal_seq_up"), "1|8");
  // Values handed out inside a statement that fails are given back.
  EXPECT_NE(run(db.conn, "INSERT INTO seed VALUES(nextval('up')), (abs(-9223372036854775807 - 1))"), "");
  EXPECT_EQ(values(db.conn, "nextval('up')", 1), "9");
  db.close();
  if (have_sqlite3()) {
    EXPECT_EQ(db.sqlite("PRAGMA integrity_check; SELECT value, is_called, inc FROM __quarn_internal_seq_up;"),
              "ok\n9|1|1");
  }
  db.open();
  EXPECT_EQ(values(db.conn, "nextval('up')", 2), "10,11");
  EXPECT_EQ(values(db.conn, "nextval('round')", 2), "2,3");
}

TEST(Sequence, StatementsAndRefusals) {
  SchemaDb db("CREATE TABLE t(name TEXT);");
  ASSERT_EQ(run(db.conn, "CREATE SEQUENCE s"), "");
  const std::pair<const char*, const char*> cases[] = {
      {"CREATE SEQUENCE s", "Parse error: sequence \"s\" already exists"},
      {"CREATE SEQUENCE IF NOT EXISTS s", ""},
      {"CREATE SEQUENCE __QUARN_INTERNAL_AUTOINCREMENT_x",
       "Parse error: sequence name \"__quarn_internal_autoincrement_x\" is reserved for internal AUTOINCREMENT use"},
      {"CREATE SEQUENCE z INCREMENT BY 0", "Parse error: INCREMENT must not be zero"},
      {"CREATE SEQUENCE z MINVALUE 5 MAXVALUE 5", "Parse error: MINVALUE (5) must be less than MAXVALUE (5)"},
      {"SELECT nextval(name) FROM t", "Parse error: expected a string literal argument"},
      {"SELECT nextval('Missing')", "Parse error: sequence \"Missing\" does not exist"},
      {"SELECT nextval('nodb.s')", "no such database: nodb"},
      {"DROP SEQUENCE missing", "Parse error: sequence \"missing\" does not exist"},
      {"DROP SEQUENCE IF EXISTS missing", ""},
      {"DROP SEQUENCE S", ""},
      {"SELECT nextval('s')", "Parse error: sequence \"s\" does not exist"},
  };
  for (const auto& [sql, want] : cases) {
    SCOPED_TRACE(sql);
    const std::string got = run(db.conn, sql);
    if (std::string_view(want).empty()) {
      EXPECT_EQ(got, "");
    } else {
      EXPECT_NE(got.find(want), std::string::npos) << got;
    }
  }
  EXPECT_EQ(rows_of(db.conn, "SELECT count(*) FROM sqlite_schema WHERE name LIKE '__quarn_internal_seq_%'"), "0");
  ASSERT_EQ(run(db.conn, "CREATE SEQUENCE main.s START WITH 3"), "");
  EXPECT_EQ(rows_of(db.conn, "SELECT nextval('main.s')"), "3");
}

// Every AUTOINCREMENT table has an implicit sequence with a backing table.
// INSERT keeps sqlite_sequence the way sqlite3 does; the file stays one
// sqlite3 checks and writes on, and the table's row in sqlite_sequence is
// the one sqlite3 writes for the same statements, under the name as written.
TEST(Sequence, AutoincrementImplicitSequences) {
  if (!have_sqlite3()) GTEST_SKIP();
  const std::string script =
      "CREATE TABLE \"we\"\"ird\"(id INTEGER PRIMARY KEY AUTOINCREMENT, v);"
      "CREATE TABLE MyTab(id INTEGER PRIMARY KEY AUTOINCREMENT, v);"
      "CREATE TABLE gone(id INTEGER PRIMARY KEY AUTOINCREMENT);"
      "INSERT INTO \"we\"\"ird\"(v) VALUES('a'), ('b');"
      "INSERT INTO mytab VALUES(40, 'given');"
      "INSERT INTO MYTAB(v) VALUES('next');"
      "DELETE FROM mytab WHERE id = 41;"
      "INSERT INTO gone DEFAULT VALUES;"
      "DROP TABLE gone;"
      "ALTER TABLE mytab RENAME TO \"Renamed\";"
      "INSERT INTO renamed(v) VALUES('after rename');";
  SchemaDb db;
  ASSERT_EQ(run(db.conn, script), "");
  const char* backing =
      "SELECT name, sql FROM sqlite_schema WHERE name LIKE '\\_\\_quarn\\_internal\\_seq\\_%' ESCAPE '\\' ORDER BY 1";
  EXPECT_EQ(rows_of(db.conn, backing, {.row_end = ";"}),
            "__quarn_internal_seq___quarn_internal_autoincrement_renamed|CREATE TABLE "
            "\"__quarn_internal_seq___quarn_internal_autoincrement_renamed\"(value INTEGER PRIMARY KEY,is_called "
            "INTEGER,start INTEGER,inc INTEGER,min INTEGER,max INTEGER,cycle INTEGER);"
            "__quarn_internal_seq___quarn_internal_autoincrement_we\"ird|CREATE TABLE "
            "\"__quarn_internal_seq___quarn_internal_autoincrement_we\"\"ird\"(value INTEGER PRIMARY KEY,is_called "
            "INTEGER,start INTEGER,inc INTEGER,min INTEGER,max INTEGER,cycle INTEGER);");
  // The implicit sequence starts at 1 and mirrors every move into
  // sqlite_sequence; at its end it is full like an AUTOINCREMENT table.
  const std::string weird = "'__quarn_internal_autoincrement_we\"ird'";
  EXPECT_EQ(rows_of(db.conn, "SELECT nextval(" + weird + ")"), "1");
  EXPECT_EQ(rows_of(db.conn, "SELECT seq FROM sqlite_sequence WHERE name = 'we\"ird'"), "1");
  EXPECT_EQ(rows_of(db.conn, "SELECT setval(" + weird + ", 2)"), "2");
  EXPECT_EQ(rows_of(db.conn, "SELECT count(*), max(seq) FROM sqlite_sequence WHERE name = 'we\"ird'"), "1|2");
  EXPECT_EQ(rows_of(db.conn, "SELECT setval(" + weird + ", 9223372036854775807)"), "9223372036854775807");
  EXPECT_EQ(rows_of(db.conn, "SELECT nextval(" + weird + ")", {.bare_errors = true}),
            "error: database or disk is full");
  EXPECT_EQ(rows_of(db.conn, "INSERT INTO \"we\"\"ird\"(v) VALUES('c')", {.bare_errors = true}),
            "error: database or disk is full");
  EXPECT_EQ(rows_of(db.conn, "SELECT setval(" + weird + ", 2)"), "2");
  db.close();

  db_test::TempDir dir;
  const std::string ref = dir / "ref.db";
  db_test::sqlite(ref, script);
  const char* sequences = "SELECT name, seq FROM sqlite_sequence ORDER BY name;";
  EXPECT_EQ(db.sqlite("PRAGMA integrity_check;"), "ok");
  EXPECT_EQ(db.sqlite(sequences), db_test::sqlite(ref, sequences));
  // sqlite3 goes on from there on both files alike.
  const char* more = "INSERT INTO renamed(v) VALUES('by sqlite3'); SELECT max(id) FROM renamed;";
  EXPECT_EQ(db.sqlite(more), db_test::sqlite(ref, more));
  EXPECT_EQ(db.sqlite(sequences), db_test::sqlite(ref, sequences));

  // After a reopen the implicit sequences come back from their backing
  // tables; a table of an earlier name keeps its backing table.
  db.open();
  EXPECT_EQ(rows_of(db.conn, "SELECT nextval(" + weird + ")"), "3");
  ASSERT_EQ(run(db.conn, "CREATE TABLE gone(id INTEGER PRIMARY KEY AUTOINCREMENT)"), "");
  ASSERT_EQ(run(db.conn, "DROP TABLE \"we\"\"ird\""), "");
  EXPECT_EQ(rows_of(db.conn, "SELECT count(*) FROM sqlite_schema WHERE name LIKE '%we\"ird'"), "0");
  EXPECT_EQ(rows_of(db.conn, "SELECT nextval(" + weird + ")", {.bare_errors = true}),
            "error: sequence \"__quarn_internal_autoincrement_we\"ird\" does not exist");
  db.close();
  EXPECT_EQ(db.sqlite("PRAGMA integrity_check;"), "ok");
  EXPECT_EQ(db.sqlite(sequences), "Renamed|43");
}

}  // namespace
}  // namespace quarn_test
