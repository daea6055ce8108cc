// Schema changes in the multi-version mode: scripts of DDL and writes run
// in the mode and in WAL mode give the same answers and end with the same
// schema rows and table rows, also after a reopen replays the mode's log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/quarn_core/mvcc/mv_file.h"

namespace {

using mvcc_test::MvFile;

const char* const kSetup =
    "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT UNIQUE); CREATE INDEX tb ON t(b DESC);"
    "INSERT INTO t VALUES (1, 'one'), (2, 'two');";

// What a script leaves behind, root pages aside: they differ between the
// modes until a checkpoint.
const char* const kState[] = {
    // The mode's metadata table aside.
    "SELECT type, name, tbl_name, sql FROM sqlite_schema WHERE name NOT LIKE '\\_\\_quarn\\_internal%' ESCAPE '\\' ORDER BY name",
    "PRAGMA integrity_check",
};

struct Script {
  const char* name;
  std::vector<std::string> lines;
  std::vector<std::string> state;  // more queries for the end state
};

// Every line's answer (error text included), then the end state.
std::vector<std::string> run(MvFile& f, const Script& s) {
  std::vector<std::string> out;
  for (const auto& line : s.lines) out.push_back(line + " -> " + f.sql(line));
  for (const char* q : kState) out.push_back(std::string(q) + " -> " + f.sql(q));
  for (const auto& q : s.state) out.push_back(q + " -> " + f.sql(q));
  return out;
}

// Each script, run on a file of `setup` in WAL mode and in the
// multi-version mode, answers alike and leaves the same state, which a
// second connection and two reopens then see.
void expect_same_in_both_modes(const std::string& setup, const std::vector<Script>& scripts) {
  for (const auto& s : scripts) {
    SCOPED_TRACE(s.name);
    MvFile wal(setup);
    ASSERT_EQ(wal.open(), "");
    const auto want = run(wal, s);

    MvFile mode(setup);
    ASSERT_EQ(mode.open(), "");
    ASSERT_EQ(mode.sql("PRAGMA journal_mode = 'mvcc'"), "mvcc");
    const auto got = run(mode, s);
    EXPECT_EQ(got, want);
    // A second connection sees the committed state; a reopen replays it.
    std::vector<std::string> end;
    for (const char* q : kState) end.push_back(mode.sql(q, 1));
    for (const auto& q : s.state) end.push_back(mode.sql(q, 1));
    ASSERT_EQ(mode.reopen(), "");
    std::vector<std::string> replayed;
    for (const char* q : kState) replayed.push_back(mode.sql(q));
    for (const auto& q : s.state) replayed.push_back(mode.sql(q));
    EXPECT_EQ(replayed, end);
    // The state holds through one more reopen after new writes.
    ASSERT_EQ(mode.sql("CREATE TABLE later(q)"), "");
    ASSERT_EQ(mode.sql("INSERT INTO later VALUES (1)"), "");
    ASSERT_EQ(mode.reopen(), "");
    for (size_t i = 0; i < s.state.size(); ++i) EXPECT_EQ(mode.sql(s.state[i]), end[std::size(kState) + i]);
    EXPECT_EQ(mode.sql("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(mode.sql("SELECT q FROM later"), "1");
  }
}

TEST(MvccSchemaChanges, DropTableScriptsEndAsInWalMode) {
  const std::vector<Script> scripts = {
      {"drop a table made in the mode, then make one of that name",
       {"CREATE TABLE u(k INTEGER PRIMARY KEY, v TEXT UNIQUE)", "CREATE INDEX uv ON u(v)",
        "INSERT INTO u VALUES (1, 'a'), (2, 'b')", "DROP TABLE u", "SELECT * FROM u",
        "CREATE TABLE u(z, w)", "INSERT INTO u VALUES ('new', 1)", "SELECT z, w FROM u"},
       {"SELECT z, w FROM u"}},
      {"drop a table of the file with its indexes",
       {"INSERT INTO t VALUES (3, 'three')", "DROP INDEX tb", "SELECT b FROM t ORDER BY b DESC", "DROP TABLE t", "SELECT * FROM t", "CREATE TABLE t(c)",
        "INSERT INTO t VALUES (9)"},
       {"SELECT c FROM t"}},
      {"a drop rolled back keeps the table and its rows",
       {"CREATE TABLE u(k INTEGER PRIMARY KEY, v TEXT UNIQUE)", "INSERT INTO u VALUES (1, 'a')", "BEGIN",
        "DROP TABLE u", "DROP TABLE t", "SELECT * FROM u", "ROLLBACK", "SELECT k, v FROM u", "SELECT a, b FROM t"},
       {"SELECT k, v FROM u", "SELECT a, b FROM t WHERE b = 'two'"}},
      {"made and dropped in one transaction",
       {"BEGIN", "CREATE TABLE u(k INTEGER PRIMARY KEY, v TEXT UNIQUE)", "INSERT INTO u VALUES (1, 'a')",
        "DROP TABLE u", "CREATE TABLE u(x)", "INSERT INTO u VALUES ('kept')", "COMMIT"},
       {"SELECT x FROM u"}},
      {"indexes, views and triggers made and dropped in the mode",
       {"CREATE TABLE u(k INTEGER PRIMARY KEY, v TEXT)", "CREATE INDEX uv ON u(v)", "CREATE VIEW uview AS SELECT v FROM u",
        "CREATE TRIGGER ut AFTER INSERT ON u BEGIN INSERT INTO t(b) VALUES (new.v); END",
        "INSERT INTO u VALUES (1, 'a')", "DROP INDEX uv", "DROP TRIGGER ut", "INSERT INTO u VALUES (2, 'b')",
        "SELECT * FROM uview ORDER BY v", "DROP VIEW uview", "DROP TABLE u", "DROP TABLE u"},
       {"SELECT a, b FROM t"}},
      {"drop to a savepoint",
       {"CREATE TABLE u(k INTEGER PRIMARY KEY, v TEXT)", "INSERT INTO u VALUES (1, 'a')", "BEGIN",
        "INSERT INTO u VALUES (2, 'b')", "SAVEPOINT s", "DROP TABLE u", "ROLLBACK TO s", "INSERT INTO u VALUES (3, 'c')",
        "COMMIT"},
       {"SELECT k, v FROM u"}},
      // Statements run between the schema change and the rollback to the
      // savepoint, so the transaction's schema cookie is read at each
      // stage: after the rollback its copy holds the old cookie again.
      {"a table made after a savepoint, written, then rolled back to it",
       {"CREATE TABLE u(k INTEGER PRIMARY KEY, v TEXT)", "BEGIN", "INSERT INTO u VALUES (1, 'a')", "SAVEPOINT s",
        "CREATE TABLE w(x)", "INSERT INTO w VALUES (1)", "DROP TABLE u", "SELECT * FROM u", "SELECT x FROM w",
        "ROLLBACK TO s", "SELECT * FROM w", "INSERT INTO u VALUES (2, 'b')", "SELECT k, v FROM u", "COMMIT"},
       {"SELECT k, v FROM u"}},
  };
  expect_same_in_both_modes(kSetup, scripts);
}

TEST(MvccSchemaChanges, AutoincrementScriptsEndAsInWalMode) {
  const std::vector<Script> scripts = {
      {"drawn, supplied, deleted at the top, moved by UPDATE and UPSERT, rolled back",
       {"CREATE TABLE a(id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT)", "INSERT INTO a(v) VALUES ('x')",
        "INSERT INTO a VALUES (100, 'y')", "INSERT INTO a(v) VALUES ('z')", "INSERT INTO a VALUES (50, 'w')",
        "DELETE FROM a WHERE id = 101", "INSERT INTO a(v) VALUES ('after the delete')",
        "INSERT INTO a(v) SELECT v || '!' FROM a WHERE id < 60", "UPDATE a SET id = 500 WHERE v = 'w'",
        "INSERT INTO a(v) VALUES ('after the update')", "INSERT INTO a VALUES (1, 'taken')",
        "INSERT INTO a VALUES (1, 'up') ON CONFLICT(id) DO UPDATE SET id = 900",
        "INSERT INTO a(v) VALUES ('after the upsert')", "BEGIN", "INSERT INTO a(v) VALUES ('rolled back')",
        "ROLLBACK", "INSERT INTO a(v) VALUES ('again')", "SELECT id, v FROM a ORDER BY id",
        "SELECT name, seq FROM sqlite_sequence"},
       {"SELECT id, v FROM a ORDER BY id", "SELECT name, seq FROM sqlite_sequence ORDER BY name"}},
      {"the first supplied rowid is the sequence's start; a dropped table starts again",
       {"CREATE TABLE a(id INTEGER PRIMARY KEY AUTOINCREMENT, v)", "INSERT INTO a VALUES (1, 'one')",
        "INSERT INTO a(v) VALUES ('two')", "CREATE TABLE b(id INTEGER PRIMARY KEY AUTOINCREMENT, v)",
        "INSERT INTO b(v) VALUES ('b1'), ('b2')", "DROP TABLE b", "CREATE TABLE b(id INTEGER PRIMARY KEY AUTOINCREMENT)",
        "INSERT INTO b DEFAULT VALUES", "SELECT id FROM b"},
       {"SELECT id, v FROM a ORDER BY id", "SELECT name, seq FROM sqlite_sequence ORDER BY name"}},
      {"sequences made, drawn and dropped",
       {"CREATE SEQUENCE s START WITH 5 INCREMENT BY 5", "SELECT nextval('s')", "BEGIN", "SELECT nextval('s')",
        "CREATE SEQUENCE r", "SELECT nextval('r')", "COMMIT", "SELECT nextval('s')", "DROP SEQUENCE r",
        "SELECT nextval('r')"},
       {}},
  };
  expect_same_in_both_modes(kSetup, scripts);
}

// ALTER TABLE rewrites schema rows, sqlite_sequence rows and table rows as
// a delete and an insert in the mode; the tables read as in WAL mode.
TEST(MvccSchemaChanges, AlterTableScriptsEndAsInWalMode) {
  const std::vector<Script> scripts = {
      {"every form on a table made in the mode",
       {"CREATE TABLE p(id INTEGER PRIMARY KEY AUTOINCREMENT, a TEXT, b INTEGER, d)", "CREATE INDEX pa ON p(a)",
        "CREATE VIEW pv AS SELECT a FROM p", "INSERT INTO p(a, b, d) VALUES ('x', 1, 'p'), ('y', 2, 'q')",
        "ALTER TABLE p ADD COLUMN c TEXT DEFAULT 'dflt'", "ALTER TABLE p RENAME COLUMN a TO aa",
        "ALTER TABLE p RENAME TO q", "INSERT INTO q(aa, b) VALUES ('z', 3)", "ALTER TABLE q DROP COLUMN d",
        "CREATE INDEX qb ON q(b)", "ALTER TABLE q ALTER COLUMN b TO b2 TEXT",
        "SELECT id, aa, b2, typeof(b2), c FROM q ORDER BY id", "SELECT * FROM pv ORDER BY aa",
        "SELECT id FROM q WHERE aa = 'y'", "SELECT id, typeof(b2) FROM q INDEXED BY qb WHERE b2 = '2'",
        "INSERT INTO q(aa, b2) VALUES ('w', 4)"},
       {"SELECT id, aa, b2, typeof(b2), c FROM q ORDER BY id", "SELECT name, seq FROM sqlite_sequence",
        "SELECT id FROM q INDEXED BY pa WHERE aa = 'z'", "SELECT b2, typeof(b2) FROM q INDEXED BY qb ORDER BY b2"}},
      {"the file's table altered, and an ALTER rolled back",
       {"ALTER TABLE t ADD COLUMN z DEFAULT 0", "ALTER TABLE t RENAME COLUMN b TO bb", "ALTER TABLE t RENAME TO t2",
        "BEGIN", "ALTER TABLE t2 RENAME TO t3", "ALTER TABLE t3 DROP COLUMN z", "SELECT * FROM t3", "ROLLBACK",
        "SELECT * FROM t3", "SELECT a, bb, z FROM t2 ORDER BY a", "UPDATE t2 SET z = a * 10",
        "SAVEPOINT s", "ALTER TABLE t2 DROP COLUMN z", "ROLLBACK TO s", "RELEASE s"},
       {"SELECT a, bb, z FROM t2 ORDER BY a", "SELECT a FROM t2 WHERE bb = 'two'"}},
  };
  expect_same_in_both_modes(kSetup, scripts);

  // ALTER COLUMN that changes the affinity writes every row and every key
  // again: the file's indexes, unique and descending ones among them, are
  // emptied entry by entry in the mode and refilled.
  const std::vector<Script> refills = {
      {"indexes of the file refilled under new keys",
       {"ALTER TABLE f ALTER COLUMN v TO vt TEXT", "SELECT k, vt, typeof(vt) FROM f INDEXED BY fv ORDER BY vt DESC",
        "INSERT INTO f VALUES (5, 30, 'c')", "INSERT INTO f VALUES (6, '30', 'c')", "INSERT INTO f VALUES (7, 30, 'd')",
        "BEGIN", "ALTER TABLE f ALTER COLUMN w TO wn NUMERIC", "INSERT INTO f VALUES (8, 1, '12')", "ROLLBACK",
        "ALTER TABLE f ALTER COLUMN w TO wn NUMERIC", "INSERT INTO f VALUES (8, 1, '12')",
        "INSERT INTO f VALUES (9, 1, 12)"},
       {"SELECT k, vt, typeof(vt), wn, typeof(wn) FROM f ORDER BY k", "SELECT k FROM f INDEXED BY fv WHERE vt = '30'",
        "SELECT vt, typeof(vt), wn, typeof(wn) FROM f INDEXED BY fw ORDER BY wn, vt"}},
  };
  expect_same_in_both_modes("CREATE TABLE f(k INTEGER PRIMARY KEY, v INTEGER, w); CREATE INDEX fv ON f(v DESC);"
                            "CREATE UNIQUE INDEX fw ON f(w, v); INSERT INTO f VALUES (1, 10, 'a'), (2, '20', 'a'),"
                            "(3, 30, x'00'), (4, 9, '12');",
                            refills);
}

// One script of DDL and writes mixed, in autocommit and in transactions.
TEST(MvccSchemaChanges, MixedScriptEndsAsInWalMode) {
  const std::vector<Script> scripts = {
      {"DDL and writes",
       {"CREATE TABLE o(id INTEGER PRIMARY KEY AUTOINCREMENT, cust TEXT NOT NULL, amount REAL)",
        "CREATE INDEX o_cust ON o(cust)", "INSERT INTO o(cust, amount) VALUES ('ann', 10), ('bob', 20), ('ann', 5)",
        "CREATE TABLE totals(cust TEXT PRIMARY KEY, sum REAL)",
        "CREATE TRIGGER o_ins AFTER INSERT ON o BEGIN INSERT INTO totals VALUES (new.cust, new.amount) "
        "ON CONFLICT(cust) DO UPDATE SET sum = sum + excluded.sum; END",
        "INSERT INTO o(cust, amount) VALUES ('cat', 7), ('ann', 1)", "BEGIN",
        "ALTER TABLE o ADD COLUMN note TEXT", "UPDATE o SET note = 'big' WHERE amount >= 10",
        "CREATE VIEW big AS SELECT id, cust FROM o WHERE note = 'big'", "DELETE FROM o WHERE cust = 'bob'",
        "COMMIT", "BEGIN", "DROP INDEX o_cust", "CREATE UNIQUE INDEX t_a_b ON t(a, b)", "INSERT INTO t VALUES (3, 'three')",
        "ROLLBACK", "DELETE FROM t", "INSERT INTO t VALUES (4, 'four')", "ALTER TABLE totals RENAME TO sums",
        "DROP TRIGGER o_ins", "INSERT INTO o(cust, amount) VALUES ('dan', 3)", "SELECT * FROM big ORDER BY id",
        "SELECT cust, sum FROM sums ORDER BY cust"},
       {"SELECT id, cust, amount, note FROM o ORDER BY id", "SELECT cust, sum FROM sums ORDER BY cust",
        "SELECT a, b FROM t ORDER BY a", "SELECT name, seq FROM sqlite_sequence", "SELECT id FROM o WHERE cust = 'ann'"}},
  };
  expect_same_in_both_modes(kSetup, scripts);
}

}  // namespace
