// One script of schema changes over tables that hold rows, indexes,
// foreign keys, triggers, views and AUTOINCREMENT counters under mixed-case
// names, run here and in sqlite3 on copies of one file sqlite3 made. Each
// statement fails in both or in neither; afterwards sqlite3 loads our file
// (it refuses a schema row whose name or table disagrees with its own SQL),
// finds it sound, fires the stored triggers, reads the views, and both
// files hold the same rows and answer the same queries.
#include <gtest/gtest.h>

#include "../storage/btree_test_harness.h"
#include "sqlite_script_check.h"

namespace quarn_test {
namespace {

const char* kSetup =
    "CREATE TABLE Parent(id INTEGER PRIMARY KEY, Code TEXT UNIQUE, note);"
    "CREATE TABLE Child(cid INTEGER PRIMARY KEY AUTOINCREMENT, pid REFERENCES Parent(id) ON DELETE CASCADE,"
    " code REFERENCES Parent(Code), v);"
    "CREATE INDEX Child_V ON Child(v);"
    "CREATE TABLE Log(msg);"
    "CREATE TRIGGER Child_Ins AFTER INSERT ON Child BEGIN INSERT INTO Log VALUES ('child ' || new.v); END;"
    "CREATE VIEW ParentView AS SELECT id, Code FROM Parent;"
    "INSERT INTO Parent VALUES (1, 'A', 'one'), (2, 'B', 'two'), (3, 'C', NULL);"
    "INSERT INTO Child(pid, code, v) VALUES (1, 'A', 'x'), (1, NULL, 'y'), (2, 'B', 'z'), (NULL, NULL, 'w'),"
    " (NULL, 'C', 'q');"
    "CREATE TABLE MySeq(id INTEGER PRIMARY KEY AUTOINCREMENT, x); INSERT INTO MySeq(x) VALUES (1), (2);"
    "CREATE TABLE Gone(k INTEGER PRIMARY KEY AUTOINCREMENT); INSERT INTO Gone DEFAULT VALUES;";

// With delayed reads every page read that misses the cache waits, so the
// reloads of the schema, the frees of dropped trees and the rewrites of
// ALTER TABLE resume where they stopped.
class DdlScript : public ::testing::TestWithParam<bool> {};

TEST_P(DdlScript, SchemaChangesAgreeWithSqlite) {
  if (!have_sqlite3()) GTEST_SKIP();
  std::shared_ptr<DelayedReadIO> delayed;
  if (GetParam()) delayed = std::make_shared<DelayedReadIO>(io::UnixIO::new_());
  check_against_sqlite(
      {"ddl script",
       kSetup,
       {"Child", "Log", "Renamed", "Copy", "Kept", "sqlite_sequence"},
       {
           // Every constraint kind, and the table's name as written.
           "CREATE TABLE Extra(a INTEGER PRIMARY KEY, b TEXT NOT NULL DEFAULT 'x' COLLATE NOCASE,"
           " c REAL CHECK (c >= 0), d UNIQUE, e REFERENCES Parent(id) ON DELETE SET NULL, UNIQUE(b, c))",
           "INSERT INTO Extra VALUES (1, 'a', 1.5, 10, 1), (2, 'B', 2, 20, 2), (3, 'c', 0, 30, 3)",
           "INSERT INTO Extra VALUES (4, 'd', -1, 40, NULL)",
           "CREATE TABLE extra(z)",
           "CREATE TABLE IF NOT EXISTS EXTRA(z)",
           "CREATE TABLE Copy AS SELECT p.id, p.Code AS code, c.v, c.v || '!' AS v FROM Parent p JOIN Child c"
           " ON c.pid = p.id ORDER BY c.cid DESC",
           "CREATE TABLE Kept(n INTEGER PRIMARY KEY AUTOINCREMENT, t)",
           "INSERT INTO Kept(t) VALUES ('k1'), ('k2')",
           "CREATE INDEX Extra_BC ON Extra(b DESC, c) WHERE c > 0",
           "CREATE UNIQUE INDEX Extra_Expr ON Extra(lower(b))",
           "CREATE UNIQUE INDEX Extra_Dup ON Extra(b COLLATE BINARY, e IS NULL)",
           "CREATE INDEX extra_bc ON Extra(c)",
           "CREATE VIEW ExtraView AS SELECT a, b FROM Extra WHERE c > 1",
           "CREATE TRIGGER Extra_Del AFTER DELETE ON Extra BEGIN INSERT INTO Log VALUES ('gone ' || old.a); END",
           // Renames of tables and columns, with everything that names them.
           "ALTER TABLE Extra RENAME TO Renamed",
           "ALTER TABLE Renamed RENAME COLUMN b TO Bee",
           "ALTER TABLE Renamed ADD COLUMN f TEXT DEFAULT 'new'",
           "ALTER TABLE Renamed DROP COLUMN d",
           "ALTER TABLE Renamed DROP COLUMN f",
           "ALTER TABLE Child RENAME COLUMN v TO Val",
           "ALTER TABLE Parent RENAME TO Parents",
           "ALTER TABLE Kept RENAME TO KeptToo",
           "ALTER TABLE KeptToo RENAME TO Kept",
           "INSERT INTO Child(pid, code, Val) VALUES (1, 'A', 'later')",
           "INSERT INTO Kept(t) VALUES ('k3')",
           "DELETE FROM Renamed WHERE a = 1",
           // Drops of each kind of object.
           "DROP VIEW ExtraView",
           "DROP TRIGGER Extra_Del",
           "DROP INDEX Extra_BC",
           "DROP INDEX extra_expr",
           "DROP VIEW ParentView",
           "DROP TABLE MySeq",
           "DROP TABLE gone",
           "PRAGMA foreign_keys = ON",
           // Child.code still points at a parent row the cascade leaves:
           // nothing is dropped.
           "DROP TABLE Parents",
           "SELECT count(*) FROM Parents",
           "UPDATE Child SET code = NULL WHERE code = 'C'",
           "DROP TABLE Parents",
           "DROP TABLE IF EXISTS Parents",
           "DROP TABLE Parents",
           "CREATE TABLE MySeq(id INTEGER PRIMARY KEY AUTOINCREMENT, x)",
           "INSERT INTO MySeq(x) VALUES (3)",
       },
       // sqlite3 goes on writing through the stored triggers and reads
       // through what is left; the schema rows name the same objects.
       "INSERT INTO Child(pid, code, Val) VALUES (NULL, NULL, 'by sqlite3');\n"
       "DELETE FROM Renamed WHERE a = 2;\n"
       "INSERT INTO Kept(t) VALUES ('k4');\n"
       "SELECT * FROM Log ORDER BY rowid;\n"
       "SELECT * FROM Renamed ORDER BY a;\n"
       "SELECT * FROM Child WHERE Val > 'a' ORDER BY Val;\n"
       "SELECT * FROM pragma_index_list('Renamed') ORDER BY name;\n"
       "SELECT * FROM pragma_foreign_key_list('Renamed');\n"
       "SELECT * FROM pragma_foreign_key_list('Child');\n"
       "SELECT name, type FROM pragma_table_info('Copy');\n"
       "SELECT type, lower(name), lower(tbl_name) FROM sqlite_schema"
       " WHERE name NOT LIKE '\\_\\_quarn\\_internal\\_seq\\_%' ESCAPE '\\' ORDER BY lower(name), type;\n"
       "PRAGMA foreign_key_check;\n",
       {},
       delayed});
  if (delayed) {
    EXPECT_GT(delayed->delayed(), 20u);
  }
}

INSTANTIATE_TEST_SUITE_P(Io, DdlScript, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "DelayedReads" : "Direct"; });

}  // namespace
}  // namespace quarn_test
