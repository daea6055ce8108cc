// A connection killed at random points while it runs transactions of
// statements (BEGIN, multi-row INSERTs, savepoints rolled back and released,
// COMMIT): afterwards sqlite3 and this engine both see every transaction the
// writer saw commit, possibly the one it was committing, and nothing of any
// other; the file passes sqlite3's integrity check and takes new writes here.
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/quarn_core/killed_writer.h"
#include "transaction_harness.h"

namespace quarn_test {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kTxs = 24;
constexpr int64_t kRowsPerInsert = 150;

// Row j of transaction t; the rows of its rolled-back savepoint never count.
Row row_of(int64_t t, int64_t j) { return {t * 1000 + j, (t * 31 + j * 7) % 997}; }

std::vector<Op> transaction_ops(int64_t t) {
  std::vector<Row> rows, doomed;
  for (int64_t j = 0; j < kRowsPerInsert; ++j) rows.push_back(row_of(t, j));
  for (int64_t j = 0; j < 40; ++j) doomed.push_back({t * 1000 + 500 + j, -1});
  std::vector<Op> ops{Op::begin(), Op::insert(rows)};
  if (t % 3 == 1) {
    ops.push_back(Op::savepoint("s"));
    ops.push_back(Op::insert(doomed));
    ops.push_back(Op::rollback_to("s"));
    ops.push_back(Op::release("s"));
  }
  // A failing statement inside the transaction undoes only itself.
  if (t % 4 == 2) ops.push_back(Op::insert({row_of(t, kRowsPerInsert), row_of(t, 0)}));
  ops.push_back(Op::commit());
  return ops;
}

// The rows of the first `commits` transactions, as sqlite_rows prints them.
std::string rows_after(int64_t commits) {
  std::string out;
  for (int64_t t = 0; t < commits; ++t)
    for (int64_t j = 0; j < kRowsPerInsert; ++j) {
      const Row r = row_of(t, j);
      out += fmt::format("{}{}|{}", out.empty() ? "" : "\n", r.a, r.b);
    }
  return out;
}

void workload(const std::string& path, uint32_t cookie, const killed_writer::Child& child) {
  auto db = db_test::open_path(path);
  if (!db) ::_exit(3);
  auto conn = (*db)->connect();
  if (!conn) ::_exit(3);
  size_t op_number = 0;
  for (int64_t t = 0; t < kTxs; ++t) {
    for (const Op& op : transaction_ops(t)) {
      child.before(op_number++);
      Built s = build_statement(op, *conn, cookie);
      auto r = run_statement(s, **conn);
      const bool meant_to_fail = op.kind == Op::Kind::Insert && op.rows.size() == 2;
      if (r.has_value() == meant_to_fail) ::_exit(4);
    }
    child.committed();
  }
  (void)(*conn)->close();
}

size_t op_count() {
  size_t n = 0;
  for (int64_t t = 0; t < kTxs; ++t) n += transaction_ops(t).size();
  return n;
}

TEST(TransactionKill, KilledWriterLeavesExactlyItsCommittedTransactions) {
  std::mt19937_64 pick(20261215);
  for (int round = 0; round < 6; ++round) {
    db_test::TempDir dir;
    const std::string path = dir / "k.db";
    db_test::sqlite(path, "PRAGMA page_size=1024; PRAGMA journal_mode=WAL; CREATE TABLE t(a INTEGER PRIMARY KEY, b);");
    const auto cookie = static_cast<uint32_t>(std::stoul(db_test::sqlite(path, "PRAGMA schema_version;")));
    const size_t commits = killed_writer::run(pick, round % 2 == 0, op_count(),
                                              [&](const auto& child) { workload(path, cookie, child); });

    // sqlite3 recovers a copy on its own.
    const std::string copy = dir / "copy.db";
    for (const char* suffix : {"", "-wal"})
      if (fs::exists(path + suffix)) fs::copy_file(path + suffix, copy + suffix);
    const std::string seen = sqlite_rows(copy);
    const auto n = static_cast<int64_t>(commits);
    EXPECT_TRUE(seen == rows_after(n) || (n < kTxs && seen == rows_after(n + 1)))
        << "round " << round << ": the rows are no committed prefix (" << commits << " commits reported)";
    EXPECT_EQ(db_test::sqlite(copy, "PRAGMA integrity_check;"), "ok") << "round " << round;

    // This engine recovers the original, writes once more and checkpoints
    // on close: sqlite3 reads the same rows plus the new one.
    {
      auto db = db_test::open_path(path);
      ASSERT_TRUE(db.has_value()) << db.error().to_string();
      auto conn = (*db)->connect();
      ASSERT_TRUE(conn.has_value());
      Built s = build_statement(Op::insert({{999999, 1}}), *conn, cookie);
      auto r = run_statement(s, **conn);
      EXPECT_TRUE(r.has_value()) << r.error().to_string();
      (void)(*conn)->close();
    }
    EXPECT_EQ(sqlite_rows(path), seen + (seen.empty() ? "" : "\n") + "999999|1") << "round " << round;
    EXPECT_EQ(db_test::sqlite(path, "PRAGMA integrity_check;"), "ok") << "round " << round;
  }
}

}  // namespace
}  // namespace quarn_test
