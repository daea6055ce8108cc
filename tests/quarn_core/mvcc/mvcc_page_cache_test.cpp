// A connection's page cache across another connection's checkpoint in the
// multi-version mode: the checkpoint moves committed versions into the
// B-trees and drops them from the store, so a connection that kept pages
// cached from before must drop them when its next store transaction
// begins, or it would read neither the versions (gone) nor the new pages.
#include <gtest/gtest.h>

#include <string>

#include "tests/quarn_core/mvcc/mv_file.h"

namespace mvcc_test {
namespace {

TEST(MvccPageCache, ANewTransactionReadsWhatAnotherConnectionCheckpointed) {
  MvFile f("CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT); CREATE INDEX t_b ON t(b);"
           "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 300)"
           " INSERT INTO t SELECT i, 'row ' || i FROM s;");
  ASSERT_EQ(f.open(), "");
  ASSERT_EQ(f.sql("PRAGMA journal_mode = 'mvcc'"), "mvcc");
  ASSERT_EQ(f.sql("PRAGMA mvcc_checkpoint_threshold = -1"), "");
  // The reader caches every page of the table and its index.
  const char* const probe = "SELECT count(*), sum(a), count(DISTINCT b) FROM t INDEXED BY t_b WHERE b > ''";
  ASSERT_EQ(f.sql(probe, 1), "300|45150|300");
  ASSERT_EQ(f.sql("SELECT count(*), sum(a) FROM t", 1), "300|45150");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Enough new rows to split pages the reader has cached.
    ASSERT_EQ(f.sql("INSERT INTO t(b) SELECT 'new ' || a || '-" + std::to_string(round) + "' FROM t WHERE a <= 200", 0),
              "");
    ASSERT_EQ(f.sql("UPDATE t SET b = b || '!' WHERE a % 7 = 0", 0), "");
    ASSERT_EQ(f.sql("PRAGMA wal_checkpoint(TRUNCATE)", 0), "0|0|0");
    EXPECT_EQ(f.sql(probe, 1), f.sql(probe, 0));
    EXPECT_EQ(f.sql("SELECT count(*), sum(a), sum(length(b)) FROM t", 1),
              f.sql("SELECT count(*), sum(a), sum(length(b)) FROM t", 0));
  }
  EXPECT_EQ(f.sql("SELECT count(*) FROM t", 1), "700");
  EXPECT_EQ(f.sql("PRAGMA integrity_check", 1), "ok");
}

}  // namespace
}  // namespace mvcc_test
