// UPDATE and DELETE that write each row as their loop meets it, and the
// shapes that must first collect the rows: both kinds run here and in the
// sqlite3 command on a table of many pages (sqlite_script_check.h compares
// the rows and has sqlite3 check the file), and the programs show which
// kind each statement compiled to.
#include <gtest/gtest.h>

#include "sqlite_script_check.h"
#include "sql_rows.h"

namespace quarn_test {
namespace {

// 1500 rows over many pages; `a` and `c` repeat, `b` is unique.
const char* kSetup =
    "CREATE TABLE t(id INTEGER PRIMARY KEY, a INT, b TEXT, c INT, d);"
    "CREATE INDEX t_a ON t(a);"
    "CREATE UNIQUE INDEX t_b ON t(b);"
    "CREATE INDEX t_c ON t(c) WHERE c > 10;"
    "CREATE INDEX t_ac ON t(a + c);"
    "CREATE TABLE plain(id INTEGER PRIMARY KEY, v);"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500)"
    " INSERT INTO t SELECT i, (i * 37) % 1000, printf('row-%05d', i), i % 97, printf('%.40c', 'd') FROM n;"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500)"
    " INSERT INTO plain SELECT i, printf('%.60c', 'v') FROM n;";

enum class Pass { Loop, Collect, Either };

struct Shape {
  const char* sql;
  // Written in the loop (no rowid collection in the program), collected
  // first, or either, as the optimizer's choice of walk decides.
  Pass pass;
};

// Kept in this order: each statement runs on what the ones before left.
const Shape kShapes[] = {
    // Walks of the table: all of it, a rowid range, an IN list of rowids
    // (one repeated); rows grow past their pages and shrink again; a unique
    // index is rewritten while the table is walked.
    {"DELETE FROM t WHERE c % 11 = 0", Pass::Loop},
    {"DELETE FROM t WHERE id > 1400", Pass::Loop},
    {"DELETE FROM t WHERE id IN (5, 6, 6, 900)", Pass::Loop},
    {"DELETE FROM plain WHERE id % 3 = 1", Pass::Loop},
    {"UPDATE t SET b = b || '-x' WHERE id % 3 = 0", Pass::Loop},
    {"UPDATE t SET d = printf('%.300c', 'g') WHERE id BETWEEN 300 AND 700", Pass::Loop},
    {"UPDATE t SET d = NULL", Pass::Loop},
    {"UPDATE t SET d = id WHERE id IN (7, 7, 8)", Pass::Loop},
    {"UPDATE plain SET v = v || v WHERE id > 700", Pass::Loop},
    // One row by its unique key, rewriting that key's index or not.
    {"UPDATE t SET d = 'key' WHERE b = 'row-00042'", Pass::Loop},
    {"UPDATE t SET b = 'row-x', a = 5 WHERE b = 'row-00043'", Pass::Loop},
    {"DELETE FROM t WHERE b = 'row-00044'", Pass::Loop},
    // An index walk whose rows may meet each other's UNIQUE conflicts is
    // written in the walk's order, in the loop.
    {"UPDATE t SET b = b || '-y' WHERE a BETWEEN 200 AND 260", Pass::Loop},
    // Other index walks are written in rowid order once collected.
    {"DELETE FROM t WHERE a BETWEEN 100 AND 180", Pass::Collect},
    // Collected from the index entries alone, the rowid in a filter too.
    {"DELETE FROM t WHERE a BETWEEN 181 AND 199 AND id % 2 = 0", Pass::Collect},
    {"DELETE FROM t WHERE a IN (3, 9, 27, 999)", Pass::Collect},
    {"UPDATE t SET c = c + 1000 WHERE a < 100", Pass::Collect},
    {"DELETE FROM t WHERE b >= 'row-00500' AND b < 'row-00560'", Pass::Either},
    {"DELETE FROM t WHERE c > 50 AND c < 55", Pass::Either},
    // The index walked is one whose keys the UPDATE moves.
    {"UPDATE t SET a = a + 1 WHERE a BETWEEN 400 AND 420", Pass::Collect},
    {"UPDATE t SET a = a + 1, b = b || '-z' WHERE a BETWEEN 430 AND 450", Pass::Collect},
    {"UPDATE t SET a = a + 1 WHERE a > 300", Pass::Either},
    {"UPDATE t SET c = c - 1 WHERE c > 40 AND c < 60", Pass::Either},
    {"UPDATE t SET a = a + 1 WHERE b > 'row-01'", Pass::Either},
    // A subquery reads the table being written.
    {"DELETE FROM t WHERE a > (SELECT avg(a) FROM t) + 300", Pass::Collect},
    {"UPDATE t SET d = 'sub' WHERE id IN (SELECT id + 1 FROM t WHERE a < 50)", Pass::Collect},
    // LIMIT, a new rowid, REPLACE.
    {"UPDATE t SET d = 'lim' WHERE id > 100 LIMIT 3", Pass::Collect},
    {"DELETE FROM t WHERE id > 1000 LIMIT 4", Pass::Collect},
    {"UPDATE t SET id = id + 5000 WHERE id > 1300", Pass::Collect},
    {"UPDATE OR REPLACE t SET b = 'row-00010' WHERE id = 20 OR id = 21", Pass::Collect},
};

