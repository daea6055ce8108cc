// ALTER TABLE ... RENAME TO and ADD COLUMN compiled from SQL and run here,
// checked against the sqlite3 command as a black box: the same scripts
// succeed or fail alike, every table then has the same rows and column
// names, sqlite3 parses every stored statement of our file and finds it
// sound; and files sqlite3 made are altered here the same way.
#include <gtest/gtest.h>

#include "sqlite_script_check.h"
#include "sql_rows.h"

namespace quarn_test {
namespace {

// Column names and rows of each table, and every stored statement parsed
// (a query of each view and a trigger firing go through them).
std::string shape(const std::vector<std::string>& tables) {
  std::string q = ".headers on\n.mode quote\n";
  for (const auto& t : tables) q += "SELECT * FROM " + t + " ORDER BY rowid;\n";
  q += "SELECT type, name, tbl_name FROM sqlite_schema ORDER BY name COLLATE NOCASE;\n";
  return q;
}

TEST(AlterTable, RenameToAgreesWithSqlite) {
  if (!have_sqlite3()) GTEST_SKIP();
  const std::string setup =
      "CREATE TABLE t(id INTEGER PRIMARY KEY AUTOINCREMENT, a UNIQUE, b CHECK (t.b > 0), c);"
      "CREATE INDEX t_c ON t(c);"
      "CREATE TABLE child(x REFERENCES t(id), y, FOREIGN KEY (y) REFERENCES t(a));"
      "CREATE TABLE log(msg);"
      "CREATE TRIGGER t_ins AFTER INSERT ON t BEGIN INSERT INTO log VALUES ('t ' || new.a); END;"
      "CREATE TRIGGER child_ins AFTER INSERT ON child BEGIN "
      "UPDATE t SET c = (SELECT count(*) FROM t WHERE t.a = new.y) WHERE a = new.y; END;"
      "CREATE TABLE e(v);"
      "INSERT INTO t(a, b, c) VALUES (1, 1, 'x'), (2, 2, 'y');"
      "INSERT INTO child VALUES (1, 2);";
  check_against_sqlite({"rename",
                        setup,
                        {"u", "child", "log", "e2", "sqlite_sequence"},
                        {"ALTER TABLE t RENAME TO u",
                         "ALTER TABLE u RENAME TO child",
                         "ALTER TABLE u RENAME TO t_c",
                         "ALTER TABLE u RENAME TO sqlite_x",
                         "ALTER TABLE nosuch RENAME TO v",
                         "ALTER TABLE e RENAME TO e2",
                         "INSERT INTO e2 VALUES (1)",
                         "DELETE FROM u WHERE a = 1"},
                        // The renamed triggers fire in sqlite3, the CHECK
                        // names the new table, the counter goes on.
                        "INSERT INTO u(a, b, c) VALUES (3, 3, 'z');\n"
                        "INSERT INTO child VALUES (3, 3);\n"
                        "INSERT INTO u(a, b) VALUES (5, 5);\n" +
                            shape({"u", "child", "log", "e2", "sqlite_sequence"})});
}

TEST(AlterTable, AddColumnAgreesWithSqlite) {
  if (!have_sqlite3()) GTEST_SKIP();
  const std::string setup =
      "CREATE TABLE full(a INTEGER PRIMARY KEY, b);"
      "INSERT INTO full VALUES (1, 'one'), (2, 'two');"
      "CREATE TABLE empty(a, b);"
      "CREATE TABLE p(k INTEGER PRIMARY KEY);";
  const std::vector<std::string> tables = {"full", "empty"};
  check_against_sqlite({"add column",
                        setup,
                        tables,
                        {"ALTER TABLE full ADD COLUMN c NOT NULL",
                         "ALTER TABLE empty ADD COLUMN c NOT NULL",
                         "ALTER TABLE full ADD COLUMN d INTEGER NOT NULL DEFAULT (NULL)",
                         "ALTER TABLE full ADD COLUMN d DEFAULT CURRENT_TIMESTAMP",
                         "ALTER TABLE empty ADD COLUMN d DEFAULT CURRENT_TIMESTAMP",
                         "ALTER TABLE full ADD COLUMN d DEFAULT (abs(1))",
                         "ALTER TABLE full ADD COLUMN d DEFAULT -5",
                         "ALTER TABLE full ADD COLUMN e DEFAULT (((7)))",
                         "ALTER TABLE full ADD COLUMN f DEFAULT TRUE",
                         "ALTER TABLE full ADD COLUMN g DEFAULT x'0AFF'",
                         "ALTER TABLE full ADD COLUMN h DEFAULT 'it''s'",
                         "ALTER TABLE full ADD COLUMN i REAL DEFAULT 3",
                         "ALTER TABLE full ADD COLUMN j TEXT DEFAULT 3",
                         "ALTER TABLE full ADD COLUMN k INTEGER DEFAULT '12'",
                         "ALTER TABLE full ADD COLUMN l NOT NULL DEFAULT 0",
                         "ALTER TABLE full ADD COLUMN D2 DEFAULT -0.5",
                         "ALTER TABLE full ADD COLUMN d2 DEFAULT 1",
                         "ALTER TABLE full ADD COLUMN m DEFAULT 5 CHECK (m > 10)",
                         "ALTER TABLE empty ADD COLUMN m DEFAULT 5 CHECK (m > 10)",
                         "ALTER TABLE full ADD COLUMN m DEFAULT 50 CHECK (full.m > 10)",
                         "ALTER TABLE full ADD COLUMN n DEFAULT NULL CHECK (n > 10)",
                         "ALTER TABLE full ADD COLUMN o REFERENCES p(k)",
                         "ALTER TABLE full ADD COLUMN q REFERENCES p(k, k)",
                         "INSERT INTO full(a, b) VALUES (3, 'three')",
                         "INSERT INTO empty(a, b, c) VALUES (1, 2, 3)",
                         "UPDATE full SET d = d + 1 WHERE a = 1"},
                        shape(tables)});
}

}  // namespace
}  // namespace quarn_test
