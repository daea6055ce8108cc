/*
 * Opens databases made by the sqlite3 tool or created on opening, connects to them, and checks
 * what a connection takes from the file and what its end gives back. Closing and dropping are
 * followed through the shared connection count, the size of the write-ahead log, and the locks
 * seen through a pager that outlives its connection. The last test needs no database and works on
 * a bare connection's savepoints, compiling triggers and collations.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quarn_core/io/block_on.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/storage/wal.h"
#include "tests/quarn_core/database_test_util.h"

namespace {

using namespace db_test;

TEST(ConnectionLifecycle, CacheSizeFromTheHeader) {
  TempDir dir;
  // A stored 0 means that no choice was made and gives the default of -2000, as for the new file
  // below; the other values are taken as they are, sign included.
  for (auto [stored, expected] : std::vector<std::pair<int32_t, int32_t>>{{0, -2000}, {500, 500}, {-4000, -4000}}) {
    const std::string path = dir / fmt::format("cs{}.db", stored);
    sqlite(path, "CREATE TABLE t(x);");
    const uint32_t v = static_cast<uint32_t>(stored);
    // The header keeps this number big-endian in bytes 48 to 51, so -4000 is written as FF FF F0
    // 60. Going through uint32_t keeps the sign out of the shifts.
    patch(path, 48, {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
    auto db = open_path(path);
    ASSERT_TRUE(db) << db.error().to_string();
    auto conn = (*db)->connect();
    ASSERT_TRUE(conn);
    EXPECT_EQ((*conn)->cache_size.load(), expected) << stored;
  }
  auto fresh = open_path(dir / "fresh.db");
  auto conn = (*fresh)->connect();
  ASSERT_TRUE(conn);
  EXPECT_EQ((*conn)->cache_size.load(), -2000);
}

TEST(ConnectionLifecycle, PageSize65536IsStoredAsOne) {
  TempDir dir;
  const std::string path = dir / "big.db";
  sqlite(path, "PRAGMA page_size=65536; CREATE TABLE t(x);");
  auto db = open_path(path);
  ASSERT_TRUE(db);
  auto conn = (*db)->connect();
  ASSERT_TRUE(conn);
  // 65536 does not fit in 16 bits, so the connection keeps it as 1, as the file header does; the
  // pager gives the real size.
  EXPECT_EQ((*conn)->page_size.load(), 1);
  EXPECT_EQ((*conn)->pager()->page_size(), 65536u);
}

TEST(ConnectionLifecycle, CountAndIdempotentClose) {
  TempDir dir;
  auto db = open_path(dir / "n.db");
  ASSERT_TRUE(db);
  std::vector<std::shared_ptr<Connection>> conns;
  for (int i = 0; i < 3; i++) conns.push_back(*(*db)->connect());
  EXPECT_EQ((*db)->connection_count.load(), 3);
  EXPECT_TRUE(conns[0]->close());
  // The second close succeeds but does nothing more: the count goes from 3 to 2 once.
  EXPECT_TRUE(conns[0]->close());
  EXPECT_EQ((*db)->connection_count.load(), 2);
  // Dropping an open connection counts as a close, whereas dropping conns[0], closed already, must
  // not lower the count again.
  conns[1].reset();
  EXPECT_EQ((*db)->connection_count.load(), 1);
  conns[0].reset();
  EXPECT_EQ((*db)->connection_count.load(), 1);
  // The symbols of the database reached the connection.
  EXPECT_FALSE(conns[2]->syms->functions.empty());
}

// sqlite3 leaves its committed frames in the log; our last close moves them
// into the database file and truncates the log.
TEST(ConnectionLifecycle, LastCloseCheckpointsTheLogAway) {
  if (!quarn_test::have_sqlite3()) GTEST_SKIP();
  TempDir dir;
  const std::string path = dir / "ck.db";
  sqlite(path,
         ".dbconfig no_ckpt_on_close on\n"
         "PRAGMA journal_mode=wal; PRAGMA wal_autocheckpoint=0; CREATE TABLE t(x);"
         "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i < 500) INSERT INTO t SELECT i FROM c;");
  ASSERT_GT(read_file(path + "-wal").size(), 0u);
  {
    auto db = open_path(path);
    ASSERT_TRUE(db) << db.error().to_string();
    auto a = (*db)->connect();
    auto b = (*db)->connect();
    ASSERT_TRUE(a && b);
    ASSERT_TRUE((*a)->close());
    EXPECT_GT(read_file(path + "-wal").size(), 0u) << "not the last connection";
    ASSERT_TRUE((*b)->close());
    EXPECT_EQ(read_file(path + "-wal").size(), 0u);
  }
  // With the log gone the rows can only come from the database file: 500 of them, summing to 500 *
  // 501 / 2 = 125250.
  fs::remove(path + "-wal");
  EXPECT_EQ(sqlite(path, "SELECT count(*), sum(x) FROM t;"), "500|125250");
}

TEST(ConnectionLifecycle, ReadOnlyAndMemoryDatabasesAreNotCheckpointed) {
  if (!quarn_test::have_sqlite3()) GTEST_SKIP();
  TempDir dir;
  const std::string path = dir / "ro.db";
  sqlite(path, ".dbconfig no_ckpt_on_close on\nPRAGMA journal_mode=wal; CREATE TABLE t(x); INSERT INTO t VALUES(1);");
  const auto wal_size = read_file(path + "-wal").size();
  ASSERT_GT(wal_size, 0u);
  {
    // This connection is also the last to close, but a read-only one must not write the database
    // file, so the log keeps its size.
    auto db = open_path(path, OpenFlags::ReadOnly());
    ASSERT_TRUE(db) << db.error().to_string();
    auto c = (*db)->connect();
    ASSERT_TRUE(c);
    EXPECT_TRUE((*c)->close());
  }
  EXPECT_EQ(read_file(path + "-wal").size(), wal_size);
  auto mem = open_path(":memory:");
  auto c = (*mem)->connect();
  EXPECT_TRUE((*c)->close());
}

TEST(ConnectionLifecycle, DroppedConnectionReleasesItsLogLocks) {
  TempDir dir;
  const std::string path = dir / "locks.db";
  sqlite(path, "CREATE TABLE t(x);");
  auto db = open_path(path);
  ASSERT_TRUE(db);
  auto a = *(*db)->connect();
  auto b = *(*db)->connect();
  // Holding the pager keeps it alive past a.reset(), so its locks can be inspected afterwards, and
  // their release must come from the connection's end, not the pager's.
  auto pa = a->pager();
  ASSERT_TRUE(pa->begin_read_tx());
  ASSERT_TRUE(pa->begin_write_tx());
  ASSERT_TRUE(pa->wal()->holds_write_lock());
  auto pb = b->pager();
  ASSERT_TRUE(pb->begin_read_tx());
  // There is one writer at a time: b may read beside a, but gets no write lock until a lets go.
  EXPECT_FALSE(pb->begin_write_tx());
  pb->end_read_tx();
  a.reset();
  EXPECT_FALSE(pa->wal()->holds_write_lock());
  EXPECT_FALSE(pa->wal()->holds_read_lock());
  ASSERT_TRUE(pb->begin_read_tx());
  EXPECT_TRUE(pb->begin_write_tx());
  EXPECT_EQ((*db)->connection_count.load(), 1);
}

TEST(ConnectionLifecycle, CloseRollsBackAnOpenTransaction) {
  TempDir dir;
  auto db = open_path(dir / "rb.db");
  sqlite(dir / "x.db", "SELECT 1;");
  auto a = *(*db)->connect();
  auto p = a->pager();
  ASSERT_TRUE(p->begin_read_tx());
  ASSERT_TRUE(p->begin_write_tx());
  // The pager was driven directly, so the connection is told by hand that a write transaction is
  // open; close must then end it.
  a->set_tx_state(TransactionState::write());
  EXPECT_TRUE(a->close());
  EXPECT_TRUE(a->get_tx_state().is_none());
  EXPECT_FALSE(p->wal()->holds_write_lock());
}

}  // namespace

#include "quarn_core/view.h"

namespace {

// What a connection stacks up inside a transaction and a compilation: named
// savepoint frames released by name, the triggers being compiled, and the
// host's collations.
TEST(ConnectionStacks, SavepointFramesTriggerCompilationAndCollations) {
  quarn_core::Connection c;
  for (const char* name : {"a", "b", "a"}) c.push_named_savepoint({name});
  c.release_named_savepoint_frame("a");  // only the newest a
  auto frames = c.named_savepoints();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].name, "a");
  EXPECT_EQ(frames[1].name, "b");
  c.release_named_savepoint_frame("nope");
  EXPECT_EQ(c.named_savepoints().size(), 2u);
  c.clear_named_savepoints();
  quarn_core::NamedSavepointFrame first{"a"};
  first.starts_transaction = true;
  c.push_named_savepoint(first);
  c.release_named_savepoint_frame("a");  // its RELEASE commits instead
  EXPECT_EQ(c.named_savepoints().size(), 1u);

  quarn_core::schema::Trigger t1, t2;
  t1.name = t2.name = "tr";
  c.start_trigger_compilation(&t1);
  EXPECT_TRUE(c.trigger_is_compiling(&t1));
  EXPECT_FALSE(c.trigger_is_compiling(&t2));  // same name, another object
  c.end_trigger_compilation(&t1);
  EXPECT_FALSE(c.trigger_is_compiling(&t1));

  int calls = 0;
  // Names are matched without regard to letter case, so MyColl, mycoll and MYCOLL share one id,
  // and registering again swaps the function behind it.
  const uint32_t id = c.register_external_collation("MyColl", [&](std::string_view, std::string_view) {
    ++calls;
    return 0;
  });
  const uint32_t again = c.register_external_collation("mycoll", [](std::string_view a, std::string_view b) {
    return a.compare(b);
  });
  EXPECT_EQ(id, again);
  auto f = c.get_external_collation(*quarn_core::CollationSeq::known_custom("MYCOLL"));
  ASSERT_TRUE(f);
  EXPECT_LT((**f)("a", "b"), 0);  // the second registration replaced the first
  EXPECT_EQ(calls, 0);
  c.unregister_external_collation("MyColl");
  // Unregistering removes the function but not the name: known_custom still finds MYCOLL, and the
  // error shows the spelling MyColl.
  auto gone = c.get_external_collation(*quarn_core::CollationSeq::known_custom("MYCOLL"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().to_string(), "Parse error: no such collation sequence: MyColl");
}

}  // namespace
