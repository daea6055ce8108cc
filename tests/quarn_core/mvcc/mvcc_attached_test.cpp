// An attached database in the multi-version mode takes part in the main
// database's transaction through its own store: it commits and rolls back
// with main, keeps statement and named savepoints in its store transaction,
// follows BEGIN CONCURRENT, and leaves no store transaction behind. Its
// rows are the store's versions (never pages of the file) until a
// checkpoint, and a reopen of the file alone replays them.
#include <gtest/gtest.h>

#include <string>

#include "tests/quarn_core/mvcc/mv_file.h"

namespace mvcc_test {
namespace {

const char* const kMain = "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT);";
const char* const kAux = "CREATE TABLE u(k INTEGER PRIMARY KEY, v TEXT UNIQUE); INSERT INTO u VALUES (1, 'a');";

void to_mode(MvFile& f) {
  ASSERT_EQ(f.open(), "");
  ASSERT_EQ(f.sql("PRAGMA journal_mode = 'mvcc'"), "mvcc");
  f.close();
}

struct Attached : ::testing::Test {
  MvFile main{kMain};
  MvFile aux{kAux};
  std::shared_ptr<mvcc::database::MvStore> aux_store;

  void SetUp() override {
    to_mode(main);
    to_mode(aux);
    DatabaseOptions opts;
    opts.enable_attach = 1;
    ASSERT_EQ(main.open(io::OpenFlags::Create(), opts), "");
    for (size_t c : {0, 1}) ASSERT_EQ(main.sql("ATTACH '" + aux.path + "' AS o", c), "");
    auto source = main.conns[0]->get_source_database(2);
    ASSERT_TRUE(source && source->mv_store());
    aux_store = source->mv_store()->versions();
    ASSERT_TRUE(aux_store);
    ASSERT_EQ(main.conns[1]->get_source_database(2), source) << "both connections share the attached file";
  }
  void TearDown() override {
    aux_store.reset();
    main.close();
  }
  // What both stores hold open: nothing between statements of autocommit.
  size_t open_txs() const { return main.store()->txs.len() + aux_store->txs.len(); }
  std::string both(size_t conn = 1) {
    return main.sql("SELECT group_concat(a || b) FROM t", conn) + " / " +
           main.sql("SELECT group_concat(k || v) FROM (SELECT * FROM o.u ORDER BY k)", conn);
  }
};

TEST_F(Attached, CommitsAndRollsBackWithTheMainDatabase) {
  struct Step {
    const char* sql;
    const char* result;
  };
  const Step steps[] = {
      {"INSERT INTO o.u VALUES (2, 'b')", ""},
      {"BEGIN", ""},
      {"INSERT INTO t VALUES (1, 'x')", ""},
      {"INSERT INTO o.u VALUES (3, 'c')", ""},
      {"COMMIT", ""},
      {"BEGIN", ""},
      {"INSERT INTO t VALUES (2, 'y')", ""},
      {"UPDATE o.u SET v = 'changed' WHERE k = 1", ""},
      {"ROLLBACK", ""},
      // A statement that fails midway leaves nothing of itself in the
      // attached database; the transaction goes on.
      {"BEGIN", ""},
      {"INSERT INTO o.u VALUES (4, 'd'), (5, 'a')", "error: Runtime error: UNIQUE constraint failed: u.v (19)"},
      {"INSERT INTO t VALUES (3, 'z')", ""},
      {"SAVEPOINT s", ""},
      {"INSERT INTO o.u VALUES (6, 'f')", ""},
      {"ROLLBACK TO s", ""},
      {"INSERT INTO o.u VALUES (7, 'g')", ""},
      {"RELEASE s", ""},
      {"COMMIT", ""},
      // Only the attached database written in an explicit transaction.
      {"BEGIN", ""},
      {"DELETE FROM o.u WHERE k = 2", ""},
      {"COMMIT", ""},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(main.sql(s.sql), s.result) << s.sql;
    if (main.conns[0]->auto_commit.load()) {
      EXPECT_EQ(open_txs(), 0u) << "after " << s.sql;
    }
  }
  EXPECT_EQ(both(), "1x,3z / 1a,3c,7g");
  EXPECT_EQ(open_txs(), 0u);
  // The attached rows are versions of its store, which its log keeps.
  main.close();
  aux_store.reset();
  ASSERT_EQ(aux.open(), "");
  EXPECT_EQ(aux.sql("SELECT group_concat(k || v) FROM (SELECT * FROM u ORDER BY k)"), "1a,3c,7g");
}

// Under BEGIN CONCURRENT the attached database's transaction is concurrent
// too: two connections write disjoint rows of it and both commit; one row
// written by both goes to the first committer.
TEST_F(Attached, ConcurrentWritersOnTheAttachedDatabase) {
  ASSERT_EQ(main.sql("BEGIN CONCURRENT", 0), "");
  ASSERT_EQ(main.sql("BEGIN CONCURRENT", 1), "");
  EXPECT_EQ(main.sql("INSERT INTO o.u VALUES (10, 'p')", 0), "");
  EXPECT_EQ(main.sql("INSERT INTO o.u VALUES (11, 'q')", 1), "");
  EXPECT_EQ(main.sql("UPDATE o.u SET v = 'one' WHERE k = 1", 0), "");
  EXPECT_EQ(aux_store->exclusive_tx.load(), 0u) << "a concurrent transaction never takes the exclusive slot";
  // The second writer of row 1 is told at its update or at its commit.
  const std::string update_1 = main.sql("UPDATE o.u SET v = 'two' WHERE k = 1", 1);
  EXPECT_EQ(main.sql("COMMIT", 0), "");
  EXPECT_EQ(update_1.empty() ? main.sql("COMMIT", 1) : update_1, "error: Write-write conflict");
  EXPECT_TRUE(main.conns[1]->auto_commit.load()) << "the conflict ended the transaction";
  EXPECT_EQ(main.sql("SELECT group_concat(k || v) FROM (SELECT * FROM o.u ORDER BY k)", 1), "1one,10p");
  ASSERT_EQ(main.sql("BEGIN CONCURRENT", 1), "");
  EXPECT_EQ(main.sql("INSERT INTO o.u VALUES (11, 'q')", 1), "");
  EXPECT_EQ(main.sql("COMMIT", 1), "");
  EXPECT_EQ(both(0), "NULL / 1one,10p,11q");
  EXPECT_EQ(open_txs(), 0u);
}

// The connection's rollback and close end the attached store's
// transaction too.
TEST_F(Attached, CloseAndRollbackLeaveNoAttachedTransaction) {
  ASSERT_EQ(main.sql("BEGIN", 1), "");
  ASSERT_EQ(main.sql("INSERT INTO o.u VALUES (20, 'r')", 1), "");
  EXPECT_EQ(aux_store->txs.len(), 1u);
  (void)main.conns[1]->close();
  main.conns.pop_back();
  EXPECT_EQ(open_txs(), 0u);
  EXPECT_EQ(main.sql("SELECT count(*) FROM o.u WHERE k = 20"), "0");
}

// A new file attached under a main database in the mode joins the mode
// itself (one transaction spans both files, which must commit the same
// way): it gets its store, its metadata table and its log; its rows go to
// its store and survive a reopen; attached again later it is a database in
// the mode; and sqlite3 reads it once its mode ends.
TEST(AttachedFresh, ANewFileUnderAMainInTheModeJoinsTheMode) {
  MvFile main{kMain};
  to_mode(main);
  DatabaseOptions opts;
  opts.enable_attach = 1;
  ASSERT_EQ(main.open(io::OpenFlags::Create(), opts), "");
  const std::string fresh = main.dir / "fresh.db";
  ASSERT_EQ(main.sql("ATTACH '" + fresh + "' AS n"), "");
  auto source = main.conns[0]->get_source_database(2);
  ASSERT_TRUE(source && source->mv_store() && source->mv_store()->versions());
  EXPECT_EQ(main.sql("PRAGMA n.journal_mode"), "mvcc");
  ASSERT_EQ(main.sql("CREATE TABLE n.w(k INTEGER PRIMARY KEY, v TEXT)"), "");
  ASSERT_EQ(main.sql("BEGIN"), "");
  ASSERT_EQ(main.sql("INSERT INTO n.w VALUES (1, 'a'), (2, 'b')"), "");
  ASSERT_EQ(main.sql("INSERT INTO t VALUES (1, 'x')"), "");
  ASSERT_EQ(main.sql("COMMIT"), "");
  EXPECT_EQ(main.sql("SELECT group_concat(k || v) FROM n.w"), "1a,2b");
  EXPECT_EQ(main.sql("SELECT count(*) FROM n.sqlite_schema WHERE name = '__quarn_internal_mvcc_meta'"), "1");
  EXPECT_EQ(main.sql("PRAGMA n.integrity_check"), "ok");
  source.reset();
  main.close();
  EXPECT_GT(file_size(fresh + "-log"), 0u);

  ASSERT_EQ(main.open(io::OpenFlags::Create(), opts), "");
  ASSERT_EQ(main.sql("ATTACH '" + fresh + "' AS n"), "");
  EXPECT_EQ(main.sql("SELECT group_concat(k || v) FROM n.w"), "1a,2b");
  EXPECT_EQ(main.sql("SELECT group_concat(a || b) FROM t"), "1x");
  main.close();

  MvFile alone;
  alone.path = fresh;
  ASSERT_EQ(alone.open(), "");
  EXPECT_EQ(alone.sql("PRAGMA journal_mode"), "mvcc");
  EXPECT_EQ(alone.sql("SELECT group_concat(k || v) FROM w"), "1a,2b");
  ASSERT_EQ(alone.sql("PRAGMA journal_mode = wal"), "wal");
  alone.close();
  EXPECT_EQ(db_test::sqlite(fresh, "PRAGMA integrity_check; SELECT k, v FROM w ORDER BY k;"), "ok\n1|a\n2|b");
}

}  // namespace
}  // namespace mvcc_test
