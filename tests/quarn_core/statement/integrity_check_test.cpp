// PRAGMA integrity_check and quick_check compiled from SQL, over files that
// sqlite3 made sound and files damaged through sqlite3 itself (index roots
// swapped and NOT NULL or UNIQUE written into the schema under
// writable_schema, rows written under ignore_check_constraints, the free
// list cut off): the rows here are sqlite3's rows.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "../vdbe/schema_program_harness.h"
#include "quarn_core/statement/prepare.h"
#include "sql_rows.h"

namespace quarn_test {
namespace {

struct Fixture {
  const char* name;
  std::string setup;
};

// Rows written under ignore_check_constraints break a CHECK; NOT NULL
// written into the schema afterwards finds a NULL; the unique index is
// made UNIQUE over duplicates (two NULL keys are no duplicate).
const Fixture kFixtures[] = {
    {"NotNullAndCheck",
     "CREATE TABLE t(a INTEGER PRIMARY KEY, b, c, d CHECK (d > 0));"
     "CREATE INDEX i1 ON t(b); CREATE UNIQUE INDEX i2 ON t(c);"
     "INSERT INTO t VALUES (1, 'x', 10, 1), (2, 'y', 20, 2), (3, NULL, 30, 3), (4, 'w', NULL, 4);"
     "PRAGMA ignore_check_constraints=1; INSERT INTO t VALUES (5, 'v', 50, -1), (6, 'u', 60, NULL);"
     "PRAGMA writable_schema=ON;"
     "UPDATE sqlite_schema SET sql='CREATE TABLE t(a INTEGER PRIMARY KEY, b NOT NULL, c, d CHECK (d > 0))'"
     " WHERE name='t';"},
    {"IndexRootsSwapped",
     "CREATE TABLE t(a INTEGER PRIMARY KEY, b, c UNIQUE, d);"
     "CREATE INDEX i1 ON t(b); CREATE INDEX i2 ON t(d); CREATE INDEX i3 ON t(b, d);"
     "INSERT INTO t VALUES (1, 'x', 10, 1), (2, 'y', 20, 2);"
     "CREATE TABLE e(x); CREATE INDEX e1 ON e(x); CREATE INDEX e2 ON e(x); CREATE INDEX e3 ON e(x);"
     "CREATE INDEX e4 ON e(x);"
     "PRAGMA writable_schema=ON;"
     "UPDATE sqlite_schema SET rootpage = CASE name WHEN 'i1' THEN 8 WHEN 'e1' THEN 4 WHEN 'i2' THEN 9"
     " WHEN 'e2' THEN 5 WHEN 'i3' THEN 10 WHEN 'e3' THEN 6 WHEN 'sqlite_autoindex_t_1' THEN 11"
     " WHEN 'e4' THEN 3 ELSE rootpage END;"},
    {"UniqueOverDuplicates",
     "CREATE TABLE t(a INTEGER PRIMARY KEY, b, c);"
     "CREATE INDEX u1 ON t(b); CREATE INDEX u2 ON t(b, c);"
     "INSERT INTO t VALUES (1, 'x', 1), (2, 'x', 1), (3, NULL, 2), (4, NULL, 2), (5, 'y', 3);"
     "PRAGMA writable_schema=ON;"
     "UPDATE sqlite_schema SET sql = replace(sql, 'CREATE INDEX', 'CREATE UNIQUE INDEX') WHERE type = 'index';"},
    {"PartialAndExpressionIndexes",
     "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT, c INT);"
     "CREATE INDEX p ON t(c) WHERE c > 2; CREATE INDEX x ON t(lower(b)); CREATE INDEX q ON t(b);"
     "INSERT INTO t VALUES (1, 'A', 1), (2, 'B', 3), (3, 'c', 5);"
     "PRAGMA writable_schema=ON;"
     "UPDATE sqlite_schema SET rootpage = CASE name WHEN 'p' THEN 5 WHEN 'q' THEN 3 ELSE rootpage END;"},
    // Primary keys re-declared in another order or collation, so that the
    // stored rows are out of key order (or equal under NOCASE).
    {"WithoutRowidOutOfKeyOrder",
     "CREATE TABLE t(a INTEGER PRIMARY KEY, b) WITHOUT ROWID; INSERT INTO t VALUES (1, 'x'), (2, 'y'), (3, 'z');"
     "CREATE TABLE k(a TEXT, b INT, c, PRIMARY KEY (a, b)) WITHOUT ROWID;"
     "INSERT INTO k VALUES ('p', 1, 1), ('p', 2, 2), ('q', 1, 3);"
     "CREATE TABLE n(a TEXT PRIMARY KEY) WITHOUT ROWID; INSERT INTO n VALUES ('A'), ('a'), ('b');"
     "CREATE TABLE s(a PRIMARY KEY, b) WITHOUT ROWID; INSERT INTO s VALUES (1, 2), (3, 4);"
     "PRAGMA writable_schema=ON;"
     "UPDATE sqlite_schema SET sql='CREATE TABLE t(a INTEGER PRIMARY KEY DESC, b) WITHOUT ROWID' WHERE name='t';"
     "UPDATE sqlite_schema SET sql='CREATE TABLE k(a TEXT, b INT, c, PRIMARY KEY (a, b DESC)) WITHOUT ROWID'"
     " WHERE name='k';"
     "UPDATE sqlite_schema SET sql='CREATE TABLE n(a TEXT COLLATE NOCASE PRIMARY KEY) WITHOUT ROWID'"
     " WHERE name='n';"},
    {"Sound",
     "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT NOT NULL, c INT UNIQUE, d CHECK (d IS NULL OR d > 0));"
     "CREATE INDEX tb ON t(b, c DESC); CREATE INDEX tl ON t(lower(b)) WHERE c > 0;"
     "CREATE TABLE w(k TEXT PRIMARY KEY, v NOT NULL);"
     "INSERT INTO t VALUES (1, 'one', 1, NULL), (2, 'two', NULL, 5), (3, 'Three', 3, 2);"
     "INSERT INTO w VALUES ('a', 1), ('b', 2);"
     "CREATE TABLE r(k INTEGER PRIMARY KEY, v TEXT NOT NULL) WITHOUT ROWID; INSERT INTO r VALUES (1, 'x');"},
};

class AgainstSqlite : public ::testing::TestWithParam<Fixture> {};

TEST_P(AgainstSqlite, SameRows) {
  if (!have_sqlite3()) GTEST_SKIP();
  SchemaDb db(GetParam().setup);
  ASSERT_TRUE(db.conn);
  const std::vector<std::string> sqls = {"PRAGMA integrity_check", "PRAGMA integrity_check(1)",
                                         "PRAGMA integrity_check(3)"};
  std::vector<std::string> ours;
  for (const auto& sql : sqls) ours.push_back(rows_of(db.conn, sql));
  db.close();
  for (size_t i = 0; i < sqls.size(); ++i) {
    std::string theirs = db.sqlite(sqls[i] + ";");
    while (!theirs.empty() && theirs.back() == '\n') theirs.pop_back();
    EXPECT_EQ(ours[i], theirs) << sqls[i];
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, AgainstSqlite, ::testing::ValuesIn(kFixtures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(IntegrityCheck, ColumnNameLimitsAndQuickCheck) {
  if (!have_sqlite3()) GTEST_SKIP();
  SchemaDb db(kFixtures[1].setup);
  ASSERT_TRUE(db.conn);
  auto s = statement::prepare(db.conn, "PRAGMA quick_check");
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->get_column_name(0), "quick_check");
  // quick_check looks no row up in its indexes but still counts entries.
  EXPECT_EQ(rows_of(db.conn, "PRAGMA quick_check"),
            "wrong # of entries in index e4\nwrong # of entries in index e3\nwrong # of entries in index e2\n"
            "wrong # of entries in index e1\nwrong # of entries in index i3\nwrong # of entries in index i2\n"
            "wrong # of entries in index i1\nwrong # of entries in index sqlite_autoindex_t_1");
  // A limit of 0, and any limit that is no count, gives one row or 100.
  for (const char* sql : {"PRAGMA integrity_check(0)", "PRAGMA main.integrity_check = 1"}) {
    EXPECT_EQ(rows_of(db.conn, sql), "wrong # of entries in index e4") << sql;
  }
  for (const char* sql : {"PRAGMA integrity_check(-5)", "PRAGMA integrity_check(t1)", "PRAGMA integrity_check(+100)"}) {
    EXPECT_EQ(rows_of(db.conn, sql), rows_of(db.conn, "PRAGMA integrity_check")) << sql;
  }
}

// Pages cut off the free list: one row, the database named first, as
// sqlite3 reports it; the row checks still run after it.
TEST(IntegrityCheck, StructuralProblemsAreOneRow) {
  if (!have_sqlite3()) GTEST_SKIP();
  SchemaDb db(
      "CREATE TABLE t(a NOT NULL); INSERT INTO t SELECT zeroblob(3000) FROM (WITH RECURSIVE c(i) AS (SELECT 1 UNION"
      " ALL SELECT i+1 FROM c WHERE i<20) SELECT i FROM c); DELETE FROM t WHERE rowid > 5;",
      false);
  db_test::patch(db.path, 32, std::vector<uint8_t>(8, 0));
  db.open();
  ASSERT_TRUE(db.conn);
  const std::string ours = rows_of(db.conn, "PRAGMA integrity_check");
  const std::string first = rows_of(db.conn, "PRAGMA integrity_check(1)");
  db.close();
  const std::string theirs = db.sqlite("PRAGMA integrity_check;");
  EXPECT_TRUE(ours.starts_with("*** in database main ***\n")) << ours;
  EXPECT_TRUE(theirs.starts_with("*** in database main ***\n")) << theirs;
  EXPECT_EQ(std::count(ours.begin(), ours.end(), '*'), 6) << "one report row";
  // The limit counts the problems inside the report too.
  EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 1) << first;
  const std::string theirs_first = db.sqlite("PRAGMA integrity_check(1);");
  EXPECT_EQ(std::count(theirs_first.begin(), theirs_first.end(), '\n'), 1) << theirs_first;
  EXPECT_NE(ours.find("never used"), std::string::npos) << ours;
}

}  // namespace
}  // namespace quarn_test
