// Statements that fail midway inside a transaction, checked against the
// sqlite3 command as a black box (sqlite_script_check.h): what a failed
// statement takes back depends on which of its pages the transaction had
// changed before it (those keep their image in the sub-journal) and which
// were still clean (those go back to the committed image).
#include <gtest/gtest.h>

#include "conflict_clauses.h"
#include "sqlite_script_check.h"

namespace quarn_test {
namespace {

// Each block is one transaction over a table whose pages start clean: an
// update dirties every ninth row's page and a delete frees a run of pages,
// then a wide insert (page splits, pages taken from the free list) and a
// multi-row update over clean and dirty pages each fail on a late row, for
// every conflict clause, directly or inside a savepoint that is then
// rolled back to or released; the transaction records what it saw and
// commits. With a cache of ten pages the changed pages spill into the log
// while the statements run.
TEST(StatementJournal, FailingStatementsInATransaction) {
  if (!have_sqlite3()) GTEST_SKIP();
  enum class Scope { None, RolledBack, Released };
  std::vector<std::string> statements;
  int block = 0;
  for (const char* cache : {"PRAGMA cache_size = 2000", "PRAGMA cache_size = 10"}) {
    statements.push_back(cache);
    for (const ConflictClause& c : kConflictClauses) {
      for (Scope scope : {Scope::None, Scope::RolledBack, Scope::Released}) {
        ++block;
        const std::string b = std::to_string(block);
        const std::string base = std::to_string(10000 * block);
        const bool savepoint = scope != Scope::None && !c.ends_tx;
        statements.push_back("BEGIN");
        statements.push_back("UPDATE t SET pad = pad || 'u' WHERE id % 9 = " + std::to_string(block % 9));
        statements.push_back("DELETE FROM t WHERE id BETWEEN " + std::to_string(20 * block) + " AND " +
                             std::to_string(20 * block + 45));
        if (savepoint) statements.push_back("SAVEPOINT s");
        // The fortieth row's key is a seed row's.
        statements.push_back("INSERT " + std::string(c.sql) + "INTO t(id, k, pad) SELECT " + base +
                             " + x, CASE WHEN x = 40 THEN 'k7' ELSE 'n' || (" + base +
                             " + x) END, printf('%.300c', 'q') || x FROM nums");
        if (!c.ends_tx) {
          // In rowid order the row 250 takes row 3's key.
          statements.push_back("UPDATE " + std::string(c.sql) +
                               "t SET k = CASE WHEN id = 250 THEN 'k3' ELSE k || 'v' END, pad = pad || 'w' "
                               "WHERE id BETWEEN 100 AND 300");
        }
        if (savepoint) {
          statements.push_back(scope == Scope::RolledBack ? "ROLLBACK TO s" : "RELEASE s");
          statements.push_back("INSERT INTO t(id, k, pad) VALUES(" + base + " + 900, 'after' || " + b +
                               ", printf('%.500c', 'a'))");
          if (scope == Scope::RolledBack) statements.push_back("RELEASE s");
        }
        statements.push_back("INSERT INTO seen SELECT " + b +
                             ", count(*), sum(id), total(length(k)), total(length(pad)) FROM t");
        if (!c.ends_tx) statements.push_back("COMMIT");
      }
    }
  }
  check_against_sqlite({"failing statements in a transaction",
                        "CREATE TABLE t(id INTEGER PRIMARY KEY, k TEXT UNIQUE, pad TEXT);"
                        "CREATE INDEX t_pad ON t(pad);"
                        "CREATE TABLE seen(block INT, n INT, ids INT, klen REAL, padlen REAL);"
                        "CREATE TABLE nums(x INTEGER PRIMARY KEY);"
                        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 40) "
                        "INSERT INTO nums SELECT x FROM c;"
                        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 600) "
                        "INSERT INTO t SELECT x, 'k' || x, printf('%.200c', 'p') || x FROM c;",
                        {"t", "seen"},
                        statements});
}

// A statement that changes hundreds of pages the transaction had changed
// already journals more than the sub-journal keeps in memory, so most of
// its records are in the temporary file (or, with temp_store = MEMORY, all
// in memory) when it fails on a late row: directly, and inside a savepoint
// over a delete, rolled back to. With a cache of ten pages its pages also
// spill into the log while it runs.
TEST(StatementJournal, FailingStatementsWithALargeSubJournal) {
  if (!have_sqlite3()) GTEST_SKIP();
  std::vector<std::string> statements;
  int block = 0;
  for (const char* store : {"PRAGMA temp_store = FILE", "PRAGMA temp_store = MEMORY"}) {
    for (const char* cache : {"PRAGMA cache_size = 2000", "PRAGMA cache_size = 10"}) {
      ++block;
      const std::string b = std::to_string(block);
      // In rowid order the row 2990 takes row 5's key.
      const std::string failing = "UPDATE t SET pad = pad || 'x" + b +
                                  "', k = CASE WHEN id = 2990 THEN 'k5' ELSE k END";
      for (const std::string& s :
           {std::string(store), std::string(cache), std::string("BEGIN"), "UPDATE t SET pad = pad || 'a" + b + "'",
            failing, std::string("SAVEPOINT s"), "DELETE FROM t WHERE id % 7 = " + std::to_string(block), failing,
            std::string("ROLLBACK TO s"), std::string("RELEASE s"), failing,
            "INSERT INTO seen SELECT " + b + ", count(*), sum(id), total(length(k)), total(length(pad)) FROM t",
            std::string("COMMIT")}) {
        statements.push_back(s);
      }
    }
  }
  check_against_sqlite({"failing statements with a large sub-journal",
                        "CREATE TABLE t(id INTEGER PRIMARY KEY, k TEXT UNIQUE, pad TEXT);"
                        "CREATE INDEX t_pad ON t(pad);"
                        "CREATE TABLE seen(block INT, n INT, ids INT, klen REAL, padlen REAL);"
                        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3000) "
                        "INSERT INTO t SELECT x, 'k' || x, printf('%.300c', 'p') || x FROM c;",
                        {"t", "seen"},
                        statements});
}

}  // namespace
}  // namespace quarn_test
