// A one-table query whose WHERE pins one row by its rowid or by a whole
// unique key is planned without the cost search; the plan must be the one
// the search finds. Each query's plan text is sqlite3's (3.40.1), its
// program is the one the search gives when an ORDER BY on the key makes it
// run (the order then costs nothing), and its rows are sqlite3's. The
// queries the shortcut must leave to the search are checked the same way.
#include <gtest/gtest.h>

#include "quarn_core/vdbe/insn.h"
#include "../sql_harness.h"

namespace quarn_test {
namespace {

const char* const kSetup =
    "CREATE TABLE meta(k TEXT PRIMARY KEY, v TEXT);\n"
    "CREATE TABLE g(id INTEGER PRIMARY KEY, hash BLOB NOT NULL UNIQUE, ns TEXT);\n"
    "CREATE TABLE r(a INTEGER, b TEXT);\n"
    "CREATE TABLE pair(a INTEGER, b TEXT, c TEXT, PRIMARY KEY(a, b));\n"
    "CREATE TABLE nc(k TEXT COLLATE NOCASE UNIQUE, v TEXT);\n"
    "CREATE TABLE w(a INTEGER UNIQUE, b INTEGER, c INTEGER);\n"
    "CREATE INDEX w_ab ON w(a, b);\n"
    "CREATE TABLE ui(a INTEGER, b INTEGER);\n"
    "CREATE UNIQUE INDEX ui_a ON ui(a);\n"
    "CREATE TABLE tu(a INTEGER, b INTEGER, c TEXT, UNIQUE(a, b));\n"
    "CREATE TABLE q(\"Key\" TEXT PRIMARY KEY, v TEXT);\n"
    "INSERT INTO meta VALUES ('x', '1'), ('y', '2'), ('5', 'five');\n"
    "INSERT INTO g VALUES (1, x'01', 'n'), (2, x'02', 'm');\n"
    "INSERT INTO r VALUES (1, 'p'), (2, 'q');\n"
    "INSERT INTO pair VALUES (1, 'x', 'c1'), (1, 'y', 'c2'), (2, 'x', 'c3');\n"
    "INSERT INTO nc VALUES ('Abc', '1'), ('d', '2');\n"
    "INSERT INTO w VALUES (1, 2, 3), (4, 5, 6);\n"
    "INSERT INTO ui VALUES (1, 2), (3, 4);\n"
    "INSERT INTO tu VALUES (1, 2, 'u1'), (1, 3, 'u2');\n"
    "INSERT INTO q VALUES ('x', 'qx'), ('X', 'qX');\n";

// The plan's rows on one line, as the cases write them.
std::string plan_rows(const SqlDb& db, const std::string& sql) {
  std::string out;
  for (const auto& row : plan_texts(db, sql)) out += (out.empty() ? "" : "; ") + row;
  return out;
}

TEST(UniqueKeyAccess, PlanProgramAndRowsAreTheSearchs) {
  SqlDb db(kSetup);
  struct Case {
    std::string sql;
    std::string order;  // the key, as an ORDER BY that sends the query through the search
    std::string plan;
  };
  const std::vector<Case> cases = {
      {"SELECT v FROM meta WHERE k = 'x'", "k", "SEARCH meta USING INDEX sqlite_autoindex_meta_1 (k=?)"},
      {"SELECT v FROM meta WHERE 'y' = k", "k", "SEARCH meta USING INDEX sqlite_autoindex_meta_1 (k=?)"},
      // The key column's affinity applies to the value.
      {"SELECT v FROM meta WHERE k = 5", "k", "SEARCH meta USING INDEX sqlite_autoindex_meta_1 (k=?)"},
      {"SELECT ns FROM g WHERE id = 2", "id", "SEARCH g USING INTEGER PRIMARY KEY (rowid=?)"},
      {"SELECT ns FROM g WHERE (hash) = x'02'", "hash", "SEARCH g USING INDEX sqlite_autoindex_g_1 (hash=?)"},
      {"SELECT b FROM r WHERE rowid = 2", "rowid", "SEARCH r USING INTEGER PRIMARY KEY (rowid=?)"},
      {"SELECT c FROM pair WHERE b = 'y' AND a = 1", "a, b",
       "SEARCH pair USING INDEX sqlite_autoindex_pair_1 (a=? AND b=?)"},
      {"SELECT v FROM nc WHERE k = 'abc'", "k", "SEARCH nc USING INDEX sqlite_autoindex_nc_1 (k=?)"},
      // A table constraint's key, whose columns carry no mark of their own.
      {"SELECT c FROM tu WHERE b = 3 AND a = 1", "a, b", "SEARCH tu USING INDEX sqlite_autoindex_tu_1 (a=? AND b=?)"},
      // A quoted key name, spelt otherwise in the query. sqlite3 shows the
      // column as declared ("Key=?"); the automatic index here keeps it in
      // lower case, the search's plan as well.
      {"SELECT v FROM q WHERE key = 'X'", "key", "SEARCH q USING INDEX sqlite_autoindex_q_1 (key=?)"},
      {"SELECT count(*) FROM meta WHERE k = 'x'", "", "SEARCH meta USING COVERING INDEX sqlite_autoindex_meta_1 (k=?)"},
      // sqlite3 knows one row needs no DISTINCT; the search's plan keeps it.
      {"SELECT DISTINCT v FROM meta WHERE k = 'x'", "",
       "SEARCH meta USING INDEX sqlite_autoindex_meta_1 (k=?); USE HASH TABLE FOR DISTINCT"},
      // Left to the search: a part of a key, a key with a further term, a
      // collation the index does not have, an index another one rivals, one
      // made by CREATE UNIQUE INDEX, two keys at once.
      {"SELECT c FROM pair WHERE a = 1", "", "SEARCH pair USING INDEX sqlite_autoindex_pair_1 (a=?)"},
      {"SELECT v FROM meta WHERE k = 'x' AND v = '1'", "", "SEARCH meta USING INDEX sqlite_autoindex_meta_1 (k=?)"},
      {"SELECT v FROM meta WHERE k = 'X' COLLATE NOCASE", "", "SCAN meta"},
      // The search prices the covering index below the unique one, which
      // sqlite3 takes.
      {"SELECT b FROM w WHERE a = 4", "", "SEARCH w USING COVERING INDEX w_ab (a=?)"},
      {"SELECT b FROM ui WHERE a = 3", "", "SEARCH ui USING INDEX ui_a (a=?)"},
      {"SELECT ns FROM g WHERE id = 1 AND hash = x'01'", "", "SEARCH g USING INTEGER PRIMARY KEY (rowid=?)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plan_rows(db, c.sql), c.plan) << c.sql;
    if (!c.order.empty()) {
      EXPECT_EQ(db.text("EXPLAIN " + c.sql), db.text("EXPLAIN " + c.sql + " ORDER BY " + c.order)) << c.sql;
    }
    if (have_sqlite3()) {
      EXPECT_EQ(db.text(c.sql), db.sqlite_text(c.sql)) << c.sql;
    }
  }
}

}  // namespace
}  // namespace quarn_test
