// nextval and capture change ids in the multi-version mode against the
// real store: each allocation's backing-table update commits in an inner
// store transaction of its own, so a value handed out survives the
// rollback of the statement and of its (optimistic) transaction, concurrent
// transactions never draw one value twice nor conflict over it, and the
// values survive a reopen (the inner commits are in the logical log).
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>

#include "tests/quarn_core/mvcc/mv_file.h"

namespace mvcc_test {
namespace {

struct MvccSequences : ::testing::Test {
  MvFile f{"CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT UNIQUE);"};
  void SetUp() override {
    ASSERT_EQ(f.open(), "");
    ASSERT_EQ(f.sql("CREATE SEQUENCE s"), "");
    ASSERT_EQ(f.sql("PRAGMA journal_mode = 'mvcc'"), "mvcc");
    ASSERT_TRUE(f.store());
  }
};

TEST_F(MvccSequences, ValuesSurviveRollbacksAndReopen) {
  struct Step {
    const char* sql;
    const char* result;
  };
  const Step steps[] = {
      {"SELECT nextval('s')", "1"},
      {"BEGIN CONCURRENT", ""},
      {"SELECT nextval('s')", "2"},
      {"ROLLBACK", ""},
      {"SELECT nextval('s')", "3"},
      // The store's exclusive writer runs the update itself (an inner
      // transaction could not commit beside it): its values go back with
      // it, as in the normal mode.
      {"BEGIN", ""},
      {"SELECT nextval('s')", "4"},
      {"ROLLBACK", ""},
      {"SELECT nextval('s')", "4"},
      {"BEGIN CONCURRENT", ""},
      {"INSERT INTO t VALUES (nextval('s'), 'x')", ""},
      // The statement fails after its draw: its row goes, the value stays
      // taken.
      {"INSERT INTO t VALUES (nextval('s'), 'x')", "error: Runtime error: UNIQUE constraint failed: t.b (19)"},
      {"SELECT nextval('s')", "7"},
      {"COMMIT", ""},
      {"SELECT a, b FROM t", "5|x"},
      {"SELECT currval('s')", "7"},
  };
  for (const auto& s : steps) EXPECT_EQ(f.sql(s.sql), s.result) << s.sql;
  EXPECT_EQ(f.store()->txs.len(), 0u);
  ASSERT_EQ(f.reopen(), "");
  EXPECT_EQ(f.sql("SELECT nextval('s')"), "8");
}

// Two concurrent transactions drawing in turn: distinct values, both
// commit, and neither transaction wrote the backing table itself.
// The watermark of live allocations: the next value the store would hand
// out, lowered to the least value a transaction still running drew.
TEST_F(MvccSequences, WatermarkFollowsLiveAllocations) {
  struct Step {
    size_t conn;
    const char* sql;
    const char* result;
  };
  const char* const mark = "SELECT coalesce(sequence_watermark_experimental('s'), 'none')";
  const Step steps[] = {
      {0, "SELECT nextval('s')", "1"},
      {0, mark, "2"},
      {1, "BEGIN CONCURRENT", ""},
      {1, "SELECT nextval('s')", "2"},
      {0, "SELECT nextval('s')", "3"},
      {0, mark, "2"},
      {1, "COMMIT", ""},
      {0, mark, "4"},
      {0, "SELECT sequence_watermark_experimental('main.S')", "4"},
      {0, "SELECT coalesce(sequence_watermark_experimental(NULL), 'none')", "none"},
      {0, "SELECT sequence_watermark_experimental(1)",
       "error: Internal error: sequence_watermark_experimental() argument must be TEXT"},
      {0, "SELECT sequence_watermark_experimental('nosuch.s')", "error: Invalid argument supplied: no such database: nosuch"},
  };
  for (const auto& s : steps) EXPECT_EQ(f.sql(s.sql, s.conn), s.result) << s.sql;
  EXPECT_TRUE(f.sql("SELECT sequence_watermark_experimental('gone')").starts_with("error: ")) << "no such sequence";
  {
    std::lock_guard lock(f.store()->sequence_allocations_mutex);
    EXPECT_TRUE(f.store()->sequence_allocations.empty()) << "the finished transaction's allocation was dropped";
  }
  // Without the store there is no watermark.
  ASSERT_EQ(f.sql("PRAGMA journal_mode = wal"), "wal");
  EXPECT_EQ(f.sql(mark), "none");
}

TEST_F(MvccSequences, ConcurrentTransactionsDrawDistinctValues) {
  ASSERT_EQ(f.sql("BEGIN CONCURRENT", 0), "");
  ASSERT_EQ(f.sql("BEGIN CONCURRENT", 1), "");
  std::set<std::string> drawn;
  for (int i = 0; i < 5; ++i) {
    for (size_t c : {0, 1}) {
      const std::string v = f.sql("INSERT INTO t(b) VALUES ('c" + std::to_string(c) + "-" + std::to_string(i) +
                                      "') RETURNING nextval('s')",
                                  c);
      EXPECT_TRUE(drawn.insert(v).second) << v;
    }
  }
  EXPECT_EQ(drawn.size(), 10u);
  EXPECT_EQ(f.sql("ROLLBACK", 0), "");
  EXPECT_EQ(f.sql("COMMIT", 1), "");
  EXPECT_EQ(f.sql("SELECT count(*) FROM t"), "5");
  EXPECT_EQ(f.sql("SELECT nextval('s')"), "11");
  EXPECT_EQ(f.store()->txs.len(), 0u);
}

// Capture rows take their change ids from the capture table's implicit
// sequence: a rolled-back transaction takes its capture rows with it, but
// not the id it drew (3; its commit row would have drawn the next).
TEST_F(MvccSequences, CaptureChangeIdsSurviveARollback) {
  ASSERT_EQ(f.sql("PRAGMA capture_data_changes_conn = 'id'"), "");
  EXPECT_EQ(f.sql("INSERT INTO t VALUES (1, 'x')"), "");
  EXPECT_EQ(f.sql("BEGIN CONCURRENT"), "");
  EXPECT_EQ(f.sql("INSERT INTO t VALUES (2, 'y')"), "");
  EXPECT_EQ(f.sql("ROLLBACK"), "");
  EXPECT_EQ(f.sql("INSERT INTO t VALUES (3, 'z')"), "");
  EXPECT_EQ(f.sql("SELECT change_id, change_type, id FROM quarn_cdc ORDER BY change_id"), "1|1|1\n2|2|NULL\n4|1|3\n5|2|NULL");
  EXPECT_EQ(f.store()->txs.len(), 0u);
}

}  // namespace
}  // namespace mvcc_test
