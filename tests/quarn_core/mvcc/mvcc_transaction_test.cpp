// SQL transactions in the multi-version mode: scripts of BEGIN, COMMIT,
// ROLLBACK, savepoints and failing statements end with the rows sqlite3
// ends with for the same script in WAL mode; concurrent writers on two
// connections (disjoint rows both commit, one row conflicts, a unique value
// goes to the first committer); the exclusive writer's Busy; snapshots; and
// the store transaction that a rollback, a failed commit or a close leaves
// behind (none).
#include <gtest/gtest.h>

#include <charconv>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "quarn_core/mvcc/database/open.h"
#include "quarn_core/mvcc/database/store.h"
#include "quarn_core/statement/prepare.h"
#include "quarn_core/statement/statement.h"
#include "quarn_core/vdbe/insn_operands.h"
#include "tests/quarn_core/database_test_util.h"
#include "tests/quarn_core/statement/sql_rows.h"
#include "tests/quarn_core/statement/sqlite_script_check.h"

namespace {

using namespace quarn_core;
using mvcc::database::MVTableId;
using mvcc::database::RootEntry;
using quarn_test::rows_of;
using quarn_test::run;

const char* const kSchema =
    "CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT UNIQUE, n INTEGER NOT NULL);"
    "CREATE INDEX t_n ON t(n);"
    "INSERT INTO t VALUES (1,'a',10),(2,'b',20),(3,'c',30);";

const char* const kDump = "SELECT k, v, n FROM t ORDER BY k";

// A database made by sqlite3 in WAL mode, opened here with a version store
// mapping its B-trees, as the store's start-up would. The file is read by
// sqlite3 only before the open and after close().
struct MvccDb {
  quarn_test::TempDir dir;
  std::string path;
  std::shared_ptr<Database> db;
  std::shared_ptr<mvcc::MvStore> iface;
  std::shared_ptr<mvcc::database::MvStore> store;
  std::vector<std::shared_ptr<Connection>> conns;

