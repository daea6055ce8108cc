// SQL statements run in a store transaction of the multi-version mode
// against the same statements on a twin database in the normal mode: the
// rows must agree, while the file itself stays untouched (every write is a
// version of the transaction) and other transactions keep their snapshot.
// Also the refusals of the mode, the rowid allocator shared between
// connections, and an index entry missing under an aborted dependency.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "quarn_core/key_info.h"
#include "quarn_core/mvcc/database/open.h"
#include "quarn_core/mvcc/database/rowid_allocator.h"
#include "quarn_core/mvcc/database/sortable_index_key.h"
#include "quarn_core/mvcc/database/store.h"
#include "quarn_core/mvcc/database/transaction.h"
#include "quarn_core/statement/prepare.h"
#include "quarn_core/statement/statement.h"
#include "quarn_core/vdbe/insn_operands.h"
#include "tests/quarn_core/database_test_util.h"
#include "tests/quarn_core/mvcc/mv_file.h"
#include "tests/quarn_core/statement/sql_rows.h"

namespace {

using namespace quarn_core;
using mvcc::database::MVTableId;
using mvcc::database::RootEntry;

const char* const kSchema =
    "CREATE TABLE t(x INTEGER, y TEXT);"
    "CREATE INDEX t_x ON t(x);"
    "CREATE UNIQUE INDEX t_y ON t(y);"
    "CREATE TABLE u(k INTEGER PRIMARY KEY, v TEXT);"
    "CREATE TABLE w(a PRIMARY KEY, b) WITHOUT ROWID;"
    "INSERT INTO t VALUES (1,'a'),(2,'b'),(3,'c'),(4,'d'),(5,'e');"
    "INSERT INTO u VALUES (10,'x'),(20,'y');"
    "INSERT INTO w VALUES (1,2);";

std::string rows(const std::shared_ptr<Connection>& c, const std::string& sql) { return quarn_test::rows_of(c, sql); }

// A database made by sqlite3, opened here with a version store beside it
// that maps every B-tree of the file (as the store's start-up would). The
// engine locks the file while it has it open, so the root pages are read
// with sqlite3 first, and the file is looked at again only after close().
struct MvccDb {
  quarn_test::TempDir dir;
  std::string path;
  std::map<std::string, int64_t> roots;  // B-tree root page by schema name
  std::shared_ptr<Database> db;
  std::shared_ptr<mvcc::database::MvStore> store;
  std::vector<std::shared_ptr<Connection>> conns;

