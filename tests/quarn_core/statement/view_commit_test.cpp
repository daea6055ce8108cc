// A materialized view kept at commit: the row changes a transaction
// recorded for it (fed here directly, as the write statements will record
// them) go through its circuit into its stored rows before the storage
// commit, in autocommit and in explicit transactions; a rollback drops them,
// a commit that fails after the merge leaves the view and the tables as
// they were, and a merge whose every read waits resumes where it stopped.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../delayed_read_io.h"
#include "../storage/faulty_wal_io.h"
#include "tests/temp_dir.h"
#include "quarn_core/connection.h"
#include "quarn_core/database.h"
#include "quarn_core/database_options.h"
#include "quarn_core/io/unix_io.h"
#include "quarn_core/statement/prepare.h"
#include "sql_rows.h"

namespace quarn_test {
namespace {

using quarn_core::Value;

struct ViewDb {
  TempDir dir;
  std::string path = dir / "views.db";
  std::shared_ptr<quarn_core::io::IO> io;
  std::shared_ptr<quarn_core::Database> db;
  std::shared_ptr<quarn_core::Connection> conn;

  explicit ViewDb(std::shared_ptr<quarn_core::io::IO> backend = quarn_core::io::UnixIO::new_()) : io(std::move(backend)) {
    open();
  }
  void open() {
    quarn_core::DatabaseOptions opts;
    opts.enable_views = 1;
    auto d = quarn_core::Database::open_file_with_flags(io, path, quarn_core::io::OpenFlags::Create(), opts,
                                                        std::nullopt);
    ASSERT_TRUE(d) << d.error().to_string();
    db = *d;
    conn = *db->connect();
  }
  void reopen() {
    (void)conn->close();
    conn.reset();
    db.reset();
    open();
  }
  std::string rows(const std::string& sql) { return rows_of(conn, sql); }
  // Records, as a write to t would, a row of t inserted (+) or deleted (-).
  void feed(char sign, int64_t a, const std::string& b) {
    auto st = conn->view_tx_states.get_or_create("v");
    std::vector<Value> values{Value::integer(a), Value::text(b)};
    if (sign == '+') st->insert("t", a, std::move(values));
    else st->remove("t", a, std::move(values));
  }
};

TEST(ViewCommit, ChangesReachTheViewAtCommitAndRollbackDropsThem) {
  ViewDb f;
  ASSERT_EQ(run(f.conn, "CREATE TABLE t(a INTEGER PRIMARY KEY, b); CREATE TABLE o(x);"
                        "INSERT INTO t VALUES (1, 'x'), (2, 'y'), (5, 'z');"
                        "CREATE MATERIALIZED VIEW v AS SELECT a, b FROM t WHERE a > 1"),
            "");
  // Filled through the circuit from the rows already there.
  EXPECT_EQ(f.rows("SELECT * FROM v ORDER BY a"), "2|y\n5|z");

  // Autocommit: the statement's commit takes the changes.
  f.feed('+', 7, "w");
  f.feed('-', 2, "y");
  f.feed('+', 0, "filtered out");
  ASSERT_EQ(run(f.conn, "INSERT INTO o VALUES (1)"), "");
  EXPECT_EQ(f.rows("SELECT * FROM v ORDER BY a"), "5|z\n7|w");
  EXPECT_TRUE(f.conn->view_tx_states.empty());

  // Explicit: the stored rows change at COMMIT; before it only the
  // transaction itself sees its changes in the view.
  ASSERT_EQ(run(f.conn, "BEGIN; INSERT INTO o VALUES (2)"), "");
  f.feed('+', 9, "n");
  f.feed('-', 5, "z");
  f.feed('+', 5, "z2");  // a changed row: old out, new in
  ASSERT_EQ(run(f.conn, "INSERT INTO o VALUES (3)"), "");
  EXPECT_EQ(f.rows("SELECT * FROM v ORDER BY a"), "5|z2\n7|w\n9|n");
  auto other = *f.db->connect();
  EXPECT_EQ(rows_of(other, "SELECT * FROM v ORDER BY a"), "5|z\n7|w");
  (void)other->close();
  ASSERT_EQ(run(f.conn, "COMMIT"), "");
  EXPECT_EQ(f.rows("SELECT * FROM v ORDER BY a"), "5|z2\n7|w\n9|n");

  // Rolled back: dropped, and the next commit does not take them.
  ASSERT_EQ(run(f.conn, "BEGIN; INSERT INTO o VALUES (4)"), "");
  f.feed('+', 11, "gone");
  ASSERT_EQ(run(f.conn, "ROLLBACK"), "");
  EXPECT_TRUE(f.conn->view_tx_states.empty());
  ASSERT_EQ(run(f.conn, "INSERT INTO o VALUES (5)"), "");
  EXPECT_EQ(f.rows("SELECT * FROM v ORDER BY a"), "5|z2\n7|w\n9|n");

  // Changes of a table the view does not read change nothing.
  f.conn->view_tx_states.get_or_create("v")->insert("o", 1, {Value::integer(1)});
  ASSERT_EQ(run(f.conn, "INSERT INTO o VALUES (6)"), "");
  EXPECT_EQ(f.rows("SELECT * FROM v ORDER BY a"), "5|z2\n7|w\n9|n");

  f.reopen();
  EXPECT_EQ(f.rows("SELECT * FROM v ORDER BY a"), "5|z2\n7|w\n9|n");
  // Loaded without a circuit (none is built before the first statement), the
  // view compiles one when it first merges.
  f.feed('-', 7, "w");
  ASSERT_EQ(run(f.conn, "INSERT INTO o VALUES (7)"), "");
  EXPECT_EQ(f.rows("SELECT * FROM v ORDER BY a"), "5|z2\n9|n");
}

TEST(ViewCommit, ACommitThatFailsAfterTheMergeChangesNothing) {
  auto faulty = std::make_shared<FaultyIO>();
  ViewDb f(faulty);
  ASSERT_EQ(run(f.conn, "PRAGMA journal_mode=WAL; CREATE TABLE t(a INTEGER PRIMARY KEY, b); CREATE TABLE o(x);"
                        "INSERT INTO t VALUES (1, 'x'); CREATE MATERIALIZED VIEW v AS SELECT a, b FROM t"),
            "");
  f.feed('+', 2, "y");
  faulty->faults->writes = true;
  EXPECT_NE(run(f.conn, "INSERT INTO o VALUES (1)"), "");
  faulty->faults->writes = false;
  EXPECT_TRUE(f.conn->view_tx_states.empty());
  EXPECT_EQ(f.rows("SELECT * FROM v ORDER BY a"), "1|x");
  EXPECT_EQ(f.rows("SELECT count(*) FROM o"), "0");
  // The view commits again afterwards, from a fresh start.
  f.feed('+', 3, "z");
  ASSERT_EQ(run(f.conn, "INSERT INTO o VALUES (2)"), "");
  EXPECT_EQ(f.rows("SELECT * FROM v ORDER BY a"), "1|x\n3|z");
  f.reopen();
  EXPECT_EQ(f.rows("SELECT * FROM v ORDER BY a"), "1|x\n3|z");
}

TEST(ViewCommit, AMergeWhoseReadsWaitResumesWhereItStopped) {
  ViewDb setup;
  std::string rows;
  for (int i = 1; i <= 2000; ++i) rows += fmt::format("{}({}, '{:040d}')", i > 1 ? ", " : "", i, i);
  ASSERT_EQ(run(setup.conn, "CREATE TABLE t(a INTEGER PRIMARY KEY, b); CREATE TABLE o(x); INSERT INTO t VALUES " +
                                rows + "; CREATE MATERIALIZED VIEW v AS SELECT a, b FROM t WHERE a % 2 = 0"),
            "");
  (void)setup.conn->close();
  setup.conn.reset();
  setup.db.reset();  // else the process's registry hands this database out again
  auto delayed = std::make_shared<DelayedReadIO>(quarn_core::io::UnixIO::new_());
  ViewDb f(delayed);
  f.path = setup.path;
  f.reopen();
  ASSERT_EQ(run(f.conn, "PRAGMA cache_size = 10"), "");
  for (int64_t i = 2; i <= 2000; i += 4) {
    f.feed('-', i, fmt::format("{:040d}", i));
    f.feed('+', i, "changed");
  }
  const size_t before = delayed->delayed();
  ASSERT_EQ(run(f.conn, "INSERT INTO o VALUES (1)"), "");
  EXPECT_GT(delayed->delayed(), before);
  EXPECT_EQ(f.rows("SELECT count(*), sum(b = 'changed') FROM v"), "1000|500");
  f.reopen();
  EXPECT_EQ(f.rows("SELECT count(*), sum(b = 'changed'), min(a), max(a) FROM v"), "1000|500|2|2000");
}

}  // namespace
}  // namespace quarn_test
