// nextval with a multi-version store on the database, through a test double
// of the store that logs what it is asked: each allocation's backing-table
// update runs in an inner transaction committed apart from the statement's
// (waiting for I/O, retried after conflicts, busy after 100 of them), the
// store learns the allocation and the watermark, and a statement that
// fails in between gives the outer transaction back. Capture rows take
// their change ids from the capture table's implicit sequence.
//
// The double keeps no row versions: what the real store adds (the inner
// update surviving a rollback of the statement, conflicts between real
// writers) is not seen here.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../vdbe/schema_program_harness.h"
#include "quarn_core/database.h"
#include "quarn_core/mvcc/mv_store.h"
#include "quarn_core/vdbe/insn_operands.h"
#include "sql_rows.h"

namespace quarn_test {
namespace {

class LoggingMvStore final : public mvcc::MvStore {
 public:
  std::vector<std::string> log;
  std::set<uint64_t> active;
  std::optional<uint64_t> exclusive;
  int conflicts_left = 0;
  uint64_t next_id = 100;

  // Only the transactions are this double's concern.
  std::optional<mvcc::HeaderBytes> global_header() const override { return std::nullopt; }
  std::optional<mvcc::HeaderBytes> transaction_header(uint64_t) const override { return std::nullopt; }
  io::IOStep<io::Unit> bootstrap_nonblock(const std::shared_ptr<Connection>&, mvcc::BootstrapState&) override {
    return io::IOResult<io::Unit>::done(io::Unit{});
  }
  Result<std::unique_ptr<mvcc::CheckpointStateMachine>> new_checkpoint(const std::shared_ptr<storage::Pager>&,
                                                                      const std::shared_ptr<Connection>&, bool,
                                                                      storage::SyncMode, size_t,
                                                                      storage::CheckpointMode) override {
    return Err(TolveError::internal("not in this double"));
  }

  Result<uint64_t> begin_tx_with_schema_generation(storage::Pager&, std::optional<uint64_t>) override {
    const uint64_t id = next_id++;
    active.insert(id);
    log.push_back(fmt::format("begin {}", id));
    return id;
  }
  Result<uint64_t> begin_exclusive_tx(storage::Pager&, std::optional<uint64_t>, std::optional<uint64_t>) override {
    return Err(TolveError::internal("not in this double"));
  }
  uint64_t schema_generation() const override { return 0; }
  std::optional<uint64_t> exclusive_tx() const override { return exclusive; }
  Result<std::unique_ptr<mvcc::MvCommit>> commit_tx(uint64_t tx, Connection&) override {
    return std::unique_ptr<mvcc::MvCommit>(std::make_unique<Commit>(*this, tx));
  }
  bool is_tx_rollbackable(uint64_t tx) const override { return active.contains(tx); }
  void rollback_tx(uint64_t tx, Connection&) override {
    active.erase(tx);
    log.push_back(fmt::format("rollback {}", tx));
  }
  Result<void> rollback_first_savepoint(uint64_t tx) override {
    log.push_back(fmt::format("savepoint {}", tx));
    return {};
  }
  void set_sequence_watermark(std::string_view name, int64_t v) override {
    log.push_back(fmt::format("watermark {} {}", name, v));
  }
  Result<void> register_sequence_allocation(uint64_t tx, std::string_view name, int64_t v) override {
    log.push_back(fmt::format("allocation {} {} {}", tx, name, v));
    return {};
  }

 private:
  // Each commit waits for I/O once, then fails with a conflict while any
  // are left to give, else commits.
  class Commit final : public mvcc::MvCommit {
   public:
    Commit(LoggingMvStore& s, uint64_t tx) : s_(s), tx_(tx) {}
    io::IOStep<bool> step() override {
      if (!waited_) {
        waited_ = true;
        return io::IOResult<bool>::io(io::Completion::new_yield());
      }
      if (s_.conflicts_left > 0) {
        --s_.conflicts_left;
        return Err(TolveError(TolveError::Kind::Conflict));
      }
      s_.active.erase(tx_);
      s_.log.push_back(fmt::format("commit {}", tx_));
      return io::IOResult<bool>::done(true);
    }

   private:
    LoggingMvStore& s_;
    uint64_t tx_;
    bool waited_ = false;
  };
};

struct StoreDb : SchemaDb {
  std::shared_ptr<LoggingMvStore> store = std::make_shared<LoggingMvStore>();
  explicit StoreDb(const std::string& setup) : SchemaDb(setup) {
    if (db) db->exchange_mv_store(store);
  }
  std::vector<std::string> take_log() { return std::exchange(store->log, {}); }
};

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : "; ") + s;
  return out;
}

TEST(SequenceInnerTx, WithoutAStoreTheUpdateIsTheStatements) {
  SchemaDb db("CREATE TABLE seed(a);");
  ASSERT_EQ(run(db.conn, "CREATE SEQUENCE s"), "");
  EXPECT_EQ(run(db.conn, "BEGIN"), "");
  EXPECT_EQ(rows_of(db.conn, "SELECT nextval('s')"), "1");
  EXPECT_EQ(run(db.conn, "ROLLBACK"), "");
  // The value went back with the transaction. Two calls in one expression
  // are two allocations (equal operands are not computed once when they
  // can differ).
  EXPECT_EQ(rows_of(db.conn, "SELECT nextval('s'), nextval('s') + nextval('s'), random() = random()"), "1|5|0");
}

