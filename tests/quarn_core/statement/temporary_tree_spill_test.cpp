// Temporary trees larger than their page cache: an IN (SELECT) set, a
// UNION and a DISTINCT over about 5 MB of keys spill their pages to the
// tree's file while they are built and read them back while they are
// probed, here and in the sqlite3 command on the same file, with the file
// on disk and in memory. The rows must agree.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "../vdbe/schema_program_harness.h"
#include "sql_rows.h"

namespace quarn_test {
namespace {

TEST(TemporaryTreeSpill, LargeSetsGiveSqlitesRows) {
  if (!have_sqlite3()) GTEST_SKIP() << "no sqlite3";
  SchemaDb db(
      "CREATE TABLE t(id INTEGER PRIMARY KEY, k INT, s TEXT);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 150000)"
      " INSERT INTO t SELECT i, (i * 7919) % 1000003, printf('%.20c-%d', 's', (i * 31) % 120000) FROM n;",
      false);
  const char* queries[] = {
      // Built in random order, then probed by every row.
      "SELECT count(*), sum(id) FROM t WHERE s IN (SELECT s FROM t WHERE id % 3 <> 0)",
      "SELECT count(*), sum(k) FROM t WHERE k % 200000 IN (SELECT k FROM t)",
      "SELECT count(*), max(s) FROM (SELECT s FROM t UNION SELECT s || 'x' FROM t WHERE id % 2 = 0)",
      "SELECT count(*), min(s) FROM (SELECT DISTINCT s, k % 7 FROM t)",
  };
  // sqlite3 first: the file is ours alone once open here.
  std::vector<std::string> expected;
  for (const char* q : queries) expected.push_back(db.sqlite(std::string(q) + ";"));
  db.open();
  for (uint8_t temp_store : {1, 2}) {
    SCOPED_TRACE(static_cast<int>(temp_store));
    db.conn->temp_store.store(temp_store);
    for (size_t i = 0; i < std::size(queries); ++i) EXPECT_EQ(rows_of(db.conn, queries[i]), expected[i]) << queries[i];
  }
}

}  // namespace
}  // namespace quarn_test
