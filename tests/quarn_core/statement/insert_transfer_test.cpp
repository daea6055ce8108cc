// INSERT INTO t SELECT * FROM s copying stored records as they are: taken
// only where the copy stores what row-by-row inserting would, and then
// giving sqlite3's rows, rowids and errors (sqlite_script_check.h).
#include <gtest/gtest.h>

#include "../vdbe/schema_program_harness.h"
#include "quarn_core/statement/prepare.h"
#include "quarn_core/statement/statement.h"
#include "sql_rows.h"
#include "sqlite_script_check.h"
#include "typed_db.h"

namespace quarn_test {
namespace {

struct TransferCase {
  const char* name;
  std::string setup;  // tables s and t (and what else the case needs), rows in s
  bool copies;        // whether `sql` copies records
  // Run after `sql`.
  std::vector<std::string> more = {};
  std::string sql = "INSERT INTO t SELECT * FROM s";
  // Run on the connection before anything else.
  std::string pragma = "";
  std::vector<std::string> tables = {"s", "t"};
};

// Rows of s with gaps in their rowids, NULLs, text that INTEGER affinity
// would turn into a number, and one record that spills to overflow pages.
const std::string kRows =
    "INSERT INTO s VALUES(1, 'a', '12', NULL), (3, 'B', 7, x'00ff'), (4, 'b', NULL, 2.5),"
    " (9, printf('%.*c', 7000, 'z'), -1, 'x');"
    "DELETE FROM s WHERE rowid = 3;";

bool program_copies(const std::string& setup, const std::string& sql, const DatabaseOptions& options,
                   const std::string& pragma = "") {
  SchemaDb db(setup, false);
  auto d = db_test::open_path(db.path, OpenFlags::Create(), options);
  EXPECT_TRUE(d) << d.error().to_string();
  if (!d) return false;
  db.db = *d;
  db.conn = *db.db->connect();
  if (!pragma.empty()) {
    EXPECT_EQ(rows_of(db.conn, pragma), "");
  }
  return rows_of(db.conn, "EXPLAIN " + sql).find("|RowData|") != std::string::npos;
}

TEST(InsertTransfer, CopiesOnlyWhatRowByRowWouldStore) {
  if (!have_sqlite3()) GTEST_SKIP();
  const std::string same = "CREATE TABLE s(a, b TEXT, c INT, d);CREATE TABLE t(a, b TEXT, c INT, d);";
  const std::string keyed =
      "CREATE TABLE s(id INTEGER PRIMARY KEY, b TEXT, c INT, d);"
      "CREATE TABLE t(id INTEGER PRIMARY KEY, b TEXT, c INT, d);";
  const TransferCase cases[] = {
      // Without a rowid column or index the rows are numbered anew, in an
      // empty table and in a filled one alike.
      {"plain", same + kRows, true, {"INSERT INTO t SELECT * FROM s"}},
      // Rowid alias: rowids kept; into a filled table the copy gives way to
      // the checks, which find the duplicate keys.
      {"rowid alias", keyed + kRows, true,
       {"INSERT INTO t SELECT * FROM s", "INSERT OR IGNORE INTO t SELECT * FROM s",
        "INSERT OR REPLACE INTO t SELECT * FROM s"}},
      // Index entries carry the rowid: an empty target keeps the source's
      // rowids, a filled one numbers the rows anew.
      {"indexes",
       same + kRows +
           "CREATE UNIQUE INDEX s_b ON s(b COLLATE NOCASE, c DESC); CREATE INDEX s_c ON s(c); CREATE INDEX s_x ON s(d);"
           "CREATE INDEX t_c ON t(c); CREATE UNIQUE INDEX t_b ON t(b COLLATE NOCASE, c DESC);",
       true, {"INSERT INTO t SELECT * FROM s", "INSERT INTO t(a, b, c, d) SELECT a, b || '2', c, d FROM s"}},
      {"unique keys", keyed + kRows + "CREATE UNIQUE INDEX s_c ON s(c); CREATE UNIQUE INDEX t_c ON t(c);", true,
       {"INSERT INTO t SELECT * FROM s"}},
      {"strict alike",
       "CREATE TABLE s(id INTEGER PRIMARY KEY, b TEXT, c INT, d ANY) STRICT;"
       "CREATE TABLE t(id INTEGER PRIMARY KEY, b TEXT, c INT, d ANY) STRICT;" + kRows,
       true},
      {"same defaults on short records",
       "CREATE TABLE s(a, b); INSERT INTO s VALUES(1, 2); ALTER TABLE s ADD COLUMN c DEFAULT 5;"
       "CREATE TABLE t(a, b, c DEFAULT 5);",
       true},
      {"partial and expression indexes",
       same + kRows + "CREATE INDEX s_c ON s(c) WHERE c > 0; CREATE INDEX t_c ON t(c) WHERE c > 0;"
                      "CREATE UNIQUE INDEX s_e ON s(lower(b), c + 1); CREATE UNIQUE INDEX t_e ON t(lower(b), c + 1);",
       true},
      {"no conflict action matters in an empty table",
       keyed + kRows + "CREATE UNIQUE INDEX s_c ON s(c); CREATE UNIQUE INDEX t_c ON t(c);", true,
       {"DELETE FROM t", "INSERT OR REPLACE INTO t SELECT * FROM s", "INSERT OR FAIL INTO t SELECT * FROM s"}},

      // Each of these would store something else, or skip a check.
      {"affinity differs", same + kRows + "DROP TABLE t; CREATE TABLE t(a, b TEXT, c, d INT);", false},
      {"collation differs", same + kRows + "DROP TABLE t; CREATE TABLE t(a, b TEXT COLLATE NOCASE UNIQUE, c INT, d);",
       false},
      {"index collation differs",
       same + kRows + "INSERT INTO s VALUES(20, 'A', 1, 1); CREATE INDEX s_b ON s(b); CREATE UNIQUE INDEX t_b ON t(b COLLATE NOCASE);",
       false},
      {"unique target, plain source index",
       same + kRows + "INSERT INTO s VALUES(20, 'a', 1, 1); CREATE INDEX s_b ON s(b); CREATE UNIQUE INDEX t_b ON t(b);",
       false},
      {"source lacks the index", same + kRows + "CREATE INDEX t_c ON t(c);", false},
      {"partial index conditions differ",
       same + kRows + "CREATE INDEX s_c ON s(c) WHERE c > 1; CREATE INDEX t_c ON t(c) WHERE c > 0;", false},
      // The same text over columns named differently reads other columns.
      {"expression over other columns",
       "CREATE TABLE s(p, q); CREATE TABLE t(q, p); INSERT INTO s VALUES(1, 10), (2, 20), (3, 30); DELETE FROM s WHERE p = 2;"
       "CREATE INDEX s_e ON s(p + 1); CREATE INDEX t_e ON t(p + 1);",
       false},
      {"check", same + kRows + "DROP TABLE t; CREATE TABLE t(a, b TEXT, c INT CHECK (c > 0), d);", false},
      {"not null", same + kRows + "DROP TABLE t; CREATE TABLE t(a, b TEXT, c INT NOT NULL, d);", false},
      {"defaults differ on short records",
       "CREATE TABLE s(a, b); INSERT INTO s VALUES(1, 2); ALTER TABLE s ADD COLUMN c DEFAULT 5;"
       "CREATE TABLE t(a, b, c DEFAULT 6);",
       false},
      {"rowid alias on one side", keyed + kRows + "DROP TABLE t; CREATE TABLE t(id INT, b TEXT, c INT, d);", false},
      {"trigger",
       same + kRows + "CREATE TABLE log(x); CREATE TRIGGER t_ai AFTER INSERT ON t BEGIN INSERT INTO log VALUES(new.c); END;",
       false, {}, "INSERT INTO t SELECT * FROM s", "", {"s", "t", "log"}},
      {"foreign key",
       "CREATE TABLE p(x INTEGER PRIMARY KEY); INSERT INTO p VALUES(1);"
       "CREATE TABLE s(a, b); CREATE TABLE t(a REFERENCES p(x), b);"
       "INSERT INTO s VALUES(1, 1), (2, 2);",
       false, {"PRAGMA foreign_keys = OFF", "INSERT INTO t SELECT * FROM s"},
       "INSERT INTO t SELECT * FROM s", "PRAGMA foreign_keys = ON"},
      {"strict target", same + kRows + "DROP TABLE t; CREATE TABLE t(a ANY, b TEXT, c INT, d ANY) STRICT;", false},
      {"strict types differ",
       "CREATE TABLE s(a INT, b ANY) STRICT; CREATE TABLE t(a INTEGER, b TEXT) STRICT;"
       "INSERT INTO s VALUES(1, 2), (3, 'x');",
       false},
      {"without rowid",
       "CREATE TABLE s(a PRIMARY KEY, b) WITHOUT ROWID; CREATE TABLE t(a PRIMARY KEY, b) WITHOUT ROWID;"
       "INSERT INTO s VALUES(2, 'x'), (1, 'y');",
       false},
      {"same table", same + kRows, false, {}, "INSERT INTO s SELECT * FROM s"},
  };
  DatabaseOptions generated;
  generated.enable_generated_columns = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(program_copies(c.setup, c.sql, {}, c.pragma), c.copies);
    Script s{c.name, c.setup, c.tables, {c.sql}};
    if (!c.pragma.empty()) s.statements.insert(s.statements.begin(), c.pragma);
    for (const auto& m : c.more) s.statements.push_back(m);
    check_against_sqlite(s);
  }

