// What a checkpoint leaves behind it: the root pages it gave tables made in
// the mode (under their own ids), the compacted sequence tables, a file
// sqlite3 reads once the mode ends, a file that reopens whole after a kill
// at each of its durable steps, and the commits of transactions that ran
// beside it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quarn_core/io/block_on.h"
#include "quarn_core/mv_checkpoint.h"
#include "quarn_core/mv_snapshot_schema.h"
#include "quarn_core/schema.h"
#include "quarn_core/mvcc/database/store.h"
#include "tests/quarn_core/database_test_util.h"
#include "tests/quarn_core/killed_writer.h"
#include "tests/quarn_core/mvcc/commit_test_util.h"
#include "tests/quarn_core/mvcc/mv_file.h"
#include "tests/quarn_core/statement/sql_rows.h"

namespace {

using namespace quarn_core;
using namespace quarn_core::mvcc::database;
using mvcc_test::MvFile;
using mvcc_test::accounts;

const char* const kSetup =
    "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT); CREATE INDEX tb ON t(b);"
    "INSERT INTO t VALUES (1, 'one'), (2, 'two'), (3, 'three');";

// A table made in the mode keeps its id once the checkpoint gave it a
// B-tree: its id is bound to the new root page, which the catalog and the
// stored sqlite_schema row carry, and later ids go below both.
TEST(MvccCheckpointPublish, NewRootPagesAreBoundToTheTablesIds) {
  MvFile f(kSetup);
  ASSERT_EQ(f.open(), "");
  ASSERT_EQ(f.sql("PRAGMA journal_mode = 'mvcc'"), "mvcc");
  ASSERT_EQ(f.sql("CREATE TABLE u(k INTEGER PRIMARY KEY, v TEXT)"), "");
  ASSERT_EQ(f.sql("CREATE INDEX uv ON u(v)"), "");
  ASSERT_EQ(f.sql("INSERT INTO u VALUES (1, 'a'), (2, 'b')"), "");
  ASSERT_EQ(f.sql("CREATE TABLE w(x)"), "");
  ASSERT_EQ(f.sql("INSERT INTO w VALUES (1), (2)"), "");
  const int64_t id = std::stoll(f.sql("SELECT rootpage FROM sqlite_schema WHERE name = 'u'"));
  const int64_t index_id = std::stoll(f.sql("SELECT rootpage FROM sqlite_schema WHERE name = 'uv'"));
  ASSERT_LT(id, 0);
  ASSERT_LT(index_id, 0);
  auto store = f.store();
  EXPECT_EQ(f.sql("PRAGMA wal_checkpoint(TRUNCATE)").substr(0, 2), "0|");

  for (const int64_t object : {id, index_id}) {
    auto e = store->table_id_to_rootpage.get(MVTableId{object});
    ASSERT_TRUE(e) << object;
    const RootEntry r = e->value();
    ASSERT_TRUE(r.root_page);
    EXPECT_GT(*r.root_page, 1u);
    EXPECT_GT(r.valid_from, 0u);
    EXPECT_EQ(r.valid_until, kAllOnes);
    EXPECT_LT(store->next_table_id.load(), std::min(object, -static_cast<int64_t>(*r.root_page)));
  }
  const uint64_t root = *store->current_root_page(MVTableId{id});
  EXPECT_EQ(f.sql("SELECT rootpage FROM sqlite_schema WHERE name = 'u'"), std::to_string(root));
  EXPECT_EQ(f.db->schema()->get_btree_table("u")->root_page, static_cast<int64_t>(root));
  EXPECT_EQ(store->try_get_table_id_from_root_page_at(static_cast<int64_t>(root), kAllOnes), MVTableId{id});
  store.reset();  // the store holds its log open

  // Rows written after the checkpoint land on the same id, go to the log
  // under the B-tree's, and a reopen finds them over the new tree.
  ASSERT_EQ(f.sql("INSERT INTO u VALUES (3, 'c')"), "");
  ASSERT_EQ(f.sql("UPDATE u SET v = 'bb' WHERE k = 2"), "");
  EXPECT_EQ(f.sql("SELECT k, v FROM u ORDER BY k"), "1|a\n2|bb\n3|c");
  EXPECT_EQ(f.sql("SELECT k FROM u INDEXED BY uv WHERE v >= 'b' ORDER BY v"), "2\n3");
  // Dropping a table made in the mode, once it has a B-tree: the drop finds
  // the tree through the table's id.
  ASSERT_EQ(f.sql("DROP TABLE w"), "");
  EXPECT_EQ(f.sql("PRAGMA wal_checkpoint(TRUNCATE)").substr(0, 2), "0|");
  EXPECT_EQ(f.sql("SELECT count(*) FROM sqlite_schema WHERE name = 'w'"), "0");
  // The destroyed tree's pages are free now, in this session too, also once
  // a tree made later takes one of them.
  EXPECT_EQ(f.sql("PRAGMA integrity_check"), "ok");
  ASSERT_EQ(f.sql("CREATE TABLE x(y)"), "");
  ASSERT_EQ(f.sql("INSERT INTO x VALUES (1)"), "");
  EXPECT_EQ(f.sql("PRAGMA wal_checkpoint(TRUNCATE)").substr(0, 2), "0|");
  EXPECT_EQ(f.sql("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(f.sql("SELECT y FROM x"), "1");
  ASSERT_EQ(f.reopen(), "");
  EXPECT_EQ(f.sql("SELECT k, v FROM u ORDER BY k"), "1|a\n2|bb\n3|c");
  EXPECT_EQ(f.sql("SELECT k FROM u INDEXED BY uv WHERE v >= 'b' ORDER BY v"), "2\n3");
  EXPECT_EQ(f.sql("PRAGMA integrity_check"), "ok");
}

// A sequence's backing table keeps one row per value drawn in the mode;
// the checkpoint keeps only the watermark, and the sequence goes on from it.
TEST(MvccCheckpointPublish, SequenceTablesAreCompactedToTheirWatermark) {
  MvFile f;
  ASSERT_EQ(f.open(), "");
  ASSERT_EQ(f.sql("CREATE SEQUENCE up"), "");
  ASSERT_EQ(f.sql("CREATE SEQUENCE down INCREMENT BY -1"), "");
  ASSERT_EQ(f.sql("CREATE SEQUENCE round MINVALUE 1 MAXVALUE 9 CYCLE"), "");
  ASSERT_EQ(f.sql("CREATE SEQUENCE unused"), "");
  ASSERT_EQ(f.sql("PRAGMA journal_mode = 'mvcc'"), "mvcc");
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(f.sql("SELECT nextval('up')"), std::to_string(i + 1));
    ASSERT_EQ(f.sql("SELECT nextval('down')"), std::to_string(-i - 1));
    ASSERT_EQ(f.sql("SELECT nextval('round')"), std::to_string(i + 1));
  }
  const std::string round_rows = f.sql("SELECT rowid FROM __quarn_internal_seq_round ORDER BY rowid");
  const std::string unused_rows = f.sql("SELECT rowid FROM __quarn_internal_seq_unused ORDER BY rowid");
  EXPECT_EQ(f.sql("PRAGMA wal_checkpoint(TRUNCATE)").substr(0, 2), "0|");
  EXPECT_EQ(f.sql("SELECT rowid FROM __quarn_internal_seq_up"), "5");
  EXPECT_EQ(f.sql("SELECT rowid FROM __quarn_internal_seq_down"), "-5");
  EXPECT_EQ(f.sql("SELECT rowid FROM __quarn_internal_seq_round ORDER BY rowid"), round_rows);
  EXPECT_EQ(f.sql("SELECT rowid FROM __quarn_internal_seq_unused ORDER BY rowid"), unused_rows);
  EXPECT_EQ(f.sql("SELECT nextval('up'), nextval('down')"), "6|-6");
  ASSERT_EQ(f.reopen(), "");
  EXPECT_EQ(f.sql("SELECT nextval('up'), nextval('down')"), "7|-7");
  EXPECT_EQ(f.sql("PRAGMA integrity_check"), "ok");
}

// Beside transactions (the passive-capable configuration) a truncate
// checkpoint compacts while another transaction still writes the
// sequence's rows: that transaction's versions stay, and its commit counts.
// (Its read of the WAL keeps the WAL from being emptied: the checkpoint
// commits and publishes, and its row says busy as a WAL checkpoint beside a
// reader does; a later one empties the WAL.)
TEST(MvccCheckpointPublish, CompactionKeepsTheWritesOfRunningTransactions) {
  MvFile f;
  DatabaseOptions opts;
  opts.enable_mvcc_passive_checkpoint = 1;
  ASSERT_EQ(f.open(io::OpenFlags::Create(), opts), "");
  ASSERT_EQ(f.sql("CREATE SEQUENCE up"), "");
  ASSERT_EQ(f.sql("PRAGMA journal_mode = 'mvcc'"), "mvcc");
  for (int i = 0; i < 5; ++i) ASSERT_EQ(f.sql("SELECT nextval('up')"), std::to_string(i + 1));
  ASSERT_EQ(f.sql("BEGIN", 1), "");
  ASSERT_EQ(f.sql("SELECT setval('up', 3)", 1), "3");
  EXPECT_EQ(f.sql("PRAGMA wal_checkpoint(TRUNCATE)").substr(0, 2), "1|");
  EXPECT_EQ(f.store()->durable_txid_max.load(), f.store()->last_committed_tx_ts.load());
  ASSERT_EQ(f.sql("COMMIT", 1), "");
  EXPECT_EQ(f.sql("SELECT rowid FROM __quarn_internal_seq_up"), "3");
  EXPECT_EQ(f.sql("PRAGMA wal_checkpoint(TRUNCATE)").substr(0, 2), "0|");
  EXPECT_EQ(f.sql("SELECT nextval('up')"), "4");
  f.close();
  ASSERT_EQ(f.open(io::OpenFlags::Create(), opts), "");
  EXPECT_EQ(f.sql("SELECT nextval('up')"), "5");
  EXPECT_EQ(f.sql("PRAGMA integrity_check"), "ok");
}

// Ending the mode leaves a file sqlite3 reads as the engine showed it,
// tables made in the mode included, with the newest commit recorded.
TEST(MvccCheckpointPublish, TheWayBackToWalLeavesAFileSqliteReads) {
  MvFile f(kSetup);
  ASSERT_EQ(f.open(), "");
  ASSERT_EQ(f.sql("PRAGMA journal_mode = 'mvcc'"), "mvcc");
  for (const char* q :
       {"INSERT INTO t VALUES (4, 'four')", "UPDATE t SET b = 'uno' WHERE a = 1", "DELETE FROM t WHERE a = 2",
        "CREATE TABLE u(k INTEGER PRIMARY KEY, v TEXT)", "CREATE INDEX uv ON u(v)",
        "INSERT INTO u VALUES (1, 'a'), (2, 'b'), (3, 'c')", "DELETE FROM u WHERE k = 2", "CREATE TABLE gone(x)",
        "INSERT INTO gone VALUES (1)", "DROP TABLE gone", "CREATE TABLE later(x)", "INSERT INTO later VALUES (7)"}) {
    ASSERT_EQ(f.sql(q), "") << q;
  }
  const std::string shown = f.sql("SELECT a, b FROM t ORDER BY a") + "\n" + f.sql("SELECT k, v FROM u ORDER BY k") +
                            "\n" + f.sql("SELECT x FROM later");
  const uint64_t last = f.store()->last_committed_tx_ts.load();
  ASSERT_EQ(f.sql("PRAGMA journal_mode = wal"), "wal");
  EXPECT_EQ(f.sql("SELECT v FROM __quarn_internal_mvcc_meta WHERE k = 'persistent_tx_ts_max'"), std::to_string(last));
  f.close();
  EXPECT_EQ(db_test::sqlite(f.path, "PRAGMA integrity_check; SELECT a, b FROM t ORDER BY a; SELECT k, v FROM u ORDER BY "
                                    "k; SELECT x FROM later; SELECT count(*) FROM sqlite_schema WHERE name = 'gone';"
                                    "SELECT v FROM __quarn_internal_mvcc_meta; SELECT v FROM u INDEXED BY uv ORDER BY v;"),
            "ok\n" + shown + "\n0\n" + std::to_string(last) + "\na\nc");
}

// Beside transactions a checkpoint works from the catalog its snapshot saw:
// sqlite_schema's B-tree with the store's rows laid over it as of that
// snapshot. An index dropped after it is still there (the B-tree holds it),
// one dropped before it is gone although the B-tree still holds its row, a
// table made before it has its store id as root page, one made after it is
// missing; the version is page 1's cookie.
TEST(MvccCheckpointPublish, TheSnapshotSchemaIsTheCatalogTheSnapshotSaw) {
  MvFile f(kSetup + std::string("CREATE TABLE keep(k); CREATE INDEX kk ON keep(k);"));
  ASSERT_EQ(f.open_passive_mvcc(), "");
  auto store = f.store();
  auto pager = f.conns[0]->pager();
  const uint64_t before_all = store->last_committed_tx_ts.load();
  ASSERT_EQ(f.sql("DROP INDEX kk"), "");
  ASSERT_EQ(f.sql("CREATE TABLE made(x)"), "");
  const uint64_t middle = store->last_committed_tx_ts.load();
  ASSERT_EQ(f.sql("DROP INDEX tb"), "");
  ASSERT_EQ(f.sql("CREATE TABLE later(y)"), "");
  ASSERT_EQ(f.sql("SELECT count(*) FROM sqlite_schema WHERE name IN ('kk', 'tb')"), "0");

  std::shared_ptr<schema::Schema> built;
  auto at = [&](uint64_t ts) {
    ASSERT_TRUE(pager->begin_read_tx());
    auto s = build_snapshot_schema(*store, pager, *f.conns[0], ts);
    pager->end_read_tx();
    ASSERT_TRUE(s) << s.error().to_string();
    built = *s;
  };
  auto has_index = [&](const char* table, const char* name) { return built->get_index(table, name) != nullptr; };

  at(before_all);
  ASSERT_TRUE(built);
  EXPECT_TRUE(has_index("keep", "kk"));
  EXPECT_TRUE(has_index("t", "tb"));
  EXPECT_FALSE(built->get_btree_table("made"));
  at(middle);
  EXPECT_FALSE(has_index("keep", "kk"));
  EXPECT_TRUE(has_index("t", "tb"));
  ASSERT_TRUE(built->get_btree_table("made"));
  EXPECT_LT(built->get_btree_table("made")->root_page, 0);
  EXPECT_FALSE(built->get_btree_table("later"));
  EXPECT_GT(built->get_btree_table("t")->root_page, 1);
  auto page1 = io::block_on(*pager->io(), [&] { return pager->read_header_page(); });
  ASSERT_TRUE(page1);
  const auto h = (*page1)->read_bytes();
  EXPECT_EQ(built->schema_version, uint32_t{h[40]} << 24 | uint32_t{h[41]} << 16 | uint32_t{h[42]} << 8 | h[43]);

  // Checkpoints in this configuration write the same file as ever.
  store.reset();
  pager.reset();
  EXPECT_EQ(f.sql("PRAGMA wal_checkpoint(PASSIVE)").substr(0, 2), "0|");
  EXPECT_EQ(f.sql("PRAGMA wal_checkpoint(TRUNCATE)").substr(0, 2), "0|");
  ASSERT_EQ(f.sql("INSERT INTO made VALUES (1)"), "");
  ASSERT_EQ(f.sql("PRAGMA journal_mode = wal"), "wal");
  f.close();
  EXPECT_EQ(db_test::sqlite(f.path, "PRAGMA integrity_check; SELECT name FROM sqlite_schema WHERE type = 'index' "
                                    "ORDER BY name; SELECT x FROM made; SELECT count(*) FROM later;"),
            "ok\n1\n0");
}

// Holding every writer off, a checkpoint drops the versions it settled
// before it copies the log into the file, whose buffers would otherwise
// stand beside the whole store; a table made in the mode waits for the
// pass after the copy. Every row reads back the same afterwards.
const MvStore* g_copy_store = nullptr;
size_t g_versions_at_copy = 0;
void note_versions_at_copy(CheckpointPoint p) {
  if (p == CheckpointPoint::WalCheckpointed && g_copy_store)
    g_versions_at_copy = g_copy_store->live_version_count_approx.load();
}

TEST(MvccCheckpointPublish, SettledVersionsGoBeforeTheCopyIntoTheFile) {
  struct Case {
    std::vector<const char*> work;
    bool new_table;
  };
  const Case cases[] = {
      {{"UPDATE t SET b = b || '!'", "INSERT INTO t VALUES (4, 'four')", "DELETE FROM t WHERE a = 1"}, false},
      {{"CREATE TABLE u(k INTEGER PRIMARY KEY, v TEXT)", "INSERT INTO u VALUES (1, 'a'), (2, 'b')"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.work.front());
    MvFile f(kSetup);
    ASSERT_EQ(f.open(), "");
    ASSERT_EQ(f.sql("PRAGMA journal_mode = 'mvcc'"), "mvcc");
    for (const char* statement : c.work) ASSERT_EQ(f.sql(statement), "");
    const std::string t_rows = f.sql("SELECT a, b FROM t ORDER BY a");
    auto store = f.store();
    const size_t before = store->live_version_count_approx.load();
    ASSERT_GT(before, 0u);
    g_copy_store = store.get();
    g_versions_at_copy = before;
    const auto previous = set_checkpoint_point_hook(&note_versions_at_copy);
    const std::string out = f.sql("PRAGMA wal_checkpoint(TRUNCATE)");
    (void)set_checkpoint_point_hook(previous);
    g_copy_store = nullptr;
    EXPECT_EQ(out.substr(0, 2), "0|");
    if (c.new_table) {
      EXPECT_GT(g_versions_at_copy, 0u);  // u's chains wait for the later pass
    } else {
      EXPECT_EQ(g_versions_at_copy, 0u);
    }
    EXPECT_EQ(store->live_version_count_approx.load(), 0u);
    store.reset();  // the store holds its log open
    EXPECT_EQ(f.sql("SELECT a, b FROM t ORDER BY a"), t_rows);
    EXPECT_EQ(f.sql("SELECT a FROM t INDEXED BY tb ORDER BY b"), f.sql("SELECT a FROM t ORDER BY b"));
    if (c.new_table) {
      EXPECT_EQ(f.sql("SELECT k, v FROM u ORDER BY k"), "1|a\n2|b");
    }
    ASSERT_EQ(f.sql("UPDATE t SET b = 'again' WHERE a = 2"), "");
    EXPECT_EQ(f.sql("SELECT b FROM t WHERE a = 2"), "again");
    EXPECT_EQ(f.sql("PRAGMA integrity_check"), "ok");
  }
}

// While the mode ends, other connections cannot commit into the log the
// new mode never reads: an open transaction makes the switch busy, and a
// commit tried while the switch's checkpoint runs is refused or kept,
// never lost; in both configurations.
MvFile* g_beside_file = nullptr;
std::string g_beside_result;
void commit_beside(CheckpointPoint p) {
  if (p != CheckpointPoint::PagerCommitted || !g_beside_file) return;
  g_beside_result = g_beside_file->sql("INSERT INTO t VALUES (11, 'eleven')", 1);
  g_beside_file = nullptr;
}

TEST(MvccCheckpointPublish, TheWayBackToWalKeepsTheCommitsBesideIt) {
  for (const bool passive : {false, true}) {
    SCOPED_TRACE(passive ? "passive-capable" : "blocking");
    MvFile f(kSetup);
    DatabaseOptions opts;
    opts.enable_mvcc_passive_checkpoint = passive ? 1 : 0;
    ASSERT_EQ(f.open(io::OpenFlags::Create(), opts), "");
    ASSERT_EQ(f.sql("PRAGMA journal_mode = 'mvcc'"), "mvcc");
    ASSERT_EQ(f.sql("BEGIN", 1), "");
    ASSERT_EQ(f.sql("INSERT INTO t VALUES (10, 'ten')", 1), "");
    EXPECT_EQ(f.sql("PRAGMA journal_mode = wal"), "error: Database is busy");
    EXPECT_EQ(f.sql("PRAGMA journal_mode"), "mvcc");
    ASSERT_EQ(f.sql("COMMIT", 1), "");

    g_beside_result = "not run";
    g_beside_file = &f;
    const auto previous = set_checkpoint_point_hook(&commit_beside);
    const std::string switched = f.sql("PRAGMA journal_mode = wal");
    (void)set_checkpoint_point_hook(previous);
    g_beside_file = nullptr;
    EXPECT_EQ(switched, "wal");
    const bool kept = g_beside_result.empty();
    EXPECT_TRUE(kept || g_beside_result == "error: Database is busy") << g_beside_result;
    const std::string want = std::string("1|one\n2|two\n3|three\n10|ten") + (kept ? "\n11|eleven" : "");
    EXPECT_EQ(f.sql("SELECT a, b FROM t ORDER BY a", 1), want);
    f.close();
    EXPECT_FALSE(std::filesystem::exists(f.log()) && mvcc_test::file_size(f.log()) > 0);
    EXPECT_EQ(db_test::sqlite(f.path, "PRAGMA integrity_check; SELECT a, b FROM t ORDER BY a;"), "ok\n" + want);
  }
}

// A commit that changes the header while a passive checkpoint is between
// its pager commit and its publication: the checkpoint's page 1 was staged
// before it, and the header every later transaction reads keeps the
// commit's fields, now and after a reopen.
MvFile* g_header_file = nullptr;
std::string g_header_change;
std::string g_header_result;
std::string g_header_cookie;
void change_header_beside(CheckpointPoint p) {
  if (p != CheckpointPoint::PagerCommitted || !g_header_file) return;
  g_header_result = g_header_file->sql(g_header_change, 1);
  g_header_cookie = g_header_file->sql("PRAGMA schema_version", 1);
  g_header_file = nullptr;
}

TEST(MvccCheckpointPublish, HeaderCommittedBesideAPassivePublicationStays) {
  struct Case {
    const char* change;
    const char* read;
    const char* want;
  };
  const Case cases[] = {
      {"PRAGMA user_version = 7", "PRAGMA user_version", "7"},
      {"PRAGMA application_id = 99", "PRAGMA application_id", "99"},
      // The cookie moves with the catalog: a statement prepared for the
      // new table must not meet the old cookie at every begin.
      {"CREATE TABLE z(x)", "SELECT count(*) FROM z", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    MvFile f(kSetup);
    ASSERT_EQ(f.open_passive_mvcc(), "");
    ASSERT_EQ(f.sql("INSERT INTO t VALUES (4, 'four')"), "");
    g_header_change = c.change;
    g_header_result = "not run";
    g_header_file = &f;
    const auto previous = set_checkpoint_point_hook(&change_header_beside);
    const std::string out = f.sql("PRAGMA wal_checkpoint(PASSIVE)");
    (void)set_checkpoint_point_hook(previous);
    g_header_file = nullptr;
    EXPECT_EQ(out.substr(0, 2), "0|");
    ASSERT_EQ(g_header_result, "");
    const std::string cookie = g_header_cookie;
    // A connection that never saw the change, and one that made it.
    EXPECT_EQ(f.sql(c.read, 2), c.want);
    EXPECT_EQ(f.sql("PRAGMA schema_version", 2), cookie);
    EXPECT_EQ(f.sql("PRAGMA page_count", 2), f.sql("PRAGMA page_count", 1));
    EXPECT_EQ(f.sql("PRAGMA wal_checkpoint(TRUNCATE)").substr(0, 2), "0|");
    EXPECT_EQ(f.sql(c.read, 3), c.want);
    ASSERT_EQ(f.reopen(), "");
    EXPECT_EQ(f.sql(c.read), c.want);
    EXPECT_EQ(f.sql("PRAGMA schema_version"), cookie);
    EXPECT_EQ(f.sql("PRAGMA integrity_check"), "ok");
  }
}

// The other way round: transactions begun before a passive checkpoint or
// before another transaction's header change commit after it. Their
// header copies are from their begin, and only the fields a transaction set
// go out with its commit: the page count stays the checkpoint's, and a
// user_version set meanwhile stays too.
TEST(MvccCheckpointPublish, CommitsPutBackOnlyTheHeaderFieldsTheySet) {
  MvFile f(kSetup);
  ASSERT_EQ(f.open_passive_mvcc(), "");
  const std::string before = f.sql("PRAGMA page_count");
  ASSERT_EQ(f.sql("CREATE TABLE big(x)"), "");
  ASSERT_EQ(f.sql("INSERT INTO big SELECT randomblob(200) FROM generate_series(1, 200)"), "");
  ASSERT_EQ(f.sql("BEGIN CONCURRENT", 1), "");
  ASSERT_EQ(f.sql("INSERT INTO t VALUES (4, 'four')", 1), "");
  EXPECT_EQ(f.sql("PRAGMA wal_checkpoint(PASSIVE)").substr(0, 2), "0|");
  const std::string grown = f.sql("PRAGMA page_count", 2);
  ASSERT_GT(std::stoi(grown), std::stoi(before) + 10);
  ASSERT_EQ(f.sql("COMMIT", 1), "");
  EXPECT_EQ(f.sql("PRAGMA page_count", 2), grown);
  // A header change of its own goes out without the older page count.
  ASSERT_EQ(f.sql("BEGIN", 1), "");
  ASSERT_EQ(f.sql("PRAGMA user_version = 3", 1), "");
  ASSERT_EQ(f.sql("INSERT INTO big VALUES (1)", 1), "");
  ASSERT_EQ(f.sql("COMMIT", 1), "");
  EXPECT_EQ(f.sql("PRAGMA page_count", 2), grown);
  EXPECT_EQ(f.sql("PRAGMA user_version", 2), "3");
  // A transaction that set no field and began before that change commits
  // after it: the change stays.
  ASSERT_EQ(f.sql("BEGIN CONCURRENT", 1), "");
  ASSERT_EQ(f.sql("INSERT INTO t VALUES (5, 'five')", 1), "");
  ASSERT_EQ(f.sql("BEGIN", 3), "");
  ASSERT_EQ(f.sql("PRAGMA user_version = 4", 3), "");
  ASSERT_EQ(f.sql("INSERT INTO big VALUES (2)", 3), "");
  ASSERT_EQ(f.sql("COMMIT", 3), "");
  ASSERT_EQ(f.sql("COMMIT", 1), "");
  EXPECT_EQ(f.sql("PRAGMA user_version", 2), "4");
  ASSERT_EQ(f.reopen(), "");
  EXPECT_EQ(f.sql("PRAGMA user_version"), "4");
  EXPECT_EQ(f.sql("SELECT count(*) FROM t"), "5");
  ASSERT_EQ(f.sql("PRAGMA journal_mode = wal"), "wal");
  f.close();
  EXPECT_EQ(db_test::sqlite(f.path, "PRAGMA integrity_check; PRAGMA user_version; SELECT count(*) FROM big;"),
            "ok\n4\n202");
}

// A passive checkpoint stages page 1 while a header change is between its
// publication and its commit point, and that commit then fails: neither
// the header later transactions read nor page 1 (read again by a reopen
// and by sqlite3) keeps the failed commit's user_version.
TEST(MvccCheckpointPublish, AHeaderWhoseCommitFailsStaysOutOfPage1) {
  MvFile f(kSetup);
  ASSERT_EQ(f.open_passive_mvcc(), "");
  ASSERT_EQ(f.sql("INSERT INTO t VALUES (4, 'four')"), "");
  (void)f.connect();
  auto store = f.store();
  auto probe = std::make_shared<mvcc_commit_test::ProbeStorage>(store->storage);
  std::string checkpointed = "not run";
  probe->on_advance = [&] {
    std::thread([&] { checkpointed = quarn_test::rows_of(f.conns[1], "PRAGMA wal_checkpoint(PASSIVE)"); }).join();
  };
  probe->fail_advance = true;
  store->storage = probe;
  EXPECT_EQ(f.sql("PRAGMA user_version = 7"), "error: Internal error: injected advance failure");
  store->storage = probe->inner;
  probe.reset();
  store.reset();
  EXPECT_EQ(checkpointed.substr(0, 2), "0|");
  EXPECT_EQ(f.sql("PRAGMA user_version", 2), "0");
  ASSERT_EQ(f.reopen(), "");
  EXPECT_EQ(f.sql("PRAGMA user_version"), "0");
  EXPECT_EQ(f.sql("SELECT count(*) FROM t"), "4");
  ASSERT_EQ(f.sql("PRAGMA journal_mode = wal"), "wal");
  f.close();
  EXPECT_EQ(db_test::sqlite(f.path, "PRAGMA integrity_check; PRAGMA user_version; SELECT count(*) FROM t;"),
            "ok\n0\n4");
}

// An exclusive transaction begun before a passive checkpoint grew the file
// commits a header change after it: its logged header is its copy from its
// begin, and a reopen that replays it keeps page 1's page count.
TEST(MvccCheckpointPublish, AReplayedHeaderKeepsPage1sOwnFields) {
  MvFile f(kSetup);
  ASSERT_EQ(f.open_passive_mvcc(), "");
  const std::string before = f.sql("PRAGMA page_count");
  ASSERT_EQ(f.sql("CREATE TABLE big(x)"), "");
  ASSERT_EQ(f.sql("INSERT INTO big SELECT randomblob(200) FROM generate_series(1, 200)"), "");
  ASSERT_EQ(f.sql("BEGIN IMMEDIATE", 1), "");
  ASSERT_EQ(f.sql("SELECT count(*) FROM t", 1), "3");
  EXPECT_EQ(f.sql("PRAGMA wal_checkpoint(PASSIVE)").substr(0, 2), "0|");
  ASSERT_EQ(f.sql("PRAGMA user_version = 5", 1), "");
  ASSERT_EQ(f.sql("COMMIT", 1), "");
  const std::string grown = f.sql("PRAGMA page_count", 2);
  ASSERT_GT(std::stoi(grown), std::stoi(before) + 10);
  ASSERT_EQ(f.reopen(), "");
  EXPECT_EQ(f.sql("PRAGMA page_count"), grown);
  EXPECT_EQ(f.sql("PRAGMA user_version"), "5");
  EXPECT_EQ(f.sql("PRAGMA integrity_check"), "ok");
}

// A process killed at each durable step of a checkpoint: every reopen
// succeeds and holds exactly what was committed, with and without page
// encryption; a later checkpoint then runs on the completed file.
CheckpointPoint g_kill_at = CheckpointPoint::PagerCommitted;
void kill_here(CheckpointPoint p) {
  if (p == g_kill_at) ::raise(SIGKILL);
}

struct Opened {
  std::shared_ptr<Database> db;
  std::shared_ptr<Connection> conn;
};

Result<Opened> open_file(const std::string& path, bool encrypted) {
  const std::string hex(64, 'c');
  DatabaseOptions opts;
  opts.enable_encryption = encrypted ? 1 : 0;
  std::optional<EncryptionOpts> enc;
  if (encrypted) enc = EncryptionOpts{"aes256gcm", hex};
  Opened o;
  o.db = QTRY(db_test::open_path(path, io::OpenFlags::Create(), opts, enc));
  o.conn = encrypted ? QTRY(o.db->connect_with_encryption(QTRY(storage::EncryptionKey::from_hex_string(hex))))
                     : QTRY(o.db->connect());
  return o;
}

TEST(MvccCheckpointPublish, KilledAtEachDurableStepReopensWhole) {
  mvcc_test::Opener opener;
  const std::string want_t = "1|one\n3|drei\n4|four";
  const std::string want_u = "1|a\n3|c";
  for (const bool encrypted : {false, true}) {
    for (const CheckpointPoint point : {CheckpointPoint::PagerCommitted, CheckpointPoint::WalCheckpointed,
                                        CheckpointPoint::LogTruncated, CheckpointPoint::LogSynced}) {
      // The first checkpoint of the file, and one after an earlier one.
      for (const bool second : {false, true}) {
        SCOPED_TRACE(std::string(encrypted ? "encrypted, " : "") + "point " + std::to_string(static_cast<int>(point)) +
                     (second ? ", second checkpoint" : ""));
        db_test::TempDir dir;
        const std::string path = dir / "k.db";
        {
          auto o = open_file(path, encrypted);
          ASSERT_TRUE(o) << o.error().to_string();
          ASSERT_EQ(quarn_test::run(o->conn, std::string("PRAGMA journal_mode = 'mvcc';") + kSetup), "");
          if (second) {
            ASSERT_TRUE(quarn_test::rows_of(o->conn, "PRAGMA wal_checkpoint(TRUNCATE)").starts_with("0|"));
          }
          (void)o->conn->close();
        }
        std::mt19937_64 unused;
        (void)killed_writer::run(unused, true, 2, [&](const killed_writer::Child&) {
          auto o = open_file(path, encrypted);
          if (!o) ::_exit(3);
          const char* work =
              "PRAGMA synchronous = FULL; INSERT INTO t VALUES (4, 'four'); UPDATE t SET b = 'drei' WHERE a = 3;"
              "DELETE FROM t WHERE a = 2; CREATE TABLE u(k INTEGER PRIMARY KEY, v TEXT); CREATE INDEX uv ON u(v);"
              "INSERT INTO u VALUES (1, 'a'), (2, 'b'), (3, 'c'); DELETE FROM u WHERE k = 2;"
              "CREATE TABLE gone(x); INSERT INTO gone VALUES (1); DROP TABLE gone";
          if (!quarn_test::run(o->conn, work).empty()) ::_exit(4);
          g_kill_at = point;
          (void)set_checkpoint_point_hook(&kill_here);
          (void)quarn_test::rows_of(o->conn, "PRAGMA wal_checkpoint(TRUNCATE)");
          ::_exit(6);  // the hook never fired
        });
        auto o = open_file(path, encrypted);
        ASSERT_TRUE(o) << o.error().to_string();
        EXPECT_EQ(quarn_test::rows_of(o->conn, "SELECT a, b FROM t ORDER BY a"), want_t);
        EXPECT_EQ(quarn_test::rows_of(o->conn, "SELECT k, v FROM u ORDER BY k"), want_u);
        EXPECT_EQ(quarn_test::rows_of(o->conn, "SELECT count(*) FROM sqlite_schema WHERE name = 'gone'"), "0");
        EXPECT_EQ(quarn_test::rows_of(o->conn, "PRAGMA integrity_check"), "ok");
        ASSERT_EQ(quarn_test::run(o->conn, "INSERT INTO u VALUES (5, 'e')"), "");
        EXPECT_TRUE(quarn_test::rows_of(o->conn, "PRAGMA wal_checkpoint(TRUNCATE)").starts_with("0|"));
        EXPECT_EQ(quarn_test::rows_of(o->conn, "SELECT k FROM u INDEXED BY uv ORDER BY v"), "1\n3\n5");
        if (!encrypted) {
          ASSERT_EQ(quarn_test::rows_of(o->conn, "PRAGMA journal_mode = wal"), "wal");
          (void)o->conn->close();
          *o = Opened{};
          EXPECT_EQ(db_test::sqlite(path, "PRAGMA integrity_check; SELECT a, b FROM t ORDER BY a; SELECT k FROM u;"),
                    "ok\n" + want_t + "\n1\n3\n5");
        } else {
          (void)o->conn->close();
        }
      }
    }
  }
}

// With the passive-capable configuration, writers on other connections
// commit while checkpoints run: none of their commits is lost, now or
// after a reopen.
TEST(MvccCheckpointPublish, CommitsBesideCheckpointsAreKept) {
  MvFile f(kSetup);
  ASSERT_EQ(f.open_passive_mvcc(), "");
  auto writer = f.connect();
  auto checkpointer = f.connect();
  constexpr int kRows = 300;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::thread w([&] {
    for (int i = 0; i < kRows; ++i) {
      const std::string sql = "INSERT INTO t VALUES (" + std::to_string(100 + i) + ", 'w')";
      for (int attempt = 0;; ++attempt) {
        const std::string r = quarn_test::run(writer, sql);
        if (r.empty()) break;
        if (attempt > 1000) {
          failures.fetch_add(1);
          break;
        }
        std::this_thread::yield();
      }
    }
    done.store(true);
  });
  // A checkpoint may find the writer holding the WAL: its commit and
  // publication stand, TRUNCATE's row then says busy, and a later one
  // empties the WAL.
  int checkpoints = 0;
  while (!done.load() || checkpoints < 2) {
    const bool passive = checkpoints % 2 == 1;
    const std::string r =
        quarn_test::rows_of(checkpointer, passive ? "PRAGMA wal_checkpoint(PASSIVE)" : "PRAGMA wal_checkpoint(TRUNCATE)");
    EXPECT_TRUE(r.starts_with("0|") || (!passive && r.starts_with("1|"))) << r;
    ++checkpoints;
  }
  w.join();
  EXPECT_EQ(quarn_test::rows_of(checkpointer, "PRAGMA wal_checkpoint(TRUNCATE)").substr(0, 2), "0|");
  EXPECT_EQ(failures.load(), 0);
  // The table and the index each hold every row: a version that went into
  // a chain no map holds (garbage collection beside the writer) is missing
  // from one of them, now and in every later checkpoint.
  const std::string want = std::to_string(kRows) + "|100|" + std::to_string(99 + kRows);
  EXPECT_EQ(quarn_test::rows_of(checkpointer, "SELECT count(*), min(a), max(a) FROM t WHERE b = 'w'"), want);
  EXPECT_EQ(quarn_test::rows_of(checkpointer, "SELECT count(*), min(a), max(a) FROM t NOT INDEXED WHERE a >= 100"),
            want);
  EXPECT_EQ(quarn_test::rows_of(checkpointer, "PRAGMA integrity_check"), "ok");
  (void)writer->close();
  (void)checkpointer->close();
  f.close();
  ASSERT_EQ(f.open(io::OpenFlags::Create(), MvFile::passive_options()), "");
  EXPECT_EQ(f.sql("SELECT count(*) FROM t"), std::to_string(kRows + 3));
  EXPECT_EQ(f.sql("PRAGMA integrity_check"), "ok");
}

// Writers that keep some transaction open at every moment: the automatic
// checkpoints that come due among them (a low threshold, every few dozen
// commits) wait for the open transactions and run, and none of the
// commits is lost, now or after a reopen.
TEST(MvccCheckpointPublish, AutomaticCheckpointsRunAmongWritersThatNeverPause) {
  MvFile f("CREATE TABLE w(id INTEGER PRIMARY KEY, n INTEGER);"
           "INSERT INTO w VALUES (1, 0), (2, 0), (3, 0), (4, 0);");
  ASSERT_EQ(f.open(), "");
  ASSERT_EQ(f.sql("PRAGMA journal_mode = 'mvcc'"), "mvcc");
  f.sql("PRAGMA mvcc_checkpoint_threshold = 2000");
  constexpr int kWriters = 4, kCommits = 150;
  std::vector<std::shared_ptr<Connection>> conns;
  for (int i = 0; i < kWriters; ++i) conns.push_back(f.connect());
  std::atomic<int> failures{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < kWriters; ++t) {
    pool.emplace_back([&, t] {
      auto& c = conns[t];
      const std::string update = "UPDATE w SET n = n + 1 WHERE id = " + std::to_string(t + 1);
      for (int done = 0, attempts = 0; done < kCommits;) {
        if (++attempts > 100 * kCommits) {
          failures.fetch_add(1);
          return;
        }
        if (!quarn_test::run(c, "BEGIN CONCURRENT").empty()) continue;
        if (quarn_test::run(c, update).empty() && quarn_test::run(c, "COMMIT").empty()) {
          ++done;
          continue;
        }
        if (!c->auto_commit.load()) (void)quarn_test::run(c, "ROLLBACK");
      }
    });
  }
  for (auto& th : pool) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(f.store()->durable_txid_max.load(), 0u) << "no checkpoint ran";
  EXPECT_EQ(f.sql("SELECT sum(n), count(*) FROM w"), std::to_string(kWriters * kCommits) + "|4");
  EXPECT_EQ(f.sql("PRAGMA integrity_check"), "ok");
  conns.clear();
  ASSERT_EQ(f.reopen(), "");
  EXPECT_EQ(f.sql("SELECT sum(n) FROM w"), std::to_string(kWriters * kCommits));
}

// Beside writers and readers, checkpoints and collection of both kinds
// forget finished transactions whose ids no version they saw names. A
// version that still named a forgotten one would turn invisible (its
// begin) or come back (its end): every snapshot must keep the accounts'
// count and total, through the table and through its index, while
// transfers, short-lived rows and checkpoints run at once.
TEST(MvccCheckpointPublish, SnapshotsStayWholeBesideCollection) {
  MvFile f(accounts(40, 100));
  ASSERT_EQ(f.open_passive_mvcc(), "");
  // Commits start incremental passes as well.
  ASSERT_FALSE(f.sql("PRAGMA mvcc_gc_threshold = 1").starts_with("error"));
  const std::string whole = "40|4000";
  constexpr int kWriters = 2;
  constexpr int kReaders = 2;
  constexpr int kTransfers = 150;
  std::vector<std::shared_ptr<Connection>> writers, readers;
  for (int i = 0; i < kWriters; ++i) writers.push_back(f.connect());
  for (int i = 0; i < kReaders; ++i) readers.push_back(f.connect());
  auto checkpointer = f.connect();
  std::atomic<int> writers_left{kWriters};
  std::atomic<int> commits{0};
  std::mutex seen_mutex;
  std::vector<std::string> wrong;
  auto note = [&](std::string what) {
    std::lock_guard lock(seen_mutex);
    if (wrong.size() < 10) wrong.push_back(std::move(what));
  };
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937 rng(static_cast<unsigned>(w + 1));
      for (int i = 0; i < kTransfers; ++i) {
        const int from = static_cast<int>(rng() % 40) + 1;
        const int to = from % 40 + 1;
        // A transfer, and a row that lives for one transaction of its own
        // (inserted and deleted again: its chain empties and goes).
        const int brief = 1000 + w * 1000 + i;
        const std::string tx = "BEGIN; UPDATE acct SET bal = bal - 1 WHERE id = " + std::to_string(from) +
                               "; UPDATE acct SET bal = bal + 1 WHERE id = " + std::to_string(to) +
                               "; INSERT INTO acct VALUES (" + std::to_string(brief) + ", 0); DELETE FROM acct WHERE id = " +
                               std::to_string(brief) + "; COMMIT";
        for (int attempt = 0;; ++attempt) {
          const std::string r = quarn_test::run(writers[w], tx);
          if (r.empty()) {
            commits.fetch_add(1);
            break;
          }
          (void)quarn_test::run(writers[w], "ROLLBACK");
          if (attempt > 2000) {
            note("writer gave up: " + r);
            break;
          }
          std::this_thread::yield();
        }
      }
      writers_left.fetch_sub(1);
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      const auto& c = readers[r];
      while (writers_left.load() > 0) {
        if (const std::string b = quarn_test::run(c, "BEGIN"); !b.empty()) {
          note("begin: " + b);
          continue;
        }
        const std::string scan = quarn_test::rows_of(c, "SELECT count(*), sum(bal) FROM acct");
        const std::string index =
            quarn_test::rows_of(c, "SELECT count(*), sum(bal) FROM acct INDEXED BY ab WHERE bal > -100000");
        if (scan != whole || index != whole) note("snapshot: " + scan + " / " + index);
        (void)quarn_test::run(c, "COMMIT");
      }
    });
  }
  int checkpoints = 0;
  while (writers_left.load() > 0) {
    const bool passive = checkpoints++ % 2 == 1;
    const std::string out =
        quarn_test::rows_of(checkpointer, passive ? "PRAGMA wal_checkpoint(PASSIVE)" : "PRAGMA wal_checkpoint(TRUNCATE)");
    if (!out.starts_with("0|") && !(!passive && out.starts_with("1|"))) note("checkpoint: " + out);
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, std::vector<std::string>{});
  EXPECT_EQ(commits.load(), kWriters * kTransfers);
  EXPECT_GE(checkpoints, 2);
  EXPECT_EQ(quarn_test::rows_of(checkpointer, "PRAGMA wal_checkpoint(TRUNCATE)").substr(0, 2), "0|");
  EXPECT_EQ(quarn_test::rows_of(checkpointer, "SELECT count(*), sum(bal) FROM acct"), whole);
  EXPECT_EQ(quarn_test::rows_of(checkpointer, "PRAGMA integrity_check"), "ok");
  writers.clear();
  readers.clear();
  checkpointer.reset();
  f.close();
  ASSERT_EQ(f.open(io::OpenFlags::Create(), MvFile::passive_options()), "");
  EXPECT_EQ(f.sql("SELECT count(*), sum(bal) FROM acct"), whole);
  EXPECT_EQ(f.sql("SELECT count(*), sum(bal) FROM acct INDEXED BY ab WHERE bal > -100000"), whole);
  EXPECT_EQ(f.sql("PRAGMA integrity_check"), "ok");
}

}  // namespace