  MvccDb() : path(dir / "m.db") {
    db_test::sqlite(path, std::string("PRAGMA journal_mode=WAL;") + kSchema);
    std::vector<int64_t> pages{1};
    std::istringstream listing(db_test::sqlite(path, "SELECT rootpage FROM sqlite_schema WHERE rootpage > 0"));
    for (std::string line; std::getline(listing, line);) {
      int64_t page = 0;
      EXPECT_EQ(std::from_chars(line.data(), line.data() + line.size(), page).ec, std::errc{}) << line;
      pages.push_back(page);
    }
    auto d = db_test::open_path(path);
    EXPECT_TRUE(d) << d.error().to_string();
    if (!d) return;
    db = *d;
    mvcc::MvStoreOpenArgs args;
    args.io = Database::io_for_path(path);
    args.path = path;
    args.flags = io::OpenFlags::Create();
    auto s = mvcc::database::open_mv_store_interface(args);
    EXPECT_TRUE(s) << s.error().to_string();
    iface = *s;
    store = iface->versions();
    for (int64_t p : pages) {
      EXPECT_TRUE(store->table_id_to_rootpage.insert(
          MVTableId{-p}, RootEntry{static_cast<uint64_t>(p), 0, mvcc::database::kAllOnes, 0, 0}));
    }
    (void)db->exchange_mv_store(iface);
  }
  ~MvccDb() { close(); }
  void close() {
    for (auto& c : conns) (void)c->close();
    conns.clear();
    if (db) (void)db->exchange_mv_store(nullptr);
    store.reset();
    iface.reset();
    db.reset();
  }
  std::shared_ptr<Connection> connect() {
    auto c = *db->connect();
    conns.push_back(c);
    return c;
  }
  size_t open_txs() const { return store->txs.len(); }
};

// One statement per entry; the kind of error each ends with and the final
// rows must be sqlite3's.
struct Script {
  const char* name;
  std::vector<std::string> lines;
};

const std::vector<Script> kScripts = {
    {"autocommit", {"INSERT INTO t VALUES (4,'d',40)", "UPDATE t SET n = n + 1 WHERE k < 3", "DELETE FROM t WHERE k = 3",
                    "INSERT INTO t VALUES (5,'a',50)", "INSERT INTO t(v, n) VALUES ('e', 60)"}},
    {"commit and rollback",
     {"BEGIN", "INSERT INTO t VALUES (4,'d',40)", "UPDATE t SET v = 'bb' WHERE k = 2", "COMMIT", "BEGIN IMMEDIATE",
      "DELETE FROM t WHERE k = 1", "INSERT INTO t VALUES (6,'f',60)", "ROLLBACK", "BEGIN EXCLUSIVE",
      "UPDATE t SET n = 0", "COMMIT", "COMMIT", "ROLLBACK"}},
    {"failing statements keep the transaction",
     {"BEGIN", "INSERT INTO t VALUES (4,'d',40)",
      // The third row fails: the first two go with the statement.
      "INSERT INTO t VALUES (7,'g',70),(8,'h',80),(9,'a',90)", "UPDATE t SET n = NULL WHERE k = 1",
      "INSERT INTO t VALUES (10,'j',100)", "BEGIN", "COMMIT"}},
    {"failing autocommit statement", {"INSERT INTO t VALUES (7,'g',70),(8,'h',80),(2,'x',90)", "INSERT INTO t VALUES (9,'i',NULL)"}},
    {"savepoints",
     {"SAVEPOINT a", "INSERT INTO t VALUES (4,'d',40)", "SAVEPOINT b", "DELETE FROM t WHERE k = 1",
      "UPDATE t SET v = 'cc' WHERE k = 3", "ROLLBACK TO b", "INSERT INTO t VALUES (5,'e',50)", "SAVEPOINT c",
      "UPDATE t SET n = 1", "RELEASE c", "ROLLBACK TO b", "RELEASE nope", "ROLLBACK TO nope",
      "INSERT INTO t VALUES (6,'f',60)", "RELEASE a", "INSERT INTO t VALUES (7,'g',70)"}},
    {"savepoint inside a transaction",
     {"BEGIN", "INSERT INTO t VALUES (4,'d',40)", "SAVEPOINT s", "INSERT INTO t VALUES (5,'e',50)", "RELEASE s",
      "SAVEPOINT s", "DELETE FROM t", "ROLLBACK TO s", "RELEASE s", "ROLLBACK"}},
    // sqlite3 hands the rowids of rolled-back rows out again.
    {"rolled-back inserts give their rowids back",
     {"INSERT INTO t(v, n) VALUES ('a', 1)", "INSERT INTO t(v, n) VALUES ('d', 40)",
      "INSERT INTO t(v, n) VALUES ('e', 50), ('a', 60)", "INSERT INTO t(v, n) VALUES ('x', NULL)",
      "INSERT INTO t(v, n) VALUES ('f', 60)", "BEGIN", "INSERT INTO t(v, n) VALUES ('g', 70)", "SAVEPOINT s",
      "INSERT INTO t(k, v, n) VALUES (100, 'h', 80)", "INSERT INTO t(v, n) VALUES ('i', 90)", "ROLLBACK TO s",
      "INSERT INTO t(v, n) VALUES ('j', 100)", "INSERT INTO t(v, n) VALUES ('k', 110), ('j', 120)", "ROLLBACK",
      "INSERT INTO t(v, n) VALUES ('l', 130)"}},
    // An update keeps its row's rowid and draws none: the next rowid is
    // still one past the largest, whether the updated row was only in the
    // B-tree, made by the transaction that rolls back, or updated twice.
    {"updates draw no rowids",
     {"UPDATE t SET n = 31 WHERE k = 3", "INSERT INTO t(v, n) VALUES ('d', 40)", "BEGIN",
      "INSERT INTO t(v, n) VALUES ('e', 50)", "UPDATE t SET n = 51 WHERE k = 5", "UPDATE t SET n = 41 WHERE k = 4",
      "ROLLBACK", "UPDATE t SET n = 42 WHERE k = 4", "UPDATE t SET n = 43 WHERE k = 4",
      "INSERT INTO t(v, n) VALUES ('f', 60)"}},
    // The trigger writes the row the update stands on through a cursor of
    // its own; the update reads the row again afterwards and must take the
    // trigger's version, not the record it read before.
    {"a row read again after its trigger rewrote it",
     {"CREATE TRIGGER tr BEFORE UPDATE OF v ON t BEGIN UPDATE t SET n = n + 100 WHERE k = old.k; END",
      "UPDATE t SET v = v || 'x' WHERE k = 1", "BEGIN", "UPDATE t SET v = v || 'y', n = n + 1 WHERE k >= 2",
      "UPDATE t SET v = v || 'z' WHERE k = 2", "COMMIT"}},
};

TEST(MvccTransactions, ScriptsEndWithSqlitesRows) {
  for (const auto& script : kScripts) {
    SCOPED_TRACE(script.name);
    MvccDb m;
    ASSERT_TRUE(m.db);
    auto c = m.connect();
    EXPECT_TRUE(c->uses_mvcc());
    std::vector<std::string> ours;
    for (const auto& line : script.lines) ours.push_back(run(c, line));
    const std::string our_rows = rows_of(c, kDump);
    EXPECT_EQ(m.open_txs(), 0u) << "a finished script leaves no store transaction";
    c.reset();
    m.close();
    // The commits went to the store's log; the file is as sqlite3 made it.
    EXPECT_EQ(db_test::sqlite(m.path, "PRAGMA integrity_check;"), "ok");

    quarn_test::TempDir other;
    const std::string theirs_path = other / "s.db";
    db_test::sqlite(theirs_path, std::string("PRAGMA journal_mode=WAL;") + kSchema);
    const auto theirs = quarn_test::sqlite_errors(theirs_path, script.lines);
    for (size_t i = 0; i < script.lines.size(); ++i) {
      EXPECT_EQ(quarn_test::error_kind(ours[i]), quarn_test::error_kind(theirs[i])) << script.lines[i];
    }
    EXPECT_EQ(our_rows, db_test::sqlite(theirs_path, kDump));
  }
}

TEST(MvccTransactions, ConcurrentWritersOnDisjointRowsBothCommit) {
  MvccDb m;
  ASSERT_TRUE(m.db);
  auto a = m.connect();
  auto b = m.connect();
  ASSERT_EQ(run(a, "BEGIN CONCURRENT"), "");
  ASSERT_EQ(run(b, "BEGIN CONCURRENT"), "");
  ASSERT_TRUE(a->get_mv_tx_for_db(Connection::kMainDb));
  EXPECT_EQ(a->get_mv_tx_for_db(Connection::kMainDb)->mode, static_cast<uint8_t>(vdbe::TransactionMode::Concurrent));
  EXPECT_EQ(run(a, "INSERT INTO t VALUES (4,'d',40)"), "");
  EXPECT_EQ(run(b, "UPDATE t SET n = 21 WHERE k = 2"), "");
  EXPECT_EQ(run(a, "UPDATE t SET n = 11 WHERE k = 1"), "");
  // Neither became the store's exclusive writer.
  EXPECT_FALSE(m.iface->exclusive_tx());
  EXPECT_EQ(rows_of(b, "SELECT count(*) FROM t"), "3") << "b does not see a's row";
  EXPECT_EQ(run(a, "COMMIT"), "");
  EXPECT_EQ(run(b, "COMMIT"), "");
  auto c = m.connect();
  EXPECT_EQ(rows_of(c, kDump), "1|a|11\n2|b|21\n3|c|30\n4|d|40");
  EXPECT_EQ(m.open_txs(), 0u);
}

TEST(MvccTransactions, OneRowTwoWritersTheFirstCommitterWins) {
  MvccDb m;
  ASSERT_TRUE(m.db);
  auto a = m.connect();
  auto b = m.connect();
  ASSERT_EQ(run(a, "BEGIN CONCURRENT"), "");
  ASSERT_EQ(run(b, "BEGIN CONCURRENT"), "");
  EXPECT_EQ(run(a, "UPDATE t SET n = 1 WHERE k = 1"), "");
  // b may be told at its update or at its commit, never succeed.
  const std::string update_b = run(b, "UPDATE t SET n = 2 WHERE k = 1");
  EXPECT_EQ(run(a, "COMMIT"), "");
  if (update_b.empty()) {
    EXPECT_EQ(run(b, "COMMIT"), "Write-write conflict");
  } else {
    EXPECT_EQ(update_b, "Write-write conflict");
  }
  // The conflict ended b's transaction.
  EXPECT_FALSE(b->get_mv_tx_for_db(Connection::kMainDb));
  EXPECT_TRUE(b->auto_commit.load());
  EXPECT_EQ(rows_of(b, "SELECT n FROM t WHERE k = 1"), "1");
  EXPECT_EQ(m.open_txs(), 0u);
}

TEST(MvccTransactions, OneUniqueValueGoesToTheFirstCommitter) {
  MvccDb m;
  ASSERT_TRUE(m.db);
  auto a = m.connect();
  auto b = m.connect();
  ASSERT_EQ(run(a, "BEGIN CONCURRENT"), "");
  ASSERT_EQ(run(b, "BEGIN CONCURRENT"), "");
  EXPECT_EQ(run(a, "INSERT INTO t VALUES (4,'z',40)"), "");
  // b may be told at its insert or at its commit, never succeed.
  const std::string insert_b = run(b, "INSERT INTO t VALUES (5,'z',50)");
  EXPECT_EQ(run(a, "COMMIT"), "");
  if (insert_b.empty()) {
    EXPECT_NE(run(b, "COMMIT"), "");
  }
  EXPECT_FALSE(b->get_mv_tx_for_db(Connection::kMainDb));
  EXPECT_TRUE(b->auto_commit.load());
  EXPECT_EQ(rows_of(b, "SELECT k FROM t WHERE v = 'z'"), "4");
  EXPECT_EQ(m.open_txs(), 0u);
}

TEST(MvccTransactions, TheExclusiveWriterMakesOthersBusyAndTheyLeaveNothing) {
  MvccDb m;
  ASSERT_TRUE(m.db);
  auto a = m.connect();
  auto b = m.connect();
  ASSERT_EQ(run(a, "BEGIN IMMEDIATE"), "");
  ASSERT_TRUE(m.iface->exclusive_tx());
  EXPECT_EQ(*m.iface->exclusive_tx(), *a->get_mv_tx_id_for_db(Connection::kMainDb));
  EXPECT_EQ(run(b, "INSERT INTO t VALUES (4,'d',40)"), "Database is busy");
  EXPECT_EQ(run(b, "BEGIN IMMEDIATE"), "Database is busy");
  EXPECT_FALSE(b->get_mv_tx_for_db(Connection::kMainDb));
  EXPECT_TRUE(b->get_tx_state().is_none());
  EXPECT_EQ(m.open_txs(), 1u);
  // Reads go on beside the writer.
  EXPECT_EQ(rows_of(b, "SELECT count(*) FROM t"), "3");
  EXPECT_EQ(run(a, "INSERT INTO t VALUES (4,'d',40)"), "");
  EXPECT_EQ(run(a, "COMMIT"), "");
  EXPECT_EQ(run(b, "INSERT INTO t VALUES (5,'e',50)"), "");
  EXPECT_EQ(rows_of(a, "SELECT count(*) FROM t"), "5");
}

TEST(MvccTransactions, RefusalsOfConcurrent) {
  MvccDb m;
  ASSERT_TRUE(m.db);
  auto a = m.connect();
  ASSERT_EQ(run(a, "BEGIN"), "");
  EXPECT_EQ(run(a, "BEGIN CONCURRENT"), "Transaction error: Cannot start CONCURRENT transaction after BEGIN DEFERRED");
  EXPECT_EQ(run(a, "COMMIT"), "");
  // Without a store, the mode itself is refused.
  quarn_test::TempDir dir;
  auto plain = db_test::open_path(dir / "p.db");
  ASSERT_TRUE(plain);
  auto p = *(*plain)->connect();
  EXPECT_EQ(run(p, "BEGIN CONCURRENT"),
            "Transaction error: Concurrent transaction mode is only supported when MVCC is enabled");
  (void)p->close();
}

// A statement prepared before another connection changed the schema runs
// against the new one, however its transaction began: by the statement
// itself, by a BEGIN that leaves the store transaction to the statement, or
// by a BEGIN that makes it at once. The old program over the altered table
// would show three columns.
TEST(MvccTransactions, AStatementPreparedBeforeASchemaChangeRunsOnTheNewSchema) {
  struct Case {
    const char* name;
    const char* begin;  // before the statement runs; none for autocommit
  };
  for (const Case& c : {Case{"autocommit", nullptr}, Case{"deferred", "BEGIN"}, Case{"concurrent", "BEGIN CONCURRENT"},
                        Case{"exclusive", "BEGIN EXCLUSIVE"}}) {
    MvccDb m;
    ASSERT_TRUE(m.db);
    auto a = m.connect();
    auto b = m.connect();
    auto select = statement::prepare(a, "SELECT * FROM t WHERE k = 1");
    ASSERT_TRUE(select) << select.error().to_string();
    ASSERT_EQ(run(b, "ALTER TABLE t ADD COLUMN w INTEGER DEFAULT 7"), "") << c.name;
    if (c.begin) {
      ASSERT_EQ(run(a, c.begin), "") << c.name;
    }
    auto rows = (*select)->run_collect_rows();
    ASSERT_TRUE(rows) << c.name << ": " << rows.error().to_string();
    ASSERT_EQ(rows->size(), 1u) << c.name;
    ASSERT_EQ(rows->at(0).size(), 4u) << c.name;
    EXPECT_EQ(rows->at(0).at(3).to_string(), "7") << c.name;
    if (c.begin) {
      EXPECT_EQ(run(a, "COMMIT"), "") << c.name;
    }
    EXPECT_EQ(m.open_txs(), 0u) << c.name;
  }
}

// Statements prepared once and run in one transaction after another keep
// their cursors between runs: each run shows its own transaction's rows
// (its own writes, its snapshot), never the last run's, whether that one
// committed, rolled back or failed.
TEST(MvccTransactions, AStatementRunAgainSeesEachTransactionsRows) {
  MvccDb m;
  ASSERT_TRUE(m.db);
  auto a = m.connect();
  auto b = m.connect();
  auto prepared = [&](const char* sql) {
    auto s = statement::prepare(a, sql);
    EXPECT_TRUE(s) << s.error().to_string();
    return std::move(*s);
  };
  auto scan = prepared(kDump);
  auto by_index = prepared("SELECT k FROM t WHERE n >= 20 ORDER BY n");
  auto bump = prepared("UPDATE t SET n = n + 1 WHERE k = ?1");
  auto text_of = [](statement::Statement& s) {
    auto rows = s.run_collect_rows();
    std::string out = rows ? "" : "error: " + rows.error().to_string();
    if (rows) {
      for (const auto& row : *rows) {
        if (!out.empty()) out += '\n';
        for (size_t i = 0; i < row.size(); ++i) out += (i ? "|" : "") + row[i].to_string();
      }
    }
    EXPECT_TRUE(s.reset());
    return out;
  };
  auto bump_row = [&](int64_t k) {
    bump->bind_at(1, Value::integer(k));
    return text_of(*bump);
  };

  ASSERT_EQ(run(a, "BEGIN CONCURRENT"), "");
  EXPECT_EQ(bump_row(1), "");
  EXPECT_EQ(text_of(*scan), "1|a|11\n2|b|20\n3|c|30");
  EXPECT_EQ(text_of(*by_index), "2\n3");
  ASSERT_EQ(run(a, "ROLLBACK"), "");

  EXPECT_EQ(run(b, "UPDATE t SET n = 5 WHERE k = 2"), "");
  EXPECT_EQ(text_of(*scan), "1|a|10\n2|b|5\n3|c|30");
  EXPECT_EQ(text_of(*by_index), "3");

  ASSERT_EQ(run(a, "BEGIN CONCURRENT"), "");
  EXPECT_EQ(text_of(*by_index), "3");
  EXPECT_EQ(run(b, "INSERT INTO t VALUES (4,'d',40)"), "");
  EXPECT_EQ(text_of(*by_index), "3") << "the snapshot of a's transaction";
  EXPECT_EQ(bump_row(3), "");
  EXPECT_EQ(bump_row(3), "");
  EXPECT_EQ(text_of(*scan), "1|a|10\n2|b|5\n3|c|32");
  ASSERT_EQ(run(a, "COMMIT"), "");

  // A transaction that fails (b changed row 1 after a's snapshot) leaves
  // nothing of itself behind for the next run.
  ASSERT_EQ(run(a, "BEGIN CONCURRENT"), "");
  EXPECT_EQ(text_of(*by_index), "3\n4");
  EXPECT_EQ(run(b, "UPDATE t SET n = 0 WHERE k = 1"), "");
  // Told at the update or at the commit.
  if (const std::string bumped = bump_row(1); bumped.empty()) {
    EXPECT_EQ(run(a, "COMMIT"), "Write-write conflict");
  } else {
    EXPECT_EQ(bumped, "error: Write-write conflict");
  }
  EXPECT_TRUE(a->auto_commit.load());
  EXPECT_EQ(bump_row(4), "");
  EXPECT_EQ(text_of(*scan), "1|a|0\n2|b|5\n3|c|32\n4|d|41");
  EXPECT_EQ(text_of(*by_index), "3\n4");
  EXPECT_EQ(m.open_txs(), 0u);
}

TEST(MvccTransactions, AReaderKeepsItsSnapshotWhileOthersCommit) {
  MvccDb m;
  ASSERT_TRUE(m.db);
  auto reader = m.connect();
  auto writer = m.connect();
  ASSERT_EQ(run(reader, "BEGIN"), "");
  EXPECT_EQ(rows_of(reader, "SELECT count(*) FROM t"), "3");
  EXPECT_EQ(run(writer, "INSERT INTO t VALUES (4,'d',40)"), "");
  EXPECT_EQ(run(writer, "DELETE FROM t WHERE k = 1"), "");
  EXPECT_EQ(rows_of(reader, "SELECT k FROM t ORDER BY k"), "1\n2\n3");
  EXPECT_EQ(run(reader, "COMMIT"), "");
  EXPECT_EQ(rows_of(reader, "SELECT k FROM t ORDER BY k"), "2\n3\n4");
}

TEST(MvccTransactions, RollbackAndCloseLeaveNoStoreTransaction) {
  MvccDb m;
  ASSERT_TRUE(m.db);
  auto a = m.connect();
  auto b = m.connect();
  ASSERT_EQ(run(a, "BEGIN"), "");
  ASSERT_EQ(run(a, "INSERT INTO t VALUES (4,'d',40)"), "");
  ASSERT_EQ(m.open_txs(), 1u);
  ASSERT_EQ(run(a, "ROLLBACK"), "");
  EXPECT_EQ(m.open_txs(), 0u);
  ASSERT_EQ(run(a, "BEGIN IMMEDIATE"), "");
  ASSERT_EQ(run(a, "INSERT INTO t VALUES (5,'e',50)"), "");
  ASSERT_TRUE(a->close());
  EXPECT_EQ(m.open_txs(), 0u);
  EXPECT_FALSE(m.iface->exclusive_tx());
  EXPECT_EQ(rows_of(b, "SELECT count(*) FROM t"), "3");
  EXPECT_EQ(run(b, "INSERT INTO t VALUES (6,'f',60)"), "") << "the exclusive slot was given back";
}

}  // namespace

