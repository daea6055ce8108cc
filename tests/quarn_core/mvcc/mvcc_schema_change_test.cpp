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
  };
  for (const auto& s : scripts) {
    SCOPED_TRACE(s.name);
    MvFile wal(kSetup);
    ASSERT_EQ(wal.open(), "");
    const auto want = run(wal, s);

    MvFile mode(kSetup);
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

}  // namespace
