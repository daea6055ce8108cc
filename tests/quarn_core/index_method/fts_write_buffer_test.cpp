// The changes of one transaction to a full-text index are buffered across
// its statements: a query in the transaction sees them, a savepoint's
// rollback or a failed statement takes back exactly its own (also after a
// batch flushed them into the storage), ROLLBACK drops them, a flush that
// fails at COMMIT fails the COMMIT, and what was committed is there after
// reopening.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>
#include <string>

#include "quarn_core/index_method/file_category.h"
#include "quarn_core/index_method/fts_storage.h"
#include "quarn_core/storage/btree_cursor.h"
#include "tests/quarn_core/index_method/fts_dir_fixture.h"
#include "tests/quarn_core/index_method/method_storage_integrity.h"

namespace quarn_test {
namespace {

using quarn_core::index_method::path_text;
using quarn_core::index_method::scan_storage;
using quarn_core::index_method::storage_key_info;

FtsDirDb& with_index(FtsDirDb& f) {
  f.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT); CREATE INDEX fx ON t USING fts (body)");
  return f;
}

// How many rows match `q` through the index, after checking that a scan
// finds the same rows.
std::string matches(const FtsDirDb& f, const std::string& q) {
  const std::string ids = "SELECT coalesce(group_concat(id, ' '), '') FROM (SELECT id FROM {} WHERE fts_match(body, '{}') "
                          "ORDER BY id)";
  const std::string indexed = f.rows(fmt::format(fmt::runtime(ids), "t", q));
  EXPECT_EQ(indexed, f.rows(fmt::format(fmt::runtime(ids), "t NOT INDEXED", q))) << q;
  return f.rows(fmt::format("SELECT count(*) FROM t WHERE fts_match(body, '{}')", q));
}

size_t stored_segments(const FtsDirDb& f) {
  auto files = scan_storage(f.pager(), f.key_root(), [](const std::string&) { return false; });
  EXPECT_TRUE(files.has_value());
  size_t n = 0;
  if (files)
    for (const auto& [path, _] : *files) n += path.ends_with(".idx");
  return n;
}

TEST(FtsWriteBuffer, StatementsOfOneTransactionShareBatches) {
  FtsDirDb f;
  with_index(f);
  f.exec("BEGIN");
  for (int i = 1; i <= 2000; ++i) f.exec(fmt::format("INSERT INTO t VALUES ({}, 'w{} all')", i, i % 7));
  // Two batches of 1,000, not a segment per statement.
  EXPECT_EQ(stored_segments(f), 2u);
  f.exec("INSERT INTO t VALUES (2001, 'late all'); DELETE FROM t WHERE id % 10 = 0");
  // The query sees the rows and deletions no batch has flushed yet.
  EXPECT_EQ(matches(f, "all"), "1801");
  EXPECT_EQ(matches(f, "late"), "1");
  f.exec("UPDATE t SET body = 'changed' WHERE id <= 5");
  EXPECT_EQ(matches(f, "changed"), "5");
  f.exec("COMMIT");
  f.reopen();
  EXPECT_EQ(matches(f, "all"), "1796");
  EXPECT_EQ(matches(f, "changed"), "5");
  f.close();
  EXPECT_EQ(method_storage_integrity(f.path), "ok");
}

// One transaction, checked where it says: every count is what the table
// holds, through the index and row by row.
TEST(FtsWriteBuffer, SavepointsAndFailedStatementsTakeBackTheirOwnChanges) {
  FtsDirDb f;
  with_index(f);
  struct Step {
    std::string sql;
    std::string query, want;  // empty: nothing to check
    bool fails = false;
  };
  const std::string series = "INSERT INTO t SELECT value + {}, '{}' FROM generate_series(1, {})";
  const Step steps[] = {
      {"BEGIN"},
      {fmt::format(fmt::runtime(series), 0, "a", 500)},
      {"SAVEPOINT s1"},
      // Fills a batch: the 500 'a' go into the storage with 500 'b'.
      {fmt::format(fmt::runtime(series), 1000, "b", 700)},
      // The pages of that flush are undone; the 'a' are buffered again.
      {"ROLLBACK TO s1", "a", "500"},
      {"", "b", "0"},
      {fmt::format(fmt::runtime(series), 3000, "c", 10)},
      {"SAVEPOINT s2"},
      {fmt::format(fmt::runtime(series), 3100, "d", 5)},
      {"RELEASE s2"},
      {"SAVEPOINT s3"},
      {"DELETE FROM t WHERE id <= 100"},
      {"ROLLBACK TO s3", "a", "500"},
      {"", "d", "5"},
      // Deletions after a release, then the savepoint that holds them
      // rolled back after a query flushed them.
      {"SAVEPOINT s4"},
      {"SAVEPOINT s5"},
      {"DELETE FROM t WHERE id <= 10"},
      {"RELEASE s5", "a", "490"},
      {"ROLLBACK TO s4", "a", "500"},
      // A statement that fails after it filled a batch takes back its rows
      // only; the 'g' buffered before it and flushed with them are buffered
      // again.
      {"INSERT INTO t VALUES (4001, 'g'), (4002, 'g'), (4003, 'g')"},
      {"INSERT INTO t SELECT value + 5000, 'e' FROM generate_series(1, 1500) UNION ALL SELECT 1, 'dup'", "", "",
       true},
      {"", "e", "0"},
      {"", "g", "3"},
      {"", "c", "10"},
      {"", "dup", "0"},
      {"SAVEPOINT s6"},
      {"UPDATE t SET body = 'f' WHERE id > 3000", "f", "18"},
      {"ROLLBACK TO s6", "f", "0"},
      {"", "c", "10"},
      {"COMMIT", "a", "500"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.sql + " / " + s.query);
    if (s.fails) {
      EXPECT_NE(run(f.conn, s.sql), "");
    } else if (!s.sql.empty()) {
      f.exec(s.sql);
    }
    if (!s.query.empty()) {
      EXPECT_EQ(matches(f, s.query), s.want);
    }
  }
  f.reopen();
  EXPECT_EQ(matches(f, "a OR c OR d OR g"), "518");
  EXPECT_EQ(matches(f, "b OR e OR f OR dup"), "0");
  f.close();
  EXPECT_EQ(method_storage_integrity(f.path), "ok");
}

TEST(FtsWriteBuffer, RollbackDropsBufferedAndFlushedChanges) {
  FtsDirDb f;
  with_index(f);
  f.exec("INSERT INTO t VALUES (1, 'kept')");
  // Buffered only; then past a batch and a query's flush.
  f.exec("BEGIN; INSERT INTO t VALUES (2, 'gone'); DELETE FROM t WHERE id = 1; ROLLBACK");
  EXPECT_EQ(matches(f, "kept OR gone"), "1");
  f.exec("BEGIN; INSERT INTO t SELECT value + 10, 'gone' FROM generate_series(1, 1200)");
  EXPECT_EQ(matches(f, "gone"), "1200");
  f.exec("INSERT INTO t VALUES (5000, 'gone')");
  f.exec("ROLLBACK");
  EXPECT_EQ(matches(f, "gone"), "0");
  // The next transaction starts from the storage as committed.
  f.exec("BEGIN; INSERT INTO t VALUES (3, 'next'); COMMIT");
  EXPECT_EQ(matches(f, "kept OR next"), "2");
  // Dropping the index drops what it buffered; the COMMIT has nothing of
  // it to write.
  f.exec("BEGIN; INSERT INTO t VALUES (4, 'orphan'); DROP INDEX fx; COMMIT");
  EXPECT_EQ(f.rows("SELECT count(*) FROM sqlite_schema WHERE name LIKE '__quarn_internal_fts%'"), "0");
  f.close();
  EXPECT_EQ(method_storage_integrity(f.path), "ok");
}

// The stored "meta.json" is damaged inside the transaction: the flush at
// COMMIT cannot read the index, so the COMMIT fails and nothing of the
// transaction stays.
TEST(FtsWriteBuffer, FlushFailingAtCommitFailsTheCommit) {
  FtsDirDb f;
  with_index(f);
  f.exec("INSERT INTO t VALUES (1, 'plum')");
  f.exec("BEGIN; INSERT INTO t VALUES (2, 'pear')");
  {
    auto c = quarn_core::storage::BTreeCursor::new_index(f.pager(), f.key_root(), storage_key_info());
    ASSERT_TRUE(c.has_value());
    (*c)->register_with_pager();
    const quarn_fts::Bytes junk(std::vector<uint8_t>{'{', 'x'});
    ASSERT_TRUE(quarn_core::index_method::replace_file_entries(**c, path_text("meta.json"), junk).has_value());
  }
  const std::string e = run(f.conn, "COMMIT");
  EXPECT_NE(e, "");
  EXPECT_EQ(f.rows("SELECT count(*) FROM t"), "1") << e;
  EXPECT_EQ(matches(f, "plum OR pear"), "1");
  f.exec("INSERT INTO t VALUES (3, 'pear')");
  EXPECT_EQ(matches(f, "plum OR pear"), "2");
}

}  // namespace
}  // namespace quarn_test