  explicit MvccDb(const DatabaseOptions& opts = {}) : path(dir / "m.db") {
    db_test::sqlite(path, std::string("PRAGMA journal_mode=WAL;") + kSchema);
    std::istringstream listing(db_test::sqlite(path, "SELECT name, rootpage FROM sqlite_schema WHERE rootpage > 0"));
    for (std::string line; std::getline(listing, line);) {
      const size_t bar = line.find('|');
      int64_t page = 0;
      const char* digits = line.data() + bar + 1;
      EXPECT_EQ(std::from_chars(digits, line.data() + line.size(), page).ec, std::errc{}) << line;
      roots[line.substr(0, bar)] = page;
    }
    EXPECT_EQ(roots.size(), 5u);
    auto d = db_test::open_path(path, OpenFlags::Create(), opts);
    EXPECT_TRUE(d) << d.error().to_string();
    if (!d) return;
    db = *d;
    mvcc::MvStoreOpenArgs args;
    args.io = Database::io_for_path(path);
    args.path = path;
    args.flags = io::OpenFlags::Create();
    auto s = mvcc::database::open_mv_store_interface(args);
    EXPECT_TRUE(s) << s.error().to_string();
    store = (*s)->versions();
    std::vector<int64_t> pages{1};
    for (const auto& [name, page] : roots) pages.push_back(page);
    for (int64_t p : pages) {
      EXPECT_TRUE(store->table_id_to_rootpage.insert(MVTableId{-p}, RootEntry{static_cast<uint64_t>(p), 0,
                                                                             mvcc::database::kAllOnes, 0, 0}));
    }
    // Ids of tables the store makes stay clear of those of the file's trees.
    store->next_table_id.store(-(*std::max_element(pages.begin(), pages.end())) - 1);
    (void)db->exchange_mv_store(*s);
  }
  ~MvccDb() { close(); }
  // Lets go of the file (its store transactions are dropped unfinished).
  void close() {
    for (auto& c : conns) (void)c->close();
    conns.clear();
    if (db) (void)db->exchange_mv_store(nullptr);
    store.reset();
    db.reset();
  }
  // A new connection of the database; with `begin`, holding a new store
  // transaction as the transaction instruction will give it.
  std::shared_ptr<Connection> connect(bool begin = true) {
    auto c = *db->connect();
    conns.push_back(c);
    if (begin) {
      auto tx = store->begin_tx_with_schema_generation(*c->pager(), std::nullopt);
      EXPECT_TRUE(tx) << tx.error().to_string();
      // As BEGIN CONCURRENT leaves it: an explicit transaction whose
      // writers stay optimistic, which no statement's end commits.
      c->set_mv_tx_for_db(Connection::kMainDb,
                          Connection::MvTx{*tx, static_cast<uint8_t>(vdbe::TransactionMode::Concurrent)});
      c->auto_commit.store(false);
    }
    return c;
  }
  uint64_t tx_of(const std::shared_ptr<Connection>& c) const { return *c->get_mv_tx_id_for_db(Connection::kMainDb); }
};

// The same statements in both modes: equal rows, errors included.
TEST(MvccStatements, AgreeWithTheNormalModeWhileTheFileStaysUntouched) {
  MvccDb m;
  ASSERT_TRUE(m.db);
  auto mc = m.connect();
  auto reader = m.connect();  // began before any write
  EXPECT_TRUE(mc->uses_mvcc());

  quarn_test::TempDir plain_dir;
  const std::string plain_path = plain_dir / "p.db";
  db_test::sqlite(plain_path, std::string("PRAGMA journal_mode=WAL;") + kSchema);
  auto pd = db_test::open_path(plain_path);
  ASSERT_TRUE(pd);
  auto pc = *(*pd)->connect();
  EXPECT_FALSE(pc->uses_mvcc());

  const std::vector<std::string> script = {
      "SELECT rowid, x, y FROM t ORDER BY rowid",
      "INSERT INTO t VALUES (6,'f')",
      "INSERT INTO t(rowid, x, y) VALUES (100, 7, 'g')",
      "INSERT INTO t VALUES (8,'h')",
      "SELECT rowid, x, y FROM t ORDER BY rowid",
      "UPDATE t SET y = y || '2' WHERE x = 2",
      "UPDATE t SET x = x + 10 WHERE y = 'f'",
      "DELETE FROM t WHERE x = 3",
      "DELETE FROM t WHERE rowid = 101",
      "SELECT rowid, x, y FROM t ORDER BY rowid",
      "SELECT x, y FROM t WHERE x > 2 ORDER BY x",
      "SELECT y FROM t WHERE y >= 'c' ORDER BY y DESC",
      "SELECT rowid FROM t WHERE x = 16",
      "SELECT count(*), max(x), min(y) FROM t",
      "SELECT * FROM u WHERE k = 20",
      "INSERT OR REPLACE INTO u VALUES (20, 'z')",
      "UPDATE u SET k = 30 WHERE k = 10",
      "INSERT INTO u(v) VALUES ('w')",
      "SELECT * FROM u ORDER BY k",
      "SELECT * FROM u ORDER BY k DESC",
      "SELECT t.y, u.v FROM t JOIN u ON u.k = t.x * 10 ORDER BY 1",
      "SELECT y FROM t WHERE x IN (SELECT x FROM t WHERE x < 5) ORDER BY y",
      "SELECT x FROM t UNION SELECT k FROM u ORDER BY 1",
      "SELECT DISTINCT length(y) FROM t ORDER BY 1",
      "UPDATE t SET y = 'a2' WHERE x = 1",
      "SELECT rowid, x, y FROM t ORDER BY y",
      "DELETE FROM t WHERE x > 10",
      "SELECT rowid, x, y FROM t ORDER BY rowid",
  };
  for (const auto& sql : script) EXPECT_EQ(rows(mc, sql), rows(pc, sql)) << sql;
  (void)pc->close();

  // A transaction that began before the writes still sees the rows as they
  // were, and nothing reached the file.
  EXPECT_EQ(rows(reader, "SELECT group_concat(x || y) FROM t"), "1a,2b,3c,4d,5e");
  EXPECT_EQ(rows(reader, "SELECT count(*) FROM t WHERE x > 2"), "3");
  mc.reset();
  reader.reset();
  m.close();
  EXPECT_EQ(db_test::sqlite(m.path, "SELECT group_concat(x || y) FROM t; SELECT group_concat(k || v) FROM u"),
            "1a,2b,3c,4d,5e\n10x,20y");
}

// What the mode does not do is refused, with the mode's messages.
TEST(MvccStatements, RefusesWhatTheModeDoesNotSupport) {
  DatabaseOptions opts;
  opts.enable_index_method = true;
  MvccDb m(opts);
  ASSERT_TRUE(m.db);
  auto c = m.connect();
  auto idle = m.connect(false);
  EXPECT_TRUE(idle->uses_mvcc());
  struct Case {
    bool in_tx;  // on the connection holding a store transaction, or the idle one
    const char* sql;
    const char* error;
  };
  // A refusal that is a transaction error leaves the transaction open;
  // any other error ends it, as in the normal mode, and the case after it
  // begins a new concurrent one.
  const Case cases[] = {
      {true, "SELECT * FROM w", "WITHOUT ROWID tables are not supported in MVCC mode"},
      {true, "INSERT INTO w VALUES (3, 4)", "WITHOUT ROWID tables are not supported in MVCC mode"},
      {true, "CREATE TABLE z(a)", "DDL statements require an exclusive transaction (use BEGIN instead of BEGIN CONCURRENT)"},
      {true, "PRAGMA user_version = 3", "Header updates require an exclusive transaction (use BEGIN instead of BEGIN CONCURRENT)"},
      {false, "SELECT count(*) FROM z", "no such table: z"},
      {true, "CREATE VIRTUAL TABLE v USING generate_series", "Virtual tables are not supported in MVCC mode"},
      {true, "CREATE INDEX ti ON t USING fts (y)", "Custom index modules are not supported in MVCC mode"},
      {true, "REINDEX", "REINDEX is not supported in MVCC mode"},
  };
  for (const auto& k : cases) {
    if (k.in_tx && !c->get_mv_tx_for_db(Connection::kMainDb)) {
      ASSERT_EQ(rows(c, "BEGIN CONCURRENT"), "");
    }
    const std::string got = rows(k.in_tx ? c : idle, k.sql);
    EXPECT_NE(got.find(k.error), std::string::npos) << (k.in_tx ? "" : "idle: ") << k.sql << ": " << got;
  }
  // In autocommit a schema change takes the exclusive writer and commits
  // through the store; the statements after it, on this connection and on
  // one prepared before it, run under the new catalog.
  if (c->get_mv_tx_for_db(Connection::kMainDb)) {
    ASSERT_EQ(rows(c, "ROLLBACK"), "");
  }
  auto before = statement::prepare(c, "SELECT count(*) FROM t");
  ASSERT_TRUE(before) << before.error().to_string();
  EXPECT_EQ(rows(idle, "CREATE TABLE z(a)"), "");
  EXPECT_EQ(rows(idle, "INSERT INTO z VALUES (1)"), "");
  EXPECT_EQ(rows(idle, "SELECT a FROM z"), "1");
  EXPECT_EQ(rows(c, "SELECT a FROM z"), "1");
  auto counted = (*before)->run_collect_rows();
  ASSERT_TRUE(counted) << counted.error().to_string();
  EXPECT_EQ(counted->size(), 1u);
  before->reset();
  // Emptying a table is not the tree-clearing instruction here but a
  // version per row: the file keeps them.
  EXPECT_EQ(rows(c, "DELETE FROM u"), "");
  EXPECT_EQ(rows(c, "SELECT count(*) FROM u"), "0");
  c.reset();
  idle.reset();
  m.close();
  EXPECT_EQ(db_test::sqlite(m.path, "SELECT count(*) FROM sqlite_schema; SELECT count(*) FROM u"), "5\n2");
}

// A file with an index of an index method does not switch to the mode:
// the store versions trees, and the method keeps its storage apart. The
// file stays as it was, index included.
TEST(MvccStatements, AnIndexMethodKeepsTheFileOutOfTheMode) {
  mvcc_test::MvFile f("CREATE TABLE d(id INTEGER PRIMARY KEY, body TEXT); INSERT INTO d VALUES (1, 'alpha beta');");
  DatabaseOptions opts;
  opts.enable_index_method = true;
  ASSERT_EQ(f.open(io::OpenFlags::Create(), opts), "");
  ASSERT_EQ(f.sql("CREATE INDEX fx ON d USING fts (body)"), "");
  const std::string switched = f.sql("PRAGMA journal_mode = 'mvcc'");
  EXPECT_NE(switched.find("Custom index modules are not supported with MVCC"), std::string::npos) << switched;
  EXPECT_FALSE(f.conns[0]->uses_mvcc());
  EXPECT_EQ(f.sql("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(f.sql("SELECT id FROM d WHERE fts_match(body, 'alpha')"), "1");
  EXPECT_EQ(f.sql("INSERT INTO d VALUES (2, 'gamma')"), "");
  EXPECT_EQ(f.sql("SELECT id FROM d WHERE fts_match(body, 'gamma')"), "2");
  EXPECT_EQ(f.sql("PRAGMA integrity_check"), "ok");
}

// Two transactions that cannot see each other's rows still never draw one
// rowid twice; while the table's allocator is held, an insert yields and
// goes through once it is free.
TEST(MvccStatements, ConnectionsShareTheTablesRowidAllocator) {
  MvccDb m;
  ASSERT_TRUE(m.db);
  auto a = m.connect();
  auto b = m.connect();
  EXPECT_EQ(rows(a, "INSERT INTO t VALUES (6, 'f') RETURNING rowid"), "6");
  EXPECT_EQ(rows(b, "INSERT INTO t VALUES (7, 'g') RETURNING rowid"), "7");
  EXPECT_EQ(rows(a, "SELECT max(rowid) FROM t"), "6");
  EXPECT_EQ(rows(b, "SELECT max(rowid) FROM t"), "7");
  // Explicit rowids are never handed out afterwards.
  EXPECT_EQ(rows(a, "INSERT INTO t(rowid, x, y) VALUES (50, 8, 'h')"), "");
  EXPECT_EQ(rows(b, "INSERT INTO t VALUES (9, 'i') RETURNING rowid"), "51");

  const int64_t t_root = m.roots.at("t");
  auto allocator = *m.store->get_rowid_allocator(MVTableId{-t_root});
  ASSERT_TRUE(allocator->lock.try_exclusive());
  auto stmt = statement::prepare(b, "INSERT INTO t VALUES (10, 'j')");
  ASSERT_TRUE(stmt) << stmt.error().to_string();
  auto first = (*stmt)->step();
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_TRUE(*first == vdbe::StepResult::IO || *first == vdbe::StepResult::IoYield) << vdbe::debug(*first);
  auto again = (*stmt)->step();
  ASSERT_TRUE(again);
  EXPECT_NE(*again, vdbe::StepResult::Done);
  ASSERT_TRUE(allocator->lock.unlock());
  auto done = (*stmt)->run_collect_rows();
  ASSERT_TRUE(done) << done.error().to_string();
  stmt->reset();
  EXPECT_EQ(rows(b, "SELECT rowid FROM t WHERE x = 10"), "52");
  // The instruction gave the allocator back.
  EXPECT_TRUE(allocator->lock.try_exclusive());
  ASSERT_TRUE(allocator->lock.unlock());
}

// An update that leaves a row as it was still writes its version in the
// mode (the normal mode skips rewriting an identical row): the row is the
// transaction's, so a concurrent writer of it conflicts, and the commit
// order decides as for any other change.
TEST(MvccStatements, AnUnchangedRowIsStillWrittenAsAVersion) {
  MvccDb m;
  ASSERT_TRUE(m.db);
  auto a = m.connect();
  auto b = m.connect();
  EXPECT_EQ(rows(a, "UPDATE u SET v = v WHERE k = 10"), "");
  auto chain = m.store->rows.get(mvcc::database::RowID{MVTableId{-m.roots.at("u")}, 10});
  ASSERT_TRUE(chain) << "no version was written for the unchanged row";
  // b is told at its update or at its commit, never succeeds.
  const std::string update_b = rows(b, "UPDATE u SET v = 'b' WHERE k = 10");
  EXPECT_EQ(rows(a, "COMMIT"), "");
  const std::string lost = update_b.empty() ? rows(b, "COMMIT") : update_b;
  EXPECT_NE(lost.find("Write-write conflict"), std::string::npos) << lost;
  auto c = m.connect(false);
  EXPECT_EQ(rows(c, "SELECT v FROM u WHERE k = 10"), "x");
}

// An index entry the transaction no longer finds is corruption, unless the
// transaction read from one that aborted: then it says so, and the
// transaction is gone.
TEST(MvccStatements, MissingIndexEntryUnderAnAbortedDependency) {
  MvccDb m;
  ASSERT_TRUE(m.db);
  auto c = m.connect();
  // Takes the entry (1, rowid 1) of t_x away behind the statement's back,
  // in the transaction c holds.
  const int64_t ix_root = m.roots.at("t_x");
  static const std::vector<IndexColumnKey> cols{{}};
  auto info = std::make_shared<const IndexInfo>(IndexInfo::from_columns(cols, true, false));
  auto record = ImmutableRecord::from_values(std::vector<Value>{Value::integer(1), Value::integer(1)});
  ASSERT_TRUE(record);
  auto key = mvcc::database::SortableIndexKey::create(*record, info);
  ASSERT_TRUE(key) << key.error().to_string();
  const mvcc::database::RowID id{MVTableId{-ix_root}, *key};
  auto hide_entry = [&] {
    mvcc::database::Row tombstone{id, nullptr, 2};
    ASSERT_TRUE(
        m.store->insert_tombstone_to_table_or_index(m.tx_of(c), id, std::move(tombstone), true, MVTableId{-ix_root}));
  };

  hide_entry();
  auto tx = m.store->txs.get(m.tx_of(c));
  ASSERT_TRUE(tx);
  tx->value().abort_now.store(true);
  const std::string aborted = rows(c, "UPDATE t SET x = 50 WHERE rowid = 1");
  EXPECT_NE(aborted.find("Commit dependency aborted"), std::string::npos) << aborted;
  EXPECT_FALSE(c->get_mv_tx_for_db(Connection::kMainDb)) << "the aborted transaction ended";
  EXPECT_TRUE(c->auto_commit.load());
  EXPECT_EQ(m.store->txs.len(), 0u);

  ASSERT_EQ(rows(c, "BEGIN CONCURRENT"), "");
  hide_entry();
  const std::string missing = rows(c, "UPDATE t SET x = 51 WHERE rowid = 1");
  EXPECT_NE(missing.find("IdxDelete: no matching index entry found for key"), std::string::npos) << missing;
}

// A table the store made and has not placed in the file carries a
// negative root page: it opens only inside a store transaction, read from
// the store alone, and once the store gives it a B-tree page the cursor
// reads that page too.
TEST(MvccStatements, NegativeRootPagesOpenThroughTheStore) {
  MvccDb m;
  ASSERT_TRUE(m.db);
  auto c = m.connect();
  auto idle = m.connect(false);
  const MVTableId id{-1000};
  ASSERT_TRUE(m.store->insert_table_id_to_rootpage(id));
  // As a table created in the mode would be described once its commit
  // published the catalog: u under its id.
  auto holder = c->schema();
  schema::Schema* s = schema::Schema::try_make_mut(holder);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->get_btree_table("u"));
  auto u = std::make_shared<schema::BTreeTable>(*s->get_btree_table("u"));
  u->root_page = id.value;
  s->tables.insert_or_assign("u", schema::Table(u));
  m.db->publish_schema(holder);
  for (const auto& conn : {c, idle}) conn->set_schema(holder);
  EXPECT_EQ(rows(c, "SELECT * FROM u"), "");
  EXPECT_EQ(rows(c, "INSERT INTO u VALUES (1, 'q')"), "");
  EXPECT_EQ(rows(c, "SELECT * FROM u"), "1|q");
  // The idle connection's statement runs in a store transaction of its
  // own, which does not see c's row.
  EXPECT_EQ(rows(idle, "SELECT * FROM u"), "");
  // Placed on u's old page: the B-tree side shows that page's rows.
  const int64_t page = m.roots.at("u");
  ASSERT_TRUE(m.store->table_id_to_rootpage.insert(id, RootEntry{static_cast<uint64_t>(page), 0,
                                                                 mvcc::database::kAllOnes, 0, 0}));
  EXPECT_EQ(rows(c, "SELECT * FROM u ORDER BY k"), "1|q\n10|x\n20|y");
  EXPECT_EQ(rows(c, "SELECT v FROM u WHERE k = 20"), "y");
}

}  // namespace
