// UPDATE compiled from SQL and run here, checked against the sqlite3
// command as a black box (sqlite_script_check.h), with the statement
// journal's part seen inside an open transaction.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "quarn_core/storage/btree_cursor.h"
#include "sqlite_script_check.h"
#include "sql_rows.h"

namespace quarn_test {
namespace {

// Runs UPDATE, and some DELETE, over small tables and compares the outcome with sqlite3 or with
// rows and error texts written out here. Most tests fill a Script with setup SQL, the tables to
// compare and a list of statements, and hand it to check_against_sqlite. Those that look at
// RETURNING, bindings, the statement journal or the file's bytes work on a SchemaDb, and close it
// before sqlite3 reads the result where they compare the end state that way. The options built
// here switch generated columns on, for the index script and for the refusals.
DatabaseOptions generated_on() {
  DatabaseOptions o;
  o.enable_generated_columns = 1;
  return o;
}

TEST(Update, WhereSetAndRowids) {
  if (!have_sqlite3()) GTEST_SKIP();
  // The statements build on each other. The first gives row 2 a = 'z', and a later one uses that
  // value to move the row to rowid 7, which the following WHERE id = 7 terms rely on. Right-hand
  // sides read the old row, so a = b, b = a swaps: row 1 goes from ('a', 10) to ('10', 'a').
  // Statements that must fail, such as an unknown column or a wrong number of values, are mixed in
  // so that their lack of effect is compared too.
  check_against_sqlite({"basics",
                        "CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT, b INT, c);"
                        "CREATE TABLE u(a, b);"
                        "INSERT INTO t VALUES(1, 'a', 10, NULL), (2, 'b', 20, 1.5), (3, 'c', 30, 'x'), (5, 'e', 50, 5);"
                        "INSERT INTO u VALUES(1, 2), (3, 4), (5, 6);",
                        {"t", "u"},
                        {"UPDATE t SET a = 'z' WHERE id = 2",
                         "UPDATE t SET b = b + 1 WHERE b > 15",
                         "UPDATE t SET b = '42' WHERE rowid = '3'",
                         "UPDATE t SET a = b, b = a WHERE id = 1",
                         "UPDATE t SET (a, c) = (c, a) WHERE id >= 3",
                         "UPDATE t SET c = 1, c = 2, c = 3 WHERE id = 5",
                         "UPDATE t SET id = id + 10 WHERE id > 2",
                         "UPDATE t SET id = 1 WHERE id = 2",
                         "UPDATE t SET id = NULL WHERE id = 1",
                         "UPDATE t SET id = 'abc' WHERE id = 1",
                         "UPDATE t SET rowid = 7 WHERE a = 'z'",
                         "UPDATE u SET rowid = rowid * 100",
                         "UPDATE u SET oid = 1 WHERE a = 3",
                         "UPDATE u SET b = (SELECT max(b) FROM t) WHERE a = 1",
                         "UPDATE u SET (a, b) = (SELECT id, a FROM t WHERE id = 7) WHERE a = 5",
                         "UPDATE u SET a = a WHERE a IN (SELECT b FROM u)",
                         "UPDATE u SET (a, b) = (SELECT DISTINCT b, b * 2 FROM t WHERE t.id < u.a ORDER BY 1 DESC)",
                         "UPDATE u SET (b, a) = (SELECT id, a FROM t WHERE id = u.a UNION SELECT 0, 'n' ORDER BY 1)",
                         "UPDATE t SET b = 0 WHERE 0",
                         "UPDATE t SET nope = 1",
                         "UPDATE t SET a = max(b)",
                         "UPDATE t SET (a, b) = (1, 2, 3)",
                         "UPDATE t SET (a, b) = 1",
                         "UPDATE nowhere SET a = 1",
                         "UPDATE t AS x SET a = x.b || 'q' WHERE x.id = 7",
                         "UPDATE t SET a = 'lim' LIMIT 2 OFFSET 1"}});
}

TEST(Update, ConstraintsAndConflictActions) {
  if (!have_sqlite3()) GTEST_SKIP();
  // Traced from the start: a = 2 for row 1 hits row 2 and aborts; a = a must not count a row as
  // its own duplicate; OR IGNORE skips rows 1 and 2, as row 3 holds 3; OR REPLACE then deletes row
  // 3 to give row 1 that value. OR REPLACE with b = NULL stores the default 5. In r the clauses of
  // the constraints decide: moving row 1 to id 3 replaces row 3, while x = 2 is then ignored
  // because row 2 has it.
  check_against_sqlite(
      {"conflicts",
       "CREATE TABLE t(id INTEGER PRIMARY KEY, a UNIQUE, b NOT NULL DEFAULT 5, c, d CHECK (d IS NULL OR d > 0));"
       "CREATE UNIQUE INDEX t_cd ON t(c, d);"
       "CREATE INDEX t_b ON t(b DESC);"
       "CREATE TABLE r(id INTEGER PRIMARY KEY ON CONFLICT REPLACE, x UNIQUE ON CONFLICT IGNORE, y);"
       "INSERT INTO t VALUES(1, 1, 1, 1, 1), (2, 2, 2, 2, 2), (3, 3, 3, 3, 3), (4, 4, 4, NULL, NULL), (6, 6, 6, 6, 6);"
       "INSERT INTO r VALUES(1, 1, 'a'), (2, 2, 'b'), (3, 3, 'c');",
       {"t", "r"},
       {"UPDATE t SET a = 2 WHERE id = 1",
        "UPDATE t SET a = a WHERE id < 3",
        "UPDATE OR IGNORE t SET a = 3 WHERE id <= 2",
        "UPDATE OR REPLACE t SET a = 3 WHERE id = 1",
        "UPDATE t SET b = NULL WHERE id = 2",
        "UPDATE OR REPLACE t SET b = NULL WHERE id = 2",
        "UPDATE OR IGNORE t SET b = NULL",
        "UPDATE t SET d = -1 WHERE id = 4",
        "UPDATE OR IGNORE t SET d = -1",
        "UPDATE t SET c = 6, d = 6 WHERE id = 4",
        "UPDATE OR REPLACE t SET c = 6, d = 6 WHERE id = 4",
        "UPDATE t SET id = id + 1",
        "UPDATE OR IGNORE t SET id = id + 1",
        "UPDATE OR FAIL t SET a = 100 + id * 0",
        "UPDATE OR REPLACE t SET id = 3 WHERE id = 2",
        "UPDATE OR ROLLBACK t SET a = 6",
        "UPDATE r SET id = 3 WHERE id = 1",
        "UPDATE r SET x = 2 WHERE id = 3",
        "UPDATE r SET x = x + 1",
        "UPDATE t SET d = d WHERE id = 6"}});
}

// The query after the statements reads through t_g and t_part by INDEXED BY, so a stale or missing
// index entry shows up even when the table rows agree.
TEST(Update, ExpressionPartialAndGeneratedIndexes) {
  if (!have_sqlite3()) GTEST_SKIP();
  // An index entry depends on more than the assigned column. Setting a = 'a' on row 2 collides
  // with 'A' through lower(a), while 'B' only meets the row's own entry. Setting b = 12 on row 4
  // brings it into the partial index, where row 3 already has 12. Setting b = 1 on row 3 takes it
  // out, so sharing 1 with row 1 is allowed, and row 2 can then have 12. After that b + 20 fails,
  // since rows 1 and 3 would both become 21.
  check_against_sqlite(
      {"indexes",
       "CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT, b INT, c, g AS (b * 2), s AS (a || '!'));"
       "CREATE UNIQUE INDEX t_lower ON t(lower(a));"
       "CREATE UNIQUE INDEX t_part ON t(b) WHERE b > 10;"
       "CREATE INDEX t_g ON t(g);"
       "CREATE INDEX t_s ON t(s, c);"
       "CREATE INDEX t_expr ON t(b + id);"
       "INSERT INTO t(id, a, b, c) VALUES(1, 'A', 1, 'x'), (2, 'b', 11, 'y'), (3, 'C', 12, 'z'), (4, 'd', 5, NULL);",
       {"t"},
       {"UPDATE t SET a = 'a' WHERE id = 2",
        "UPDATE t SET a = 'B' WHERE id = 2",
        "UPDATE t SET b = 12 WHERE id = 2",
        "UPDATE t SET b = 12 WHERE id = 4",
        "UPDATE t SET b = 1 WHERE id = 3",
        "UPDATE t SET b = 12 WHERE id = 2",
        "UPDATE t SET b = b + 20",
        "UPDATE t SET c = upper(c), a = a || id",
        "UPDATE t SET id = id * 10",
        "UPDATE t SET g = 1",
        "UPDATE OR REPLACE t SET b = 31 WHERE id = 10",
        "UPDATE t SET a = 'q' || rowid WHERE b > 0 LIMIT 1 OFFSET 1"},
       "SELECT * FROM t INDEXED BY t_g ORDER BY g; SELECT id FROM t INDEXED BY t_part WHERE b > 10 ORDER BY b;",
       generated_on()});
}

TEST(Update, StrictAndAffinity) {
  if (!have_sqlite3()) GTEST_SKIP();
  // In the STRICT table '7' becomes the integer 7, 'abc' is refused for an INT column, 3 becomes
  // the text '3', and the ANY column takes the blob unchanged. In the loose table affinity
  // converts: '12' to 12, 13 to '13' and '1e1' to 10.0, while d has no declared type and keeps the
  // text '5'.
  check_against_sqlite({"strict",
                        "CREATE TABLE st(id INTEGER PRIMARY KEY, a INT, b TEXT NOT NULL, c ANY) STRICT;"
                        "CREATE TABLE loose(a INT, b TEXT, c REAL, d);"
                        "INSERT INTO st VALUES(1, 5, 'x', 1.5), (2, 6, 'y', 2);"
                        "INSERT INTO loose VALUES(1, 2, 3, 4);",
                        {"st", "loose"},
                        {"UPDATE st SET a = '7' WHERE id = 1",
                         "UPDATE st SET a = 'abc'",
                         "UPDATE st SET b = 3 WHERE id = 2",
                         "UPDATE st SET c = x'00'",
                         "UPDATE loose SET a = '12', b = 13, c = '1e1', d = '5'"}});
}

// UPDATE and DELETE of the one row a unique key names are looked up in the
// key's index straight away: the key takes the column's affinity, NULL names
// no row (a TEXT PRIMARY KEY holds NULLs), an index collating otherwise than
// the column, a partial or an expression index cannot answer, and a key
// written in any order or beside a non-key term is told apart; in both
// storage modes, whose index cursors differ.
TEST(Update, OneRowByUniqueKey) {
  if (!have_sqlite3()) GTEST_SKIP();
  // The added powers of two make v in k record which statements hit a row. Row 1 ends with 2 + 4 +
  // 16 + 32 = 54 and row 2 with 1 + 8 + 64 = 73. The 128 lands nowhere: e = 'q' does not equal
  // 'Q', though lower(e) in k_e would say so. Row 2 has p = 3, which the partial index k_p leaves
  // out, so the row must be found without it. In c, x = 'a' must miss 'A', because the column
  // compares by bytes and only its index ignores case.
  check_against_sqlite_in_both_modes(
      {"unique key",
       "CREATE TABLE h(key TEXT PRIMARY KEY, g INTEGER, up INTEGER);"
       "CREATE TABLE k(id INTEGER PRIMARY KEY, ci TEXT COLLATE NOCASE UNIQUE, a, b, x INTEGER UNIQUE, r REAL UNIQUE,"
       " p INT, e TEXT, v);"
       "CREATE UNIQUE INDEX k_ab ON k(a, b);"
       "CREATE UNIQUE INDEX k_p ON k(p) WHERE p > 5;"
       "CREATE UNIQUE INDEX k_e ON k(lower(e));"
       "CREATE TABLE c(x TEXT, y TEXT);"
       "CREATE UNIQUE INDEX c_x ON c(x COLLATE NOCASE);"
       "CREATE TABLE log(what, key);"
       "CREATE TRIGGER h_up AFTER UPDATE ON h BEGIN INSERT INTO log VALUES('up', old.key || '>' || new.key); END;"
       "CREATE TRIGGER h_del BEFORE DELETE ON h BEGIN INSERT INTO log VALUES('del', old.key); END;"
       "INSERT INTO h VALUES('a', 1, 1), ('b', 2, 2), ('c', 3, 3), ('5', 5, 5), (NULL, 0, 0), ('d', 4, 4);"
       "INSERT INTO k VALUES(1, 'abc', 1, 2, 10, 1.0, 7, 'Q', 0), (2, 'Def', 1, '2', 20, 2.5, 3, 'w', 0);"
       "INSERT INTO c VALUES('A', 'y');",
       {"h", "k", "c", "log"},
       {"UPDATE h SET g = 10, up = 11 WHERE key = 'a'",
        "UPDATE h SET g = 50 WHERE key = 5",
        "UPDATE h SET g = -1 WHERE key = NULL",
        "UPDATE h SET g = 99 WHERE key = 'zz'",
        "UPDATE h SET key = 'b2' WHERE (key) = ('b')",
        "UPDATE h SET key = 'a' WHERE key = 'c'",
        "UPDATE OR REPLACE h SET key = 'a' WHERE h.key = 'c'",
        "UPDATE h SET g = g + 1 WHERE key = 'd' AND g = 4",
        "DELETE FROM h WHERE 'd' = key",
        "DELETE FROM h WHERE key = NULL",
        "DELETE FROM h WHERE key = 'missing'",
        "UPDATE k SET v = 1 WHERE a = 1 AND b = '2'",
        "UPDATE k SET v = v + 2 WHERE b = 2 AND a = 1",
        "UPDATE k SET v = v + 4 WHERE ci = 'ABC'",
        "UPDATE k SET v = v + 8 WHERE x = '20'",
        "UPDATE k SET v = v + 16 WHERE r = 1",
        "UPDATE k SET v = v + 32 WHERE x = 10.0",
        "UPDATE k SET v = v + 64 WHERE p = 3",
        "UPDATE k SET v = v + 128 WHERE e = 'q'",
        "UPDATE k SET x = 10 WHERE x = 20",
        "UPDATE OR IGNORE k SET x = 10 WHERE x = 20",
        "DELETE FROM k WHERE a = 1 AND b = '2'",
        "UPDATE c SET y = 'z' WHERE x = 'a'",
        "DELETE FROM c WHERE x = 'a'"}});
}

TEST(Update, FromClause) {
  if (!have_sqlite3()) GTEST_SKIP();
  // The first statement gives row 1 the value 10 and row 3 the value 30; row 2 has no partner and
  // stays 0, and 'z' matches nothing. The second computes 3 + 30 = 33 for row 3 and changes k, the
  // indexed column it joins on. FROM t without an alias is refused, but as t2 the table can join
  // itself: t2.id = t.id + 1 reaches rows 1 and 2, as there is no row 4.
  check_against_sqlite({"from",
                        "CREATE TABLE t(id INTEGER PRIMARY KEY, k, v);"
                        "CREATE TABLE src(k, v, w);"
                        "CREATE INDEX t_k ON t(k);"
                        "INSERT INTO t VALUES(1, 'a', 0), (2, 'b', 0), (3, 'c', 0);"
                        "INSERT INTO src VALUES('a', 10, 1), ('c', 30, 3), ('z', 99, 9);",
                        {"t", "src"},
                        {"UPDATE t SET v = src.v FROM src WHERE src.k = t.k",
                         "UPDATE t SET v = s.w + t.v, k = upper(s.k) FROM src AS s WHERE s.k = t.k AND s.w > 1",
                         "UPDATE t AS x SET v = -1 FROM (SELECT k FROM src WHERE w = 1) AS q WHERE q.k = x.k",
                         "UPDATE t SET v = 0 FROM t",
                         "UPDATE t SET v = 1 FROM t AS t2 WHERE t2.id = t.id + 1"}});
}

// What RETURNING and changes() see: the rows as written, in the order they
// were written, only once every row was written.
TEST(Update, ReturningAndChanges) {
  SchemaDb db("CREATE TABLE t(id INTEGER PRIMARY KEY, a UNIQUE, b);"
              "INSERT INTO t VALUES(1, 1, 'x'), (2, 2, 'y'), (3, 3, 'z');");
  ASSERT_TRUE(db.conn);
  auto rows = [&](const std::string& sql) { return rows_of(db.conn, sql, RowsStyle{.row_end = ";"}); };
  // RETURNING sees the new b, and rows 2 and 3 come back in rowid order.
  EXPECT_EQ(rows("UPDATE t SET b = b || '!' WHERE id > 1 RETURNING id, b, rowid * 10"), "2|y!|20;3|z!|30;");
  EXPECT_EQ(rows("SELECT changes()"), "2;");
  EXPECT_EQ(rows("UPDATE t SET id = id + 10 WHERE id = 1 RETURNING *"), "11|1|x;");
  // Moving row 1 to rowid 11 is not an insert, so last_insert_rowid() stays 0 while changes()
  // counts the one row.
  EXPECT_EQ(rows("SELECT last_insert_rowid(), changes()"), "0|1;");
  // A row that fails ends the statement before any row is returned.
  EXPECT_NE(rows("UPDATE t SET a = 3 WHERE id >= 2 RETURNING id").rfind("error", 0), std::string::npos);
  // Refused for its t.* wildcard, so a = 1 reaches no row. rfind with position 0 tests whether the
  // text begins with "error".
  EXPECT_EQ(rows("UPDATE t SET a = 1 RETURNING t.*").rfind("error", 0), 0u);
  EXPECT_EQ(rows("UPDATE t SET b = 0 WHERE id = 99"), "");
  // An UPDATE that matches nothing sets changes() to 0; it does not leave the count of an earlier
  // statement standing.
  EXPECT_EQ(rows("SELECT changes()"), "0;");
  // Column a still reads 2, 3 and 1, so neither of the two failed statements left a change behind.
  EXPECT_EQ(rows("SELECT id, a, b FROM t ORDER BY id"), "2|2|y!;3|3|z!;11|1|x;");
}

// One prepared statement run again with new bindings: the keyed form (one
// row by its rowid) and the collected form.
TEST(Update, PreparedWithParameters) {
  SchemaDb db("CREATE TABLE m(id INTEGER PRIMARY KEY, k TEXT UNIQUE, n INT);"
              "CREATE INDEX m_n ON m(n);"
              "INSERT INTO m VALUES(1, 'a', 1), (2, 'b', 2), (3, 'c', 3), (4, 'd', 4);");
  ASSERT_TRUE(db.conn);
  // Each round binds its pair to ?1 and ?2 and runs the same program again. The reset between
  // rounds is what lets the statement start over with new bindings. An ASSERT in here leaves only
  // the lambda, not the test.
  auto run = [&](const char* sql, std::initializer_list<std::pair<int64_t, Value>> rounds) {
    auto stmt = statement::prepare(db.conn, sql);
    ASSERT_TRUE(stmt) << stmt.error().to_string();
    for (const auto& [key, v] : rounds) {
      (*stmt)->bind_at(1, Value::integer(key));
      (*stmt)->bind_at(2, v);
      auto r = (*stmt)->run_collect_rows();
      ASSERT_TRUE(r) << sql << ": " << r.error().to_string();
      ASSERT_TRUE((*stmt)->reset());
    }
  };
  // Key 9 names no row; that round must succeed and change nothing. Rows 1 and 3 get n = 10 and n
  // = 30.
  run("UPDATE m SET n = ?2 WHERE id = ?1", {{1, Value::integer(10)}, {3, Value::integer(30)}, {9, Value::integer(90)}});
  // Only row 2, with n = 2, is below 3 by now, since row 1 was raised to 10.
  run("UPDATE m SET k = ?2 WHERE n < ?1", {{3, Value::text("low")}});
  // The first round takes rows 1 and 3 (10 and 30 are above 9) and makes 'A!' and 'C!'. The second
  // takes only row 3, giving 'C!?'.
  run("UPDATE m SET k = upper(k) || ?2 WHERE n > ?1", {{9, Value::text("!")}, {20, Value::text("?")}});
  // Parameters inside a varying value are read anew on every run.
  run("UPDATE m SET n = n + ?2 * 2 WHERE id BETWEEN ?1 AND ?1 + 1",
      {{1, Value::integer(1)}, {2, Value::integer(100)}});
  // The OR joins two different keys: id 4 finds a row, and no k equals 'none', so exactly one row
  // goes.
  run("DELETE FROM m WHERE id = ?1 OR k = ?2", {{4, Value::text("none")}});
  db.close();
  // The n values show both rounds of n + ?2 * 2. Round one covers ids 1 and 2: 10 + 2 = 12 and 2 +
  // 2 = 4. Round two covers ids 2 and 3: 4 + 200 = 204 and 30 + 200 = 230. A product kept from the
  // first run would give 6 and 32 instead.
  EXPECT_EQ(db.sqlite("SELECT id, k, n FROM m ORDER BY id;"), "1|A!|12\n2|low|204\n3|C!?|230");
  EXPECT_EQ(db.sqlite("PRAGMA integrity_check;"), "ok");
}

TEST(Update, Refusals) {
  SchemaDb db("CREATE TABLE t(a INTEGER PRIMARY KEY, b UNIQUE, c, g AS (c + 1));"
              "CREATE TABLE w(a PRIMARY KEY, b) WITHOUT ROWID;"
              "CREATE TABLE __quarn_internal_x(a);"
              "CREATE TABLE u(a, b); CREATE TABLE v(a, c);",
              false);
  // The file is opened by hand because t has the generated column g, which needs the option from
  // generated_on(). The handles are then stored in db for the statements below.
  auto opened = db_test::open_path(db.path, OpenFlags::Create(), generated_on());
  ASSERT_TRUE(opened) << opened.error().to_string();
  db.db = *opened;
  db.conn = *db.db->connect();
  // Protected tables are recognised in any letter case, and the message repeats the name as it was
  // written. The same holds in FROM: u, v, U names one table twice, even with another between
  // them. A row value must match the column count whether it comes from a list, a single
  // expression or a subquery.
  const std::pair<const char*, const char*> cases[] = {
      {"UPDATE sqlite_master SET name = 'x'", "table sqlite_master may not be modified"},
      {"UPDATE SQLITE_SCHEMA SET name = 'x'", "table SQLITE_SCHEMA may not be modified"},
      {"UPDATE sqlite_temp_master SET name = 'x'", "table sqlite_temp_master may not be modified"},
      {"UPDATE __QUARN_INTERNAL_x SET a = 1", "table __QUARN_INTERNAL_x may not be modified"},
      {"UPDATE nope SET a = 1", "no such table: nope"},
      {"UPDATE w SET b = 1", "UPDATE of WITHOUT ROWID tables is not supported"},
      {"UPDATE t SET b = 1 ORDER BY c LIMIT 1", "ORDER BY is not supported in UPDATE"},
      {"UPDATE t SET g = 1", "cannot UPDATE generated column \"g\""},
      {"UPDATE t SET x = 1", "no such column: t.x"},
      {"UPDATE t SET (b, c) = (1, 2, 3)", "2 columns assigned 3 values"},
      {"UPDATE t SET (b, c) = 1", "2 columns assigned 1 values"},
      {"UPDATE t SET (b, c) = (SELECT 1, 2, 3)", "2 columns assigned 3 values"},
      {"UPDATE t SET b = 1 FROM t", "target object/alias may not appear in FROM clause: t"},
      {"UPDATE t SET b = 1 RETURNING t.*", "RETURNING may not use \"TABLE.*\" wildcards"},
      {"UPDATE t SET c = 1 FROM u, u", "ambiguous column name: main.u._ROWID_"},
      {"UPDATE t SET c = 1 FROM u, v, U", "ambiguous column name: main.u._ROWID_"},
      {"UPDATE t SET c = 1 FROM u, v, (SELECT 1 AS a) w JOIN u AS q USING (A)", "ambiguous column name: A"},
  };
  for (const auto& [sql, text] : cases) {
    auto r = statement::execute(db.conn, sql);
    ASSERT_FALSE(r) << sql;
    // Only a part of the message is compared, so whatever stands before or after the given text
    // does not matter.
    EXPECT_NE(r.error().to_string().find(text), std::string::npos) << sql << ": " << r.error().to_string();
  }
  // Accepted by sqlite3 too: aliases tell a table named twice apart, and a
  // USING name the other tables list themselves has one meaning.
  for (const char* sql : {"UPDATE t SET c = 1 FROM u AS x, u AS y",
                          "UPDATE t SET c = 1 FROM u JOIN v USING (a) JOIN (SELECT 1 AS a, 2 AS c) w USING (a)"}) {
    // The second statement joins three sources that all have a column a; USING (a) at each join
    // ties them together, so the name is not ambiguous.
    auto r = statement::execute(db.conn, sql);
    EXPECT_TRUE(r) << sql << ": " << r.error().to_string();
  }
}

// Inside BEGIN a statement that fails half way leaves none of its changes,
// while the statements before it stand; a write of one row by its rowid
// needs no statement journal, one of many rows does when a check can fail.
TEST(Update, StatementJournalInsideTransaction) {
  if (!have_sqlite3()) GTEST_SKIP();
  SchemaDb db("CREATE TABLE t(id INTEGER PRIMARY KEY, a UNIQUE, c CHECK (c < 10));"
              "INSERT INTO t VALUES(1, 1, 1), (2, 2, 2), (3, 3, 3);");
  ASSERT_TRUE(db.conn);
  // Reads the flag from the prepared program without running it, so the table keeps its starting
  // rows for the transaction below.
  auto journaled = [&](const char* sql) {
    auto stmt = statement::prepare(db.conn, sql);
    EXPECT_TRUE(stmt) << sql;
    return stmt && (*stmt)->program().prepared->needs_stmt_subtransactions.load();
  };
  // The flag is expected where a later row can end the statement after an earlier one was written.
  // A CHECK or a rowid collision can do that over many rows, and so can abs(), which fails on the
  // smallest 64-bit integer. OR IGNORE skips the bad row and goes on, and a write of one row by
  // its rowid has no earlier row to undo.
  const std::pair<const char*, bool> cases[] = {
      {"UPDATE t SET c = 5 WHERE id = 2", false},
      {"UPDATE t SET c = 5 WHERE c > 0", true},
      {"UPDATE OR IGNORE t SET c = 5 WHERE c > 0", false},
      {"UPDATE t SET id = id + 1", true},
      {"DELETE FROM t WHERE id = 1", false},
      {"DELETE FROM t WHERE c > 1", false},
      {"DELETE FROM t WHERE abs(c) > 1", true},
      // Walks the index it deletes from: only a function can stop it half
      // way short of an interrupt, which takes the whole transaction.
      {"DELETE FROM t WHERE a > 1", false},
      {"DELETE FROM t WHERE a > 1 AND abs(c) > 1", true},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(journaled(sql), expected) << sql;
  // From here on the statements share one transaction, so a failing one must be undone by itself,
  // without taking the update before it along.
  ASSERT_TRUE(statement::execute(db.conn, "BEGIN"));
  ASSERT_TRUE(statement::execute(db.conn, "UPDATE t SET c = 7 WHERE id = 1"));
  // Rows 1 and 2 are written before row 3 breaks the CHECK.
  EXPECT_FALSE(statement::execute(db.conn, "UPDATE t SET c = c * 4"));
  // Row 1 would get a = 3 - 1 = 2, which row 2 holds, so the UNIQUE constraint ends the statement.
  EXPECT_FALSE(statement::execute(db.conn, "UPDATE t SET a = 3 - id"));
  // Row 2 goes, with its entry in the index walked, before row 3 overflows.
  EXPECT_FALSE(statement::execute(db.conn, "DELETE FROM t WHERE a > 1 AND abs(-9223372036854775807 - (c = 3)) > 1"));
  // In the DELETE above, c = 3 is 0 for row 2, and abs() gives 9223372036854775807. For row 3 it
  // is 1, the argument becomes -9223372036854775808, and its absolute value does not fit in 64
  // bits. COMMIT has to succeed after all three failures, because each ended its own statement and
  // not the transaction.
  ASSERT_TRUE(statement::execute(db.conn, "COMMIT"));
  db.close();
  // Row 1 keeps c = 7 from the statement that succeeded; the others are as inserted. The integrity
  // check below also covers the index entry that the failed DELETE had removed.
  EXPECT_EQ(db.sqlite("SELECT id, a, c FROM t ORDER BY id;"), "1|1|7\n2|2|2\n3|3|3");
  EXPECT_EQ(db.sqlite("PRAGMA integrity_check;"), "ok");
}

// Random scripts over keys that collide often: every conflict action, key
// changes, partial and expression indexes, LIMIT, UPDATE ... FROM.
TEST(Update, GeneratedScriptsMatchSqlite) {
  if (!have_sqlite3()) GTEST_SKIP();
  const char* actions[] = {"", "OR IGNORE ", "OR REPLACE ", "OR FAIL ", "OR ABORT ", "OR ROLLBACK "};
  // Fixed seeds let a failing script be produced again by the same build.
  for (unsigned seed = 1; seed <= 12; ++seed) {
    std::mt19937 rng(seed);
    // Gives 0 to n - 1; n must be above zero, as it is the divisor.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    // Values come from a small range so that unique keys collide often, and some are text or REAL
    // forms of the same numbers, to bring affinity in. The default covers 4 to 6, so plain
    // integers are the most frequent. The expression a + 1 fails on w, which has no column a, and
    // both sides must refuse it.
    auto value = [&]() -> std::string {
      switch (pick(7)) {
        case 0: return "NULL";
        case 1: return "'" + std::to_string(pick(6)) + "'";
        case 2: return std::to_string(pick(6)) + ".0";
        case 3: return "a + 1";
        default: return std::to_string(pick(8));
      }
    };
    // Each text starts with its own space, so it can be added straight to a statement; the empty
    // one means all rows.
    auto where = [&]() -> std::string {
      switch (pick(6)) {
        case 0: return "";
        case 1: return " WHERE id = " + std::to_string(pick(10));
        case 2: return " WHERE a > " + std::to_string(pick(6));
        case 3: return " WHERE c IS NULL OR d < " + std::to_string(pick(6));
        case 4: return " WHERE id IN (SELECT x FROM w)";
        default: return " WHERE b = '" + std::to_string(pick(4)) + "'";
      }
    };
    // The rows leave gaps, such as ids 5 and 7 and a = 4, so that some key changes succeed. The d
    // values 5 and 7 lie inside the partial index's d > 4 and the others outside, so updates of d
    // move rows across that border.
    Script s{"generated",
             "CREATE TABLE t(id INTEGER PRIMARY KEY, a INT UNIQUE, b TEXT NOT NULL DEFAULT 'd', c, d NOT NULL);"
             "CREATE UNIQUE INDEX t_cd ON t(c, d);"
             "CREATE INDEX t_b ON t(b);"
             "CREATE UNIQUE INDEX t_part ON t(d) WHERE d > 4;"
             "CREATE INDEX t_expr ON t(a * 2 + d);"
             "CREATE TABLE w(x UNIQUE ON CONFLICT REPLACE, y UNIQUE, z);"
             "INSERT INTO t VALUES(1, 1, '1', 1, 1), (2, 2, '2', NULL, 2), (3, 3, '3', 3, 5), (4, 5, '0', 4, 3),"
             " (6, 6, '1', NULL, 7), (8, 0, '2', 2, 2);"
             "INSERT INTO w VALUES(1, 1, 1), (3, 2, 2), (8, 3, 3);",
             {"t", "w"},
             {}};
    // Each round adds one statement, which works on what the earlier ones left, so the states
    // drift further from the starting rows as the script goes on.
    for (int i = 0; i < 40; ++i) {
      const std::string action = actions[pick(6)];
      switch (pick(7)) {
        case 0: s.statements.push_back("UPDATE " + action + "t SET a = " + value() + where()); break;
        case 1: s.statements.push_back("UPDATE " + action + "t SET c = " + value() + ", d = " + value() + where()); break;
        // The rows of key changes and LIMIT are taken in rowid order in both.
        case 2:
          // The step can be 0, which rewrites each row under its own id and must not count as a
          // conflict.
          s.statements.push_back("UPDATE " + action + "t SET id = id + " + std::to_string(pick(4)) + " WHERE id > " +
                                 std::to_string(pick(6)));
          break;
        case 3: s.statements.push_back("UPDATE " + action + "t SET b = " + value() + " WHERE id > 1 LIMIT 2"); break;
        // where() is still called and draws its random numbers, but substr(0, 0) cuts its text to
        // nothing, so the statement covers every row of w.
        case 4: s.statements.push_back("UPDATE " + action + "w SET x = " + value() + ", y = y + 1" + where().substr(0, 0)); break;
        // On the starting rows id 3 goes from d = 5 to 7, which row 6 already has in the partial
        // index, so the join runs into conflicts as well.
        case 5: s.statements.push_back("UPDATE " + action + "t SET d = w.z + t.d FROM w WHERE w.x = t.id"); break;
        default: s.statements.push_back("DELETE FROM t" + where()); break;
      }
      // About one round in five offers a new row, which makes up for those DELETE removes. Its id
      // or keys may be taken, and OR IGNORE then drops it.
      if (pick(5) == 0) s.statements.push_back("INSERT OR IGNORE INTO t VALUES" + std::string("(") + std::to_string(pick(12)) + ", " + std::to_string(pick(9)) + ", 'n', " + std::to_string(pick(5)) + ", " + std::to_string(pick(8)) + ")");
    }
    SCOPED_TRACE(seed);
    // With DUMP_SCRIPT set in the environment, the seed and each statement go to stderr, so a
    // failing script can be replayed by hand.
    if (getenv("DUMP_SCRIPT")) fprintf(stderr, "SEED %u\n", seed);
    if (getenv("DUMP_SCRIPT")) for (auto& st : s.statements) fprintf(stderr, "%s;\n", st.c_str());
    check_against_sqlite(s);
  }
}

// A row rewritten at its own size gets its new payload copied over the old
// one; the file is the one rebuilding each cell writes, byte for byte once
// the log is checkpointed. The rows keep or change their size, spill to
// overflow pages or stop spilling, and some sit on pages left mostly empty
// by deletes (the overwrite must still balance them), in a cache small
// enough to spill.
TEST(Update, RowsOverwrittenInPlaceWriteTheFileARebuildWrites) {
  if (!have_sqlite3()) GTEST_SKIP();
  // 7919 and 8009 share no factor, so the 8000 rows get different a values in scattered order, and
  // a range of a touches pages all over the table. Every 40th row has a big text of 3000 to 4960
  // characters. The DELETE leaves about one row in nine between ids 2000 and 4000, which makes the
  // nearly empty pages.
  SchemaDb f(
      "CREATE TABLE t(id INTEGER PRIMARY KEY, a INT, v INT, s TEXT, big TEXT);"
      "CREATE INDEX t_a ON t(a);"
      "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 8000)"
      " INSERT INTO t SELECT i, (i * 7919) % 8009, i % 120, printf('s%05d', i),"
      " CASE WHEN i % 40 = 0 THEN printf('%.*c', 3000 + i % 2000, 'w') END FROM c;"
      "DELETE FROM t WHERE id BETWEEN 2000 AND 4000 AND id % 9 <> 0;",
      false);
  const std::string rebuilt = f.dir / "rebuilt.db";
  // Copied before any update, so both files start from the same bytes; otherwise the comparison at
  // the end would mean nothing.
  std::filesystem::copy_file(f.path, rebuilt);
  // upper(s), the refilled big and substr(s, 2) || 's' keep the length of the text, while s || 'x'
  // adds a byte and big = NULL shrinks the row a lot. v + 1 can change the size too: 0 and 1 need
  // no bytes in the record body, so going from 1 to 2 adds one. The last statement changes the
  // indexed column that its own WHERE tests.
  const char* updates =
      "UPDATE t SET v = v + 1 WHERE a BETWEEN 100 AND 5000;"
      "UPDATE t SET s = upper(s) WHERE id % 3 = 0;"
      "UPDATE t SET s = s || 'x' WHERE a < 300;"
      "UPDATE t SET big = printf('%.*c', length(big), 'z') WHERE big IS NOT NULL AND id % 80 = 0;"
      "UPDATE t SET big = NULL WHERE big IS NOT NULL AND id % 80 = 40;"
      "UPDATE t SET v = -v, s = substr(s, 2) || 's' WHERE id BETWEEN 1500 AND 4500;"
      "UPDATE t SET a = a + 1 WHERE a BETWEEN 6000 AND 6500;";
  auto update_in = [&](const std::string& path, bool in_place) {
    auto db = db_test::open_path(path);
    ASSERT_TRUE(db.has_value());
    auto conn = *(*db)->connect();
    conn->cache_size.store(8);
    // The switch is static and so shared by every cursor in the process. It must be set back to
    // true, or later tests would run with it off. The check in between is an EXPECT for that
    // reason: an ASSERT would return before the line that restores it.
    storage::BTreeCursor::overwrite_in_place_enabled = in_place;
    EXPECT_EQ(run(conn, updates), "");
    storage::BTreeCursor::overwrite_in_place_enabled = true;
    (void)conn->close();
  };
  update_in(f.path, true);
  update_in(rebuilt, false);
  // The checkpoint moves the log's pages into the main file. Without it read_file would compare
  // files that still lack the updates.
  const std::string checkpoint = "PRAGMA wal_checkpoint(TRUNCATE);";
  (void)f.sqlite(checkpoint);
  (void)db_test::sqlite(rebuilt, checkpoint);
  // Comparing sums first gives a readable difference when the rows themselves disagree, before the
  // comparison of bytes.
  EXPECT_EQ(f.sqlite("PRAGMA integrity_check; SELECT count(*), sum(v), sum(length(s)), sum(length(big)) FROM t;"),
            db_test::sqlite(rebuilt, "PRAGMA integrity_check; SELECT count(*), sum(v), sum(length(s)), sum(length(big)) FROM t;"));
  EXPECT_EQ(f.sqlite("PRAGMA integrity_check;"), "ok");
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two whole database files.
  EXPECT_TRUE(db_test::read_file(f.path) == db_test::read_file(rebuilt));
}

}  // namespace
}  // namespace quarn_test