// A rolled-back transaction gives its drawn rowids back only while nobody
// drew above them: a concurrent writer's rowid is never handed out twice.
// The connection's binding of each database reads back as set, main's
// from its lock-free word too, whatever the id (one that does not fit the
// word is found in the map), and unbinding or a rollback of all leaves none.
TEST(MvccTransactions, BindingsReadBackAsSet) {
  MvccDb m;
  auto c = m.connect();
  const std::vector<uint64_t> ids{1, 7, (uint64_t{1} << 56) - 1, uint64_t{1} << 56, ~uint64_t{0}, 0};
  for (const uint64_t id : ids) {
    for (const size_t db : {Connection::kMainDb, size_t{2}}) {
      c->set_mv_tx_for_db(db, Connection::MvTx{id, 3});
      auto tx = c->get_mv_tx_for_db(db);
      ASSERT_TRUE(tx) << id;
      EXPECT_EQ(tx->id, id);
      EXPECT_EQ(tx->mode, 3);
      c->set_mv_tx_for_db(db, Connection::MvTx{id, 1});
      EXPECT_EQ(c->get_mv_tx_for_db(db)->mode, 1) << id;
    }
    EXPECT_EQ(c->get_mv_tx_id_for_db(Connection::kMainDb), id);
    c->set_mv_tx_for_db(Connection::kMainDb, std::nullopt);
    EXPECT_FALSE(c->get_mv_tx_for_db(Connection::kMainDb)) << id;
    EXPECT_EQ(c->get_mv_tx_id_for_db(2), id);
    c->set_mv_tx_for_db(2, std::nullopt);
    EXPECT_FALSE(c->has_any_mv_tx());
  }
  c->set_mv_tx_for_db(Connection::kMainDb, Connection::MvTx{uint64_t{1} << 60, 2});
  c->set_mv_tx_for_db(2, Connection::MvTx{9, 2});
  c->rollback_mv_txs();
  EXPECT_FALSE(c->get_mv_tx_for_db(Connection::kMainDb));
  EXPECT_FALSE(c->get_mv_tx_for_db(2));
  c->set_mv_tx_for_db(Connection::kMainDb, Connection::MvTx{5, 2});
  c->set_mv_tx_for_db(2, Connection::MvTx{9, 2});
  c->rollback_mv_txs();
  EXPECT_FALSE(c->get_mv_tx_for_db(Connection::kMainDb));
  EXPECT_FALSE(c->has_any_mv_tx());
  // Main rebound straight from the word to the map and back: one binding,
  // the latest, and none once unbound.
  for (const auto& [from, to] : {std::pair<uint64_t, uint64_t>{7, uint64_t{1} << 60}, {uint64_t{1} << 60, 7}}) {
    c->set_mv_tx_for_db(Connection::kMainDb, Connection::MvTx{from, 2});
    c->set_mv_tx_for_db(Connection::kMainDb, Connection::MvTx{to, 1});
    EXPECT_EQ(c->get_mv_tx_id_for_db(Connection::kMainDb), to) << from;
    EXPECT_FALSE(c->get_mv_tx_for_db(2)) << from;
    c->set_mv_tx_for_db(Connection::kMainDb, std::nullopt);
    EXPECT_FALSE(c->get_mv_tx_for_db(Connection::kMainDb)) << from;
    EXPECT_FALSE(c->has_any_mv_tx()) << from;
  }
}