  // A generated column takes no stored place of its own: the same one on
  // both sides lets the records through (sqlite3 then takes the copy too,
  // though the row-by-row insert would refuse the extra value), another
  // one does not.
  for (const auto& [gen, copies] : std::vector<std::pair<std::string, bool>>{
           {"CREATE TABLE t(a INT, b AS (a * 2), c);", true},
           {"CREATE TABLE t(a INT, b AS (a * 3), c);", false}}) {
    const std::string setup =
        "CREATE TABLE s(a INT, b AS (a * 2), c); INSERT INTO s(a, c) VALUES(1, 'x'), (2, 'y'), (3, 'z');"
        "DELETE FROM s WHERE a = 2;" + gen;
    EXPECT_EQ(program_copies(setup, "INSERT INTO t SELECT * FROM s", generated), copies) << gen;
    check_against_sqlite({"generated", setup, {"s", "t"}, {"INSERT INTO t SELECT * FROM s"}, "", generated});
  }

  // Statements that are not a plain copy of all of s.
  for (const char* sql : {"INSERT INTO t SELECT * FROM s WHERE c > 0", "INSERT INTO t SELECT * FROM s ORDER BY c",
                          "INSERT INTO t SELECT * FROM s LIMIT 2", "INSERT INTO t(a, b, c, d) SELECT * FROM s",
                          "INSERT INTO t SELECT DISTINCT * FROM s", "INSERT INTO t SELECT * FROM s RETURNING a",
                          "WITH s AS (SELECT 1, 2, 3, 4) INSERT INTO t SELECT * FROM s"}) {
    EXPECT_FALSE(program_copies(same + kRows, sql, {})) << sql;
  }
}

// The copy counts its rows and leaves the last one's rowid, as row-by-row
// inserting does; sqlite3 gives the same after its own copy.
TEST(InsertTransfer, ChangesAndLastInsertRowid) {
  if (!have_sqlite3()) GTEST_SKIP();
  const std::string setup =
      "CREATE TABLE s(id INTEGER PRIMARY KEY, v); CREATE TABLE t(id INTEGER PRIMARY KEY, v);"
      "CREATE TABLE u(a, b); CREATE TABLE w(a, b);"
      "INSERT INTO s VALUES(3, 'a'), (8, 'b'), (20, 'c'); INSERT INTO u VALUES(1, 2), (3, 4);"
      "INSERT INTO w VALUES(0, 0);";
  const std::string probe =
      "INSERT INTO t SELECT * FROM s; SELECT changes(), last_insert_rowid();"
      "INSERT INTO w SELECT * FROM u; SELECT changes(), last_insert_rowid();";
  SchemaDb ref(setup, false);
  const std::string want = ref.sqlite(probe);
  SchemaDb ours(setup);
  ASSERT_TRUE(ours.conn);
  std::string got;
  for (const char* sql : {"INSERT INTO t SELECT * FROM s", "SELECT changes(), last_insert_rowid()",
                          "INSERT INTO w SELECT * FROM u", "SELECT changes(), last_insert_rowid()"}) {
    const std::string rows = rows_of(ours.conn, sql);
    if (!rows.empty()) got += (got.empty() ? "" : "\n") + rows;
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(want, "3|20\n2|3");
}

// Custom-typed columns are encoded on the way in; sqlite3 cannot read such
// tables, so the rows are checked here.
TEST(InsertTransfer, CustomTypedColumnsGoRowByRow) {
  TypedDb db;
  ASSERT_EQ(rows_of(db.conn,
                    "CREATE TYPE cents(value integer) BASE integer ENCODE value * 100 DECODE value / 100"),
            "");
  for (const char* sql : {"CREATE TABLE s(id INTEGER PRIMARY KEY, c cents, v varchar(3)) STRICT",
                          "CREATE TABLE t(id INTEGER PRIMARY KEY, c cents, v varchar(3)) STRICT",
                          "INSERT INTO s VALUES(1, 5, 'abc'), (4, 12, NULL)"}) {
    ASSERT_EQ(rows_of(db.conn, sql), "") << sql;
  }
  EXPECT_EQ(rows_of(db.conn, "EXPLAIN INSERT INTO t SELECT * FROM s").find("|RowData|"), std::string::npos);
  ASSERT_EQ(rows_of(db.conn, "INSERT INTO t SELECT * FROM s"), "");
  EXPECT_EQ(db.rows("SELECT id, c, v FROM t ORDER BY id"), "1|5|abc;4|12|NULL;");
  EXPECT_EQ(db.rows("SELECT id, c FROM t WHERE c = 12"), "4|12;");
}

}  // namespace
}  // namespace quarn_test