TEST(WriteInLoop, ShapesMatchSqlite) {
  if (!have_sqlite3()) GTEST_SKIP();
  Script s{"shapes", kSetup, {"t", "plain"}, {}};
  for (const auto& shape : kShapes) s.statements.push_back(shape.sql);
  // Triggers make every statement collect its rows; the trigger writes
  // the table the statements walk.
  s.statements.push_back("CREATE TRIGGER t_up AFTER UPDATE ON t BEGIN DELETE FROM t WHERE id = new.id + 1; END");
  s.statements.push_back("UPDATE t SET d = 'trig' WHERE id < 300");
  s.statements.push_back("CREATE TRIGGER t_del BEFORE DELETE ON t BEGIN UPDATE t SET d = 'before' WHERE id = old.id + 2; END");
  s.statements.push_back("DELETE FROM t WHERE a BETWEEN 600 AND 800");
  check_against_sqlite(s);
}

TEST(WriteInLoop, ProgramsCollectRowsOnlyWhereNeeded) {
  SchemaDb db(kSetup);
  ASSERT_TRUE(db.conn);
  for (const auto& shape : kShapes) {
    const std::string program = rows_of(db.conn, std::string("EXPLAIN ") + shape.sql);
    ASSERT_EQ(program.find("error"), std::string::npos) << shape.sql << "\n" << program;
    if (shape.pass == Pass::Either) continue;
    // A RowSet of rowids, or a scratch table of rows (an IN list's
    // ephemeral index is no collection).
    const bool collects = program.find("RowSetAdd") != std::string::npos ||
                          program.find("is_table=true") != std::string::npos;
    EXPECT_EQ(collects, shape.pass == Pass::Collect) << shape.sql << "\n" << program;
  }
  // Triggers, foreign keys and RETURNING collect the rows too.
  EXPECT_EQ(run(db.conn, "CREATE TABLE child(x REFERENCES t(id) ON DELETE CASCADE);"
                         "CREATE TRIGGER p_up AFTER UPDATE ON plain BEGIN SELECT 1; END;"
                         "PRAGMA foreign_keys = ON"),
            "");
  for (const char* sql : {"EXPLAIN DELETE FROM t WHERE c = 5", "EXPLAIN UPDATE plain SET v = 1 WHERE id > 5",
                          "EXPLAIN DELETE FROM plain WHERE id > 5 RETURNING id"}) {
    const std::string program = rows_of(db.conn, sql);
    EXPECT_NE(program.find("RowSetAdd"), std::string::npos) << sql << "\n" << program;
  }
}

}  // namespace
}  // namespace quarn_test