TEST(MvccTransactions, RolledBackRowidsGoBackOnlyFromTheTop) {
  struct Case {
    const char* name;
    const char* rolled_back;  // "a" or "b": a draws first, then b
    const char* want;         // the rows after the survivor commits and one more insert
  };
  const std::vector<Case> cases = {
      {"the lower draw stays used", "a", "2|b|20\n3|c|30\n5|e|50\n6|f|60"},
      {"the top draw goes back", "b", "2|b|20\n3|c|30\n4|d|40\n5|f|60"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MvccDb m;
    ASSERT_TRUE(m.db);
    auto a = m.connect();
    auto b = m.connect();
    ASSERT_EQ(run(a, "DELETE FROM t WHERE k = 1"), "");
    ASSERT_EQ(run(a, "BEGIN CONCURRENT"), "");
    ASSERT_EQ(run(b, "BEGIN CONCURRENT"), "");
    ASSERT_EQ(run(a, "INSERT INTO t(v, n) VALUES ('d', 40)"), "");
    ASSERT_EQ(run(b, "INSERT INTO t(v, n) VALUES ('e', 50)"), "");
    const bool a_goes = std::string(c.rolled_back) == "a";
    ASSERT_EQ(run(a_goes ? a : b, "ROLLBACK"), "");
    ASSERT_EQ(run(a_goes ? b : a, "COMMIT"), "");
    ASSERT_EQ(run(a, "INSERT INTO t(v, n) VALUES ('f', 60)"), "");
    EXPECT_EQ(rows_of(a, kDump), c.want);
  }
}