TEST(SequenceInnerTx, EachAllocationCommitsApart) {
  StoreDb db("CREATE TABLE seed(a);");
  ASSERT_EQ(run(db.conn, "CREATE SEQUENCE s"), "");
  db.take_log();
  // No transaction of the connection's own: the inner one commits (after
  // waiting once) and leaves none behind.
  EXPECT_EQ(rows_of(db.conn, "SELECT nextval('main.S')"), "1");
  EXPECT_EQ(joined(db.take_log()), "begin 100; commit 100; watermark s 2");
  EXPECT_FALSE(db.conn->get_mv_tx_for_db(0));

  // Over an outer transaction: the allocation is registered on it and it is
  // the connection's transaction again afterwards.
  db.store->active.insert(7);
  db.conn->set_mv_tx_for_db(0, Connection::MvTx{7, static_cast<uint8_t>(vdbe::TransactionMode::Write)});
  EXPECT_EQ(rows_of(db.conn, "SELECT nextval('s')"), "2");
  EXPECT_EQ(joined(db.take_log()), "begin 101; allocation 7 s 2; commit 101; watermark s 3; allocation 7 s 2");
  ASSERT_TRUE(db.conn->get_mv_tx_for_db(0));
  EXPECT_EQ(db.conn->get_mv_tx_for_db(0)->id, 7u);
  EXPECT_EQ(db.conn->get_mv_tx_for_db(0)->mode, static_cast<uint8_t>(vdbe::TransactionMode::Write));

  // The store's exclusive transaction runs the update itself.
  db.store->exclusive = 7;
  EXPECT_EQ(rows_of(db.conn, "SELECT nextval('s')"), "3");
  EXPECT_EQ(joined(db.take_log()), "watermark s 4; allocation 7 s 3");
  db.store->exclusive.reset();

  // A statement that fails while the inner transaction is open rolls it
  // back and takes the outer one back to its first savepoint.
  ASSERT_EQ(run(db.conn, "CREATE SEQUENCE full_one MAXVALUE 2"), "");
  EXPECT_EQ(rows_of(db.conn, "SELECT nextval('full_one')"), "1");
  EXPECT_EQ(rows_of(db.conn, "SELECT nextval('full_one')"), "2");
  db.take_log();
  EXPECT_EQ(rows_of(db.conn, "SELECT nextval('full_one')"),
            "error: Database is full: nextval: reached maximum value of sequence \"full_one\"");
  const auto log = db.take_log();
  ASSERT_EQ(log.size(), 3u) << joined(log);
  EXPECT_EQ(log[1], "rollback " + log[0].substr(6));
  EXPECT_EQ(log[2], "savepoint 7");
  EXPECT_EQ(db.conn->get_mv_tx_for_db(0)->id, 7u);
}

TEST(SequenceInnerTx, ConflictsRetryUntilBusy) {
  StoreDb db("CREATE TABLE seed(a);");
  ASSERT_EQ(run(db.conn, "CREATE SEQUENCE s"), "");
  db.take_log();
  // Each lost commit is rolled back and the allocation starts over. (The
  // double undoes no page writes, so the value handed out is not checked.)
  db.store->conflicts_left = 3;
  EXPECT_EQ(run(db.conn, "SELECT nextval('s')"), "");
  const auto log = db.take_log();
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const auto& l) { return l.starts_with("rollback "); }), 3);
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const auto& l) { return l.starts_with("commit "); }), 1);
  EXPECT_EQ(db.conn->mv_conflicts.load(), 3u);

  db.store->conflicts_left = 101;
  EXPECT_EQ(run(db.conn, "SELECT nextval('s')"), "Database is busy");
  EXPECT_EQ(db.conn->mv_conflicts.load(), 104u);
  EXPECT_FALSE(db.conn->get_mv_tx_for_db(0));
  // The count starts again with the next statement.
  db.store->conflicts_left = 100;
  EXPECT_EQ(run(db.conn, "SELECT nextval('s')"), "");
}

// With a store, change ids come from the capture table's implicit
// sequence, each in its own inner transaction; a capture table without one
// cannot take capture rows.
TEST(SequenceInnerTx, CaptureChangeIdsComeFromTheCaptureTablesSequence) {
  StoreDb db("CREATE TABLE t(a INTEGER PRIMARY KEY, b);"
             "CREATE TABLE plain_cdc(change_id INTEGER PRIMARY KEY, change_time INTEGER, change_type INTEGER, "
             "table_name TEXT, id, before BLOB, after BLOB, updates BLOB);");
  ASSERT_EQ(run(db.conn, "PRAGMA capture_data_changes_conn = 'id'"), "");
  db.take_log();
  EXPECT_EQ(run(db.conn, "INSERT INTO t VALUES (1, 'x')"), "");
  const auto log = db.take_log();
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const auto& l) { return l.starts_with("commit "); }), 2)
      << joined(log);
  EXPECT_NE(std::find(log.begin(), log.end(), "watermark __quarn_internal_autoincrement_quarn_cdc 3"), log.end())
      << joined(log);
  EXPECT_EQ(rows_of(db.conn, "SELECT change_id, change_type, id FROM quarn_cdc ORDER BY change_id",
                    {.null_text = "NULL"}),
            "1|1|1\n2|2|NULL");
  EXPECT_EQ(rows_of(db.conn, "SELECT seq FROM sqlite_sequence WHERE name = 'quarn_cdc'"), "2");

  ASSERT_EQ(run(db.conn, "PRAGMA capture_data_changes_conn = 'id,plain_cdc'"), "");
  EXPECT_EQ(run(db.conn, "INSERT INTO t VALUES (2, 'y')"),
            "Internal error: missing implicit AUTOINCREMENT sequence for CDC table \"plain_cdc\"");
  db.close();
  EXPECT_EQ(db.sqlite("PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace quarn_test
