// The checkpoint of the version store into the B-trees: which versions it
// selects, what it writes (rows, new B-trees and their real root pages,
// dropped B-trees), its durable order (the files sqlite3 then reads, the
// emptied logs), its failures before and after the pager commit, and the
// automatic checkpoint a growing log starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "quarn_core/immutable_record.h"
#include "quarn_core/mvcc/database/checkpoint_collect.h"
#include "quarn_core/mvcc/database/store.h"
#include "quarn_core/statement/statement.h"
#include "quarn_core/storage/pager.h"
#include "tests/quarn_core/database_test_util.h"
#include "tests/quarn_core/killed_writer.h"
#include "tests/quarn_core/mvcc/mv_file.h"
#include "tests/quarn_core/mvcc/mvcc_test_util.h"
#include "tests/quarn_core/statement/sql_rows.h"

namespace {

using namespace quarn_core;
using namespace quarn_core::mvcc::database;
using mvcc_test::file_size;
using mvcc_test::MvFile;
using mvcc_test::accounts;

const char* const kSetup =
    "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT); CREATE INDEX tb ON t(b);"
    "INSERT INTO t VALUES (1, 'one'), (2, 'two'), (3, 'three');";

// What sqlite3 answers about the closed file of a database in the mode:
// its header says WAL meanwhile and the log is set aside.
std::string sqlite_reads(MvFile& f, const std::string& sql) {
  f.close();
  db_test::patch(f.path, 18, {2, 2});
  const bool has_log = std::filesystem::exists(f.log());
  if (has_log) std::filesystem::rename(f.log(), f.log() + ".aside");
  std::string out = db_test::sqlite(f.path, sql);
  if (has_log) std::filesystem::rename(f.log() + ".aside", f.log());
  db_test::patch(f.path, 18, {255, 255});
  return out;
}

// `changes` made in the multi-version mode on a file just opened, then a
// TRUNCATE checkpoint that must not be busy.
void change_and_checkpoint(MvFile& f, std::span<const char* const> changes) {
  ASSERT_EQ(f.open(), "");
  ASSERT_EQ(f.sql("PRAGMA journal_mode = 'mvcc'"), "mvcc");
  for (const char* q : changes) ASSERT_EQ(f.sql(q), "") << q;
  EXPECT_EQ(f.sql("PRAGMA wal_checkpoint(TRUNCATE)").substr(0, 2), "0|");
}

// What sqlite3 reads with `check` from a file it made of `setup` and the
// same `changes`.
std::string sqlite_writes(const std::string& setup, std::span<const char* const> changes, const std::string& check) {
  MvFile expected(setup);
  std::string all;
  for (const char* q : changes) all += std::string(q) + ";";
  db_test::sqlite(expected.path, all);
  return db_test::sqlite(expected.path, check);
}

PackedTs ts(uint64_t t) { return *PackedTs::pack(TxTimestampOrID::timestamp(t)); }

// A sqlite_schema row describing a table with that root page.
SharedRecord schema_row(int64_t root) {
  const std::vector<Value> v{Value::text("table"), Value::text("x"), Value::text("x"), Value::integer(root),
                             Value::text("CREATE TABLE x(a)")};
  auto bytes = record::serialize(std::span<const Value>(v));
  return *RecordBytes::copy_of(*bytes);
}

struct V {
  uint64_t begin = 0;  // 0: none
  uint64_t end = 0;    // 0: none
  bool resident = false;
  int64_t root = 0;  // sqlite_schema rows only
};

// "b3" for a live version begun at 3, "b3-e7" for a deletion ended at 7,
// with "@root" for sqlite_schema rows.
std::string text_of(MVTableId table, const std::vector<RowVersion>& vs) {
  std::string out;
  for (const auto& v : vs) {
    if (!out.empty()) out += ",";
    const auto b = v.begin.get();
    out += b ? "b" + std::to_string(b->value) : "b-";
    if (const auto e = v.end.get()) out += "-e" + std::to_string(e->value);
    if (const auto id = sqlite_schema_btree_identity(table, v)) out += "@" + std::to_string(id->first);
  }
  return out;
}

TEST(MvccCheckpoint, SelectsTheVersionsTheBTreesLack) {
  mvcc_test::StoreDb db;
  struct Case {
    const char* name;
    int64_t table;
    uint64_t durable;  // D
    std::vector<V> chain;
    const char* want;
    bool underneath = false;  // the chain's note of a B-tree row
  };
  const std::vector<Case> cases = {
      {"inserted and deleted between two checkpoints", -2, 5, {{6, 8}}, ""},
      {"deleted after its version over the B-tree row was collected", -2, 5, {{6, 8}}, "b6-e8", true},
      {"... and written again after a later checkpoint's deletion", -2, 5, {{3, 4}, {6, 0}}, "b6", true},
      {"updated twice: the last version", -2, 5, {{3, 6, true}, {6, 7}, {7, 0}}, "b7"},
      {"unchanged since the last checkpoint", -2, 5, {{3, 0}}, ""},
      {"deleted after the last checkpoint", -2, 5, {{3, 7}}, "b3-e7"},
      {"deletion of a row only the B-tree had", -2, 5, {{0, 7, true}}, "b--e7"},
      {"deleted before the last checkpoint", -2, 5, {{3, 4}}, ""},
      {"committed after the snapshot", -2, 5, {{11, 0}}, ""},
      {"first checkpoint writes every live row", -2, 0, {{3, 0}}, "b3"},
      {"schema row re-created under its rowid with another root", -1, 5, {{3, 7, false, 4}, {7, 0, false, -6}},
       "b3-e7@4,b7@-6"},
      {"schema row made and dropped between checkpoints", -1, 5, {{6, 8, false, -6}}, "b6-e8@-6"},
      {"schema row dropped and made again with the same root", -1, 5, {{3, 7, false, 4}, {7, 0, false, 4}}, "b7@4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<RowVersion> chain;
    uint64_t id = 1;
    for (const V& v : c.chain) {
      RowVersion r;
      r.id = id++;
      r.begin = v.begin ? ts(v.begin) : PackedTs::none();
      r.end = v.end ? ts(v.end) : PackedTs::none();
      r.set_btree_resident(v.resident);
      r.row.set_data(c.table == -1 ? schema_row(v.root) : *RecordBytes::copy_of(std::vector<uint8_t>(2, 1)));
      chain.push_back(std::move(r));
    }
    auto got = maybe_get_checkpointable_versions(*db.store, chain, MVTableId{c.table}, c.durable, 10, c.underneath);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(text_of(MVTableId{c.table}, *got), c.want);
  }
}

// The collection over a store filled through SQL: one line per entry of
// the write set ("S" for sqlite_schema rows, "T" for others; "+" live,
// "-" deleted; the special write), then the root-map operations.
std::string collect(MvFile& f) {
  auto store = f.store();
  CheckpointCollection c(store->durable_txid_max.load(), store->checkpoint_snapshot_ts());
  while (true) {
    auto done = c.collect_table_rows(*store);
    if (!done) return done.error().to_string();
    if (*done) break;
  }
  std::string out;
  for (const auto& e : c.write_set) {
    out += e.id.table_id == kSchemaTableId ? "S" : "T";
    out += e.is_delete ? "-" : "+";
    if (const auto* special = c.special_of(e)) out += special->debug().substr(0, special->debug().find(' '));
    out += " ";
  }
  for (const auto& op : c.rootmap_ops) out += op.kind == RootMapOp::Kind::Remove ? "Remove " : "Op ";
  return out;
}

TEST(MvccCheckpoint, CollectsSchemaChangesBeforeTheirRows) {
  struct Case {
    const char* name;
    std::vector<const char*> sql;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"a table made and dropped in the mode leaves only its id", {"CREATE TABLE g(x)", "INSERT INTO g VALUES (1)", "DROP TABLE g"},
       "Remove "},
      {"a table made in the mode gets its B-tree before its rows",
       {"CREATE TABLE u(k INTEGER PRIMARY KEY)", "INSERT INTO u VALUES (1), (2)"},
       "S+BTreeCreate T+ T+ "},
      {"dropping a checkpointed table destroys its B-tree and skips its rows",
       {"INSERT INTO t VALUES (9, 'nine')", "DROP TABLE t"},
       "S-BTreeDestroy S-BTreeDestroyIndex "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MvFile f(kSetup);
    ASSERT_EQ(f.open(), "");
    ASSERT_EQ(f.sql("PRAGMA journal_mode = 'mvcc'"), "mvcc");
    for (const char* q : c.sql) ASSERT_EQ(f.sql(q), "") << q;
    EXPECT_EQ(collect(f), c.want);
  }
}

// Everything through SQL, then sqlite3 reads the file: rows, indexes, new
// tables with their real root pages, dropped ones gone.
TEST(MvccCheckpoint, WritesTheStoreIntoAFileSqliteReads) {
  MvFile f(kSetup);
  ASSERT_EQ(f.open(), "");
  ASSERT_EQ(f.sql("PRAGMA journal_mode = 'mvcc'"), "mvcc");
  for (const char* q :
       {"INSERT INTO t VALUES (4, 'four')", "UPDATE t SET b = 'uno' WHERE a = 1", "UPDATE t SET b = 'eins' WHERE a = 1",
        "DELETE FROM t WHERE a = 2", "CREATE TABLE u(k INTEGER PRIMARY KEY, v TEXT)", "CREATE INDEX uv ON u(v)",
        "INSERT INTO u VALUES (1, 'a'), (2, 'b'), (3, 'c')", "DELETE FROM u WHERE k = 2", "CREATE TABLE gone(x)",
        "INSERT INTO gone VALUES (1)", "DROP TABLE gone"}) {
    ASSERT_EQ(f.sql(q), "") << q;
  }
  const std::string t_rows = "1|eins\n3|three\n4|four";
  const std::string u_rows = "1|a\n3|c";
  ASSERT_GT(file_size(f.log()), 56u);
  EXPECT_EQ(f.sql("PRAGMA wal_checkpoint(TRUNCATE)").substr(0, 2), "0|");
  EXPECT_EQ(file_size(f.log()), 0u);
  EXPECT_EQ(file_size(f.path + "-wal"), 0u);
  EXPECT_EQ(f.store()->rows.len(), 0u) << "every version is in the B-trees now";
  EXPECT_GT(std::stoll(f.sql("SELECT rootpage FROM sqlite_schema WHERE name = 'u'")), 0);
  EXPECT_EQ(f.sql("SELECT a, b FROM t ORDER BY a"), t_rows);
  EXPECT_EQ(f.sql("SELECT k, v FROM u ORDER BY k"), u_rows);
  EXPECT_EQ(f.sql("SELECT v FROM u INDEXED BY uv WHERE v > 'a'"), "c");
  EXPECT_GT(std::stoll(f.sql("SELECT v FROM __quarn_internal_mvcc_meta WHERE k = 'persistent_tx_ts_max'")), 0);
  EXPECT_EQ(f.sql("PRAGMA integrity_check"), "ok");

  // Writes after the checkpoint land in the store again, over the new trees.
  ASSERT_EQ(f.sql("INSERT INTO u VALUES (5, 'e')"), "");
  ASSERT_EQ(f.sql("UPDATE t SET b = 'drei' WHERE a = 3"), "");
  EXPECT_EQ(sqlite_reads(f, "PRAGMA integrity_check; SELECT a, b FROM t ORDER BY a; SELECT k, v FROM u ORDER BY k;"
                            "SELECT name FROM sqlite_schema WHERE name = 'gone';"),
            "ok\n" + t_rows + "\n" + u_rows);
  ASSERT_EQ(f.open(), "");
  EXPECT_EQ(f.sql("SELECT a, b FROM t ORDER BY a"), "1|eins\n3|drei\n4|four");
  EXPECT_EQ(f.sql("SELECT k, v FROM u ORDER BY k"), "1|a\n3|c\n5|e");

  // A second checkpoint: rows of a B-tree made by the first, and the drop of
  // a checkpointed table with its index.
  ASSERT_EQ(f.sql("DROP TABLE t"), "");
  EXPECT_EQ(f.sql("PRAGMA wal_checkpoint(FULL)").substr(0, 2), "0|");
  EXPECT_EQ(f.sql("SELECT k, v FROM u ORDER BY k"), "1|a\n3|c\n5|e");
  EXPECT_EQ(sqlite_reads(f, "PRAGMA integrity_check; SELECT k, v FROM u ORDER BY k; SELECT count(*) FROM sqlite_schema "
                            "WHERE name IN ('t', 'tb');"),
            "ok\n1|a\n3|c\n5|e\n0");
  ASSERT_EQ(f.open(), "");
  EXPECT_EQ(f.sql("SELECT k, v FROM u ORDER BY k"), "1|a\n3|c\n5|e");
  EXPECT_EQ(f.sql("SELECT v FROM u WHERE v >= 'c' ORDER BY v"), "c\ne");
}

// Index keys equal under the index's collation share one version chain;
// each version keeps the bytes its statement wrote, which the index reads
// and the checkpoint writes.
TEST(MvccCheckpoint, KeysEqualUnderACollationKeepTheirOwnBytes) {
  MvFile f("CREATE TABLE c(a INTEGER PRIMARY KEY, b TEXT); CREATE INDEX cb ON c(b COLLATE NOCASE);"
           "INSERT INTO c VALUES (1, 'abc');");
  ASSERT_EQ(f.open(), "");
  ASSERT_EQ(f.sql("PRAGMA journal_mode = 'mvcc'"), "mvcc");
  for (const char* q : {"UPDATE c SET b = 'ABC' WHERE a = 1", "INSERT INTO c VALUES (2, 'xyz')",
                        "UPDATE c SET b = 'XyZ' WHERE a = 2"}) {
    ASSERT_EQ(f.sql(q), "") << q;
  }
  EXPECT_EQ(f.sql("SELECT b FROM c INDEXED BY cb ORDER BY b"), "ABC\nXyZ");
  EXPECT_EQ(f.sql("PRAGMA wal_checkpoint(TRUNCATE)").substr(0, 2), "0|");
  EXPECT_EQ(f.sql("SELECT b FROM c INDEXED BY cb ORDER BY b"), "ABC\nXyZ");
  EXPECT_EQ(sqlite_reads(f, "PRAGMA integrity_check; SELECT b FROM c INDEXED BY cb ORDER BY b"), "ok\nABC\nXyZ");
}

// Rows changed twice and then deleted, one before a reader began (its
// version over the B-tree row is collected at once) and one under the
// reader's old snapshot: the reader's answer holds across a checkpoint, and
// every deletion reaches the B-tree once the reader is gone.
TEST(MvccCheckpoint, DeletionsReachTheBTreeAfterTheirVersionsWereCollected) {
  MvFile f(kSetup);
  ASSERT_EQ(f.open(), "");
  ASSERT_EQ(f.sql("PRAGMA journal_mode = 'mvcc'"), "mvcc");
  f.connect();
  ASSERT_EQ(f.sql("UPDATE t SET b = 'uno' WHERE a = 1"), "");
  ASSERT_EQ(f.sql("UPDATE t SET b = 'eins' WHERE a = 1"), "");
  ASSERT_EQ(f.sql("BEGIN", 1), "");
  const std::string seen = "1|eins\n2|two\n3|three";
  EXPECT_EQ(f.sql("SELECT a, b FROM t ORDER BY a", 1), seen);
  for (const char* q : {"DELETE FROM t WHERE a = 1", "UPDATE t SET b = 'zwei' WHERE a = 2",
                        "UPDATE t SET b = 'deux' WHERE a = 2", "DELETE FROM t WHERE a = 2"})
    ASSERT_EQ(f.sql(q), "") << q;
  EXPECT_EQ(f.sql("SELECT a, b FROM t ORDER BY a", 1), seen);
  (void)f.sql("PRAGMA wal_checkpoint(PASSIVE)");
  EXPECT_EQ(f.sql("SELECT a, b FROM t ORDER BY a", 1), seen);
  EXPECT_EQ(f.sql("SELECT b FROM t INDEXED BY tb ORDER BY b", 1), "eins\nthree\ntwo");
  ASSERT_EQ(f.sql("COMMIT", 1), "");
  ASSERT_EQ(f.sql("UPDATE t SET b = 'drei' WHERE a = 3"), "");
  EXPECT_EQ(f.sql("PRAGMA wal_checkpoint(TRUNCATE)").substr(0, 2), "0|");
  EXPECT_EQ(f.sql("SELECT a, b FROM t ORDER BY a"), "3|drei");
  EXPECT_EQ(sqlite_reads(f, "PRAGMA integrity_check; SELECT a, b FROM t ORDER BY a; SELECT b FROM t INDEXED BY tb;"),
            "ok\n3|drei\ndrei");
}

// Inserted rows in ascending order after the first need no seek: they
// land right after the row written before.
TEST(MvccCheckpoint, ConsecutiveRowsAreWrittenWithOneSeek) {
  MvFile f("CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT);"
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
           "INSERT INTO t SELECT i * 2, 'old' FROM n;");
  ASSERT_EQ(f.open(), "");
  ASSERT_EQ(f.sql("PRAGMA journal_mode = 'mvcc'"), "mvcc");
  // Every other row replaced, every new odd rowid in between added.
  ASSERT_EQ(f.sql("UPDATE t SET b = 'new' WHERE a BETWEEN 1000 AND 1400"), "");
  ASSERT_EQ(f.sql("INSERT INTO t SELECT a + 1, 'odd' FROM t WHERE a BETWEEN 1000 AND 1400"), "");
  EXPECT_EQ(f.sql("PRAGMA wal_checkpoint(TRUNCATE)").substr(0, 2), "0|");
  EXPECT_EQ(sqlite_reads(f, "PRAGMA integrity_check; SELECT count(*), sum(b = 'new'), sum(b = 'odd') FROM t;"),
            "ok\n2201|201|201");
}

// A sweep that finds most rows from the last one's place in its leaf:
// sparse rows that grow (and so split and refill leaves under the cursor),
// new rowids between old ones, deletions, a row past the table's end. The
// file must hold what sqlite3 makes of the same statements.
TEST(MvccCheckpoint, SparseSweepEndsAsSqliteWritesIt) {
  const std::string setup =
      "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 6000) "
      "INSERT INTO t SELECT i * 3, 'a remembered fact ' || i FROM n;";
  const char* const changes[] = {
      "UPDATE t SET b = b || ' changed ' || a WHERE a % 7 = 0",
      "UPDATE t SET b = b || printf('%.*c', a % 300, 'x') WHERE a % 97 = 0",
      "INSERT INTO t SELECT a + 1, 'between ' || a FROM t WHERE a % 11 = 0",
      "DELETE FROM t WHERE a % 13 = 0",
      "INSERT INTO t VALUES (100000, 'last')",
  };
  const std::string check =
      "PRAGMA integrity_check; SELECT count(*), total(length(b)), total(a * length(b)), min(a), max(a) FROM t;";
  MvFile f(setup);
  ASSERT_NO_FATAL_FAILURE(change_and_checkpoint(f, changes));
  EXPECT_EQ(sqlite_reads(f, check), sqlite_writes(setup, changes, check));
}

// A change of many more rows than one batch of the collection, over two
// tables with indexes, a table made in the mode with a unique index, and
// deletions of whole ranges: written batch by batch, the file must hold
// what sqlite3 makes of the same statements, and the store keeps nothing.
TEST(MvccCheckpoint, ChangesOfManyBatchesEndAsSqliteWritesThem) {
  const std::string setup =
      "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT); CREATE INDEX tb ON t(b);"
      "CREATE TABLE w(k INTEGER PRIMARY KEY, v); CREATE INDEX wv ON w(v);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
      "INSERT INTO t SELECT i, 'row ' || i FROM n;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2500) "
      "INSERT INTO w SELECT i, i % 17 FROM n;";
  const char* const changes[] = {
      "UPDATE t SET b = b || ' again' WHERE a % 2 = 0",
      "DELETE FROM w WHERE k BETWEEN 500 AND 1800",
      "INSERT INTO w SELECT k + 10000, v + 0.5 FROM w WHERE k < 400",
      "CREATE TABLE u(x INTEGER PRIMARY KEY, y TEXT UNIQUE)",
      "INSERT INTO u SELECT a, b FROM t WHERE a <= 1500",
      "DELETE FROM t WHERE a BETWEEN 1200 AND 2300",
  };
  const std::string check =
      "PRAGMA integrity_check; SELECT count(*), total(length(b)), total(a * length(b)) FROM t;"
      "SELECT count(*), total(k), total(v) FROM w; SELECT count(*), total(x), max(y) FROM u;"
      "SELECT group_concat(a) FROM (SELECT a FROM t INDEXED BY tb WHERE b > 'row 2998' ORDER BY b);"
      "SELECT count(*) FROM w INDEXED BY wv WHERE v = 3.5;"
      "SELECT group_concat(x) FROM (SELECT x FROM u WHERE y BETWEEN 'row 1498' AND 'row 15' ORDER BY y);";
  MvFile f(setup);
  ASSERT_NO_FATAL_FAILURE(change_and_checkpoint(f, changes));
  auto store = f.store();
  EXPECT_EQ(store->rows.len(), 0u);
  size_t keys = 0;
  auto indexes = store->index_rows.iter();
  while (auto index = indexes.next()) keys += index->value().len();
  EXPECT_EQ(keys, 0u);
  EXPECT_EQ(sqlite_reads(f, check), sqlite_writes(setup, changes, check));
}

TEST(MvccCheckpoint, ModesLocksAndEmptyStores) {
  MvFile f(kSetup);
  ASSERT_EQ(f.open(), "");
  ASSERT_EQ(f.sql("PRAGMA journal_mode = 'mvcc'"), "mvcc");
  // Nothing committed: both logs are still emptied.
  EXPECT_EQ(f.sql("PRAGMA wal_checkpoint(TRUNCATE)"), "0|0|0");
  EXPECT_EQ(file_size(f.log()), 0u);
  {
    auto conn = f.conns[0];
    auto machine = f.db->mv_store()->new_checkpoint(conn->pager(), conn, true, storage::SyncMode::Full,
                                                    Connection::kMainDb, storage::CheckpointMode::passive());
    ASSERT_FALSE(machine);
    EXPECT_EQ(machine.error().to_string(),
              "Internal error: passive checkpoint mode requires experimental_mvcc_passive_checkpoint");
  }

  // Another transaction holds the store: busy, and nothing to undo.
  ASSERT_EQ(f.sql("BEGIN", 1), "");
  ASSERT_EQ(f.sql("INSERT INTO t VALUES (7, 'seven')", 1), "");
  EXPECT_EQ(f.sql("PRAGMA wal_checkpoint(RESTART)"), "error: Database is busy");
  ASSERT_EQ(f.sql("COMMIT", 1), "");
  ASSERT_EQ(f.sql("PRAGMA synchronous = OFF"), "");
  EXPECT_EQ(f.sql("PRAGMA wal_checkpoint(RESTART)").substr(0, 2), "0|");
  EXPECT_EQ(file_size(f.log()), 0u);
  EXPECT_EQ(file_size(f.path + "-wal"), 0u);
  EXPECT_EQ(sqlite_reads(f, "SELECT a FROM t WHERE b = 'seven'"), "7");
}

// A failure while rows are written takes the pager transaction back and
// leaves the store as it was, whether it comes in the first batch or after
// batches already written into that transaction; the checkpoint then
// succeeds once the cause is gone.
TEST(MvccCheckpoint, FailureBeforeTheCommitChangesNothing) {
  for (const int more : {0, 3000}) {
    SCOPED_TRACE(more);
    MvFile f(std::string(kSetup) + "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
             std::to_string(more) + ") INSERT INTO t SELECT 10 + i, 'r' || i FROM n WHERE " + std::to_string(more) +
             " > 0;");
    ASSERT_EQ(f.open(), "");
    ASSERT_EQ(f.sql("PRAGMA journal_mode = 'mvcc'"), "mvcc");
    // The update's versions stay in the store for the checkpoint below,
    // past the budget that would have its commit checkpoint them.
    f.store()->checkpoint_version_budget.store(SIZE_MAX);
    ASSERT_EQ(f.sql("INSERT INTO t VALUES (4, 'four')"), "");
    ASSERT_EQ(f.sql("UPDATE t SET b = b || '!' WHERE a >= 10"), "");
    auto store = f.store();
    const int64_t t_id = -std::stoll(f.sql("SELECT rootpage FROM sqlite_schema WHERE name = 't'"));
    // The store believes the B-tree holds row 5000, deleted since: the last
    // row of the sweep.
    RowVersion ghost;
    ghost.id = store->version_id_counter.fetch_add(1);
    ghost.end = ts(1);
    ghost.set_btree_resident(true);
    const RowID ghost_id{MVTableId{t_id}, int64_t{5000}};
    ASSERT_TRUE(store->insert_version(ghost_id, ghost));
    const size_t chains = store->rows.len();
    const uint64_t log = file_size(f.log());
    const std::string rows = f.sql("SELECT count(*), total(a), total(length(b)) FROM t");

    EXPECT_EQ(f.sql("PRAGMA wal_checkpoint(TRUNCATE)"), "error: Corrupt database: MVCC delete: rowid 5000 not found");
    EXPECT_EQ(store->rows.len(), chains);
    EXPECT_EQ(file_size(f.log()), log);
    EXPECT_EQ(file_size(f.path + "-wal"), 0u);
    EXPECT_EQ(store->durable_txid_max.load(), 0u);
    EXPECT_EQ(f.sql("SELECT count(*), total(a), total(length(b)) FROM t"), rows);
    EXPECT_EQ(f.sql("SELECT a, b FROM t WHERE a <= 4 ORDER BY a"), "1|one\n2|two\n3|three\n4|four");
    // The lock went with the failure: transactions begin again.
    ASSERT_EQ(f.sql("INSERT INTO t VALUES (5, 'five')"), "");

    ASSERT_TRUE(store->rows.remove(ghost_id));
    EXPECT_EQ(f.sql("PRAGMA wal_checkpoint(TRUNCATE)").substr(0, 2), "0|");
    EXPECT_EQ(sqlite_reads(f, "PRAGMA integrity_check; SELECT count(*), max(a) FROM t WHERE a <= 5; SELECT count(*) "
                              "FROM t"),
              "ok\n5|5\n" + std::to_string(5 + more));
  }
}

TEST(MvccCheckpoint, MissingMetadataTableIsCorruption) {
  MvFile f(kSetup);
  ASSERT_EQ(f.open(), "");
  ASSERT_EQ(f.sql("PRAGMA journal_mode = 'mvcc'"), "mvcc");
  ASSERT_EQ(f.sql("INSERT INTO t VALUES (4, 'four')"), "");
  const int64_t root = std::stoll(f.sql("SELECT rootpage FROM sqlite_schema WHERE name = '__quarn_internal_mvcc_meta'"));
  ASSERT_TRUE(f.store()->table_id_to_rootpage.remove(MVTableId{-root}));
  EXPECT_EQ(f.sql("PRAGMA wal_checkpoint(TRUNCATE)"),
            "error: Corrupt database: Missing required internal metadata table __quarn_internal_mvcc_meta");
  EXPECT_EQ(f.sql("SELECT a FROM t WHERE a = 4"), "4");
}

TEST(MvccCheckpoint, ThresholdStartsAutomaticCheckpoints) {
  MvFile f(kSetup);
  ASSERT_EQ(f.open(), "");
  EXPECT_EQ(f.sql("PRAGMA mvcc_checkpoint_threshold"), "error: Internal error: MVCC not enabled");
  ASSERT_EQ(f.sql("PRAGMA journal_mode = 'mvcc'"), "mvcc");
  for (const auto& [set, answer] : std::vector<std::pair<const char*, const char*>>{
           {"-1", "-1"}, {"0", "0"}, {"4096", "4096"}, {"-2", nullptr}, {"1.5", nullptr}, {"'x'", nullptr}}) {
    const std::string r = f.sql(std::string("PRAGMA mvcc_checkpoint_threshold = ") + set);
    if (!answer) {
      EXPECT_EQ(r, "error: Parse error: mvcc_checkpoint_threshold must be -1, 0, or a positive integer") << set;
      continue;
    }
    EXPECT_EQ(r, "") << set;
    EXPECT_EQ(f.sql("PRAGMA mvcc_checkpoint_threshold"), answer);
  }
  // 4096 bytes of log at most before a commit checkpoints it.
  uint64_t largest_log = 0;
  uint64_t largest_wal = 0;
  for (int i = 0; i < 400; ++i) {
    ASSERT_EQ(f.sql("INSERT INTO t VALUES (" + std::to_string(100 + i) + ", 'row " + std::to_string(i) + "')"), "");
    largest_log = std::max(largest_log, file_size(f.log()));
    largest_wal = std::max(largest_wal, file_size(f.path + "-wal"));
  }
  EXPECT_LT(largest_log, 4096u + 1024u);
  EXPECT_LT(largest_wal, 64u * 1024u);
  EXPECT_GT(std::stoll(f.sql("SELECT v FROM __quarn_internal_mvcc_meta")), 0);
  EXPECT_EQ(f.sql("SELECT count(*) FROM t"), "403");
  EXPECT_EQ(sqlite_reads(f, "PRAGMA integrity_check; SELECT count(*) >= 3 FROM t"), "ok\n1");
  ASSERT_EQ(f.open(), "");
  EXPECT_EQ(f.sql("SELECT count(*), max(a) FROM t"), "403|499");
}

// A process killed anywhere while it commits and checkpoints: the next open
// has every commit that returned (perhaps the one the kill cut), whole, and
// a file that checks clean.
TEST(MvccCheckpoint, KilledCheckpointsLeaveAConsistentFile) {
  constexpr int64_t kTxs = 40;
  std::mt19937_64 pick(20261219);
  mvcc_test::Opener opener;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    db_test::TempDir dir;
    const std::string path = dir / "k.db";
    {
      auto db = db_test::open_path(path);
      ASSERT_TRUE(db) << db.error().to_string();
      auto c = (*db)->connect();
      ASSERT_TRUE(c);
      ASSERT_EQ(quarn_test::run(*c, "PRAGMA journal_mode = 'mvcc'; CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT)"), "");
      (void)(*c)->close();
    }
    const size_t commits = killed_writer::run(pick, round % 2 == 0, kTxs, [&](const killed_writer::Child& child) {
      auto db = db_test::open_path(path);
      if (!db) ::_exit(3);
      auto c = (*db)->connect();
      if (!c || !quarn_test::run(*c, "PRAGMA synchronous = FULL; PRAGMA mvcc_checkpoint_threshold = 2048").empty())
        ::_exit(3);
      for (int64_t t = 0; t < kTxs; ++t) {
        child.before(static_cast<size_t>(t));
        const std::string sql = "BEGIN; INSERT INTO t VALUES (" + std::to_string(t) + ", 'a'); INSERT INTO t VALUES (" +
                                std::to_string(-t - 1) + ", 'b'); COMMIT";
        if (!quarn_test::run(*c, sql).empty()) ::_exit(4);
        child.committed();
        if (t % 7 == 3 && !quarn_test::rows_of(*c, "PRAGMA wal_checkpoint(TRUNCATE)").starts_with("0|")) ::_exit(6);
      }
      ::_exit(0);
    });
    auto db = db_test::open_path(path);
    ASSERT_TRUE(db) << db.error().to_string();
    auto c = (*db)->connect();
    ASSERT_TRUE(c);
    const std::string rows = quarn_test::rows_of(
        *c, "SELECT count(*), sum(a >= 0), coalesce(max(a) + 1, 0), sum(a < 0 AND -a - 1 IN (SELECT a FROM t)) FROM t");
    const auto n = static_cast<int64_t>(commits);
    auto want = [](int64_t m) {
      return std::to_string(2 * m) + "|" + std::to_string(m) + "|" + std::to_string(m) + "|" + std::to_string(m);
    };
    EXPECT_TRUE(rows == want(n) || (n < kTxs && rows == want(n + 1))) << rows << " after " << commits << " commits";
    EXPECT_EQ(quarn_test::rows_of(*c, "PRAGMA integrity_check"), "ok");
    (void)(*c)->close();
  }
}

}  // namespace

namespace {

// With passive checkpoints allowed, one checkpoint runs at a time: a second
// one returns at once and empty.
TEST(MvccCheckpoint, PassiveConfigurationRunsOneAtATime) {
  MvFile f(kSetup);
  ASSERT_EQ(f.open_passive_mvcc(), "");
  ASSERT_EQ(f.sql("INSERT INTO t VALUES (4, 'four')"), "");
  const uint64_t log = file_size(f.log());
  f.store()->checkpoint_in_progress.store(true);
  EXPECT_EQ(f.sql("PRAGMA wal_checkpoint(TRUNCATE)"), "0|0|0");
  EXPECT_EQ(file_size(f.log()), log);
  f.store()->checkpoint_in_progress.store(false);
  EXPECT_EQ(f.sql("PRAGMA wal_checkpoint(PASSIVE)").substr(0, 2), "0|");
  EXPECT_EQ(file_size(f.log()), 0u);
  EXPECT_FALSE(f.store()->checkpoint_in_progress.load());
  EXPECT_EQ(sqlite_reads(f, "SELECT count(*) FROM t"), "4");
}

size_t versions_held(const MvStore& s) {
  size_t n = 0;
  auto rows = s.rows.iter();
  while (auto e = rows.next()) {
    std::shared_lock lock(e->value()->lock);
    n += e->value()->versions.size();
  }
  auto indexes = s.index_rows.iter();
  while (auto index = indexes.next()) {
    auto keys = index->value().iter();
    while (auto e = keys.next()) {
      std::shared_lock lock(e->value()->lock);
      n += e->value()->versions.size();
    }
  }
  return n;
}

// Beside transactions a version leaves the store once every reader finds
// its row in the B-trees: a reader that began before the checkpoint keeps
// its snapshot (whose pages predate the copy), and once it is gone,
// collection frees every checkpointed version, rows born and deleted
// between two checkpoints included.
TEST(MvccCheckpoint, PassiveCheckpointFreesWhatTheBTreesHold) {
  MvFile f(std::string(kSetup) +
           "WITH RECURSIVE n(i) AS (SELECT 10 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
           "INSERT INTO t SELECT i, 'n' || i FROM n;");
  ASSERT_EQ(f.open_passive_mvcc(), "");
  const char* const rows = "SELECT a, b FROM t ORDER BY a";
  const char* const by_index = "SELECT b, a FROM t INDEXED BY tb WHERE b > '' ORDER BY b, a";
  for (const char* q : {"INSERT INTO t SELECT a + 500, 'm' || a FROM t WHERE a < 200",
                        "UPDATE t SET b = 'u' || a WHERE a % 3 = 0", "DELETE FROM t WHERE a % 7 = 0",
                        "INSERT INTO t VALUES (1000, 'brief')", "DELETE FROM t WHERE a = 1000"}) {
    ASSERT_EQ(f.sql(q), "") << q;
  }
  ASSERT_EQ(f.sql("BEGIN", 1), "");
  const std::string seen = f.sql(rows, 1);
  const std::string seen_by_index = f.sql(by_index, 1);
  for (const char* q : {"UPDATE t SET b = 'later' || a WHERE a % 5 = 0", "DELETE FROM t WHERE a BETWEEN 100 AND 120",
                        "INSERT INTO t VALUES (2000, 'new')", "INSERT INTO t VALUES (2001, 'brief')",
                        "DELETE FROM t WHERE a = 2001"}) {
    ASSERT_EQ(f.sql(q), "") << q;
  }
  const std::string now = f.sql(rows);
  const std::string now_by_index = f.sql(by_index);
  auto store = f.store();

  EXPECT_EQ(f.sql("PRAGMA wal_checkpoint(PASSIVE)", 2).substr(0, 2), "0|");
  EXPECT_EQ(f.sql(rows, 1), seen);
  EXPECT_EQ(f.sql(by_index, 1), seen_by_index);
  EXPECT_GT(versions_held(*store), 0u) << "the reader's snapshot needs them";
  ASSERT_EQ(f.sql("COMMIT", 1), "");
  EXPECT_EQ(f.sql(rows, 1), now);

  // The next run has nothing to copy; its collection frees what the first
  // one copied, now that no reader's pages predate it.
  EXPECT_EQ(f.sql("PRAGMA wal_checkpoint(PASSIVE)", 2).substr(0, 2), "0|");
  EXPECT_EQ(versions_held(*store), 0u);
  EXPECT_EQ(store->live_version_count_approx.load(), 0u);
  for (size_t conn : {0, 1}) {
    EXPECT_EQ(f.sql(rows, conn), now);
    EXPECT_EQ(f.sql(by_index, conn), now_by_index);
  }
  EXPECT_EQ(f.sql("PRAGMA integrity_check"), "ok");
  store.reset();
  EXPECT_EQ(sqlite_reads(f, std::string("PRAGMA integrity_check;") + rows + ";"), "ok\n" + now);
  ASSERT_EQ(f.open(io::OpenFlags::Create(), MvFile::passive_options()), "");
  EXPECT_EQ(f.sql(rows), now);
}

// A long run of updates with a passive checkpoint after each, and always a
// reader open across two of them: the store holds only the versions the
// oldest reader may still need, however many rounds run (without their
// materialized positions it kept every round's), and each reader's
// snapshot stays whole beside the collection.
TEST(MvccCheckpoint, PassiveCheckpointsKeepTheStoreBounded) {
  constexpr int kRows = 100;
  MvFile f(accounts(100, 0));
  ASSERT_EQ(f.open_passive_mvcc(), "");
  auto store = f.store();
  const char* const whole = "SELECT count(*), sum(bal) FROM acct NOT INDEXED";
  const char* const by_index = "SELECT count(*), sum(bal) FROM acct INDEXED BY ab WHERE bal >= 0";
  size_t most = 0;
  std::string seen;
  for (int round = 0; round < 40; ++round) {
    if (round % 2 == 0) {
      if (round > 0) {
        EXPECT_EQ(f.sql(whole, 1), seen) << round;
        EXPECT_EQ(f.sql(by_index, 1), seen) << round;
        ASSERT_EQ(f.sql("COMMIT", 1), "");
      }
      ASSERT_EQ(f.sql("BEGIN", 1), "");
      seen = f.sql(whole, 1);
      ASSERT_EQ(seen, std::to_string(kRows) + "|" + std::to_string(kRows * round));
    }
    ASSERT_EQ(f.sql("UPDATE acct SET bal = bal + 1"), "");
    ASSERT_EQ(f.sql("PRAGMA wal_checkpoint(PASSIVE)", 2).substr(0, 2), "0|") << round;
    most = std::max(most, versions_held(*store));
  }
  // A round adds two versions a row (the table's and the index's new key);
  // the reader needs at most the three rounds since it began.
  EXPECT_LE(most, size_t{4} * 2 * kRows);
  ASSERT_EQ(f.sql("COMMIT", 1), "");
  EXPECT_EQ(f.sql("PRAGMA wal_checkpoint(PASSIVE)", 2).substr(0, 2), "0|");
  EXPECT_EQ(versions_held(*store), 0u);
  const std::string last = std::to_string(kRows) + "|" + std::to_string(kRows * 40);
  EXPECT_EQ(f.sql(whole), last);
  EXPECT_EQ(f.sql(by_index), last);
  EXPECT_EQ(f.sql("PRAGMA integrity_check"), "ok");
}

}  // namespace

namespace {

// The next row of a statement stepped by hand, "done" at its end.
std::string next_row(quarn_core::statement::Statement& s) {
  for (int n = 0; n < 1000; ++n) {
    auto r = s.step();
    if (!r) return "error: " + r.error().to_string();
    if (*r == quarn_core::vdbe::StepResult::Done) return "done";
    if (*r != quarn_core::vdbe::StepResult::Row) continue;
    std::string out;
    for (const Value& v : s.row()) out += (out.empty() ? "" : "|") + (v.is_null() ? std::string("NULL") : v.to_string());
    return out;
  }
  return "stuck";
}

// A scan that stands on a row whose versions the store holds, while
// collection beside it frees them (the B-trees hold the same rows as of
// the scan's snapshot, so the rule allows it). The scan must go on with
// the same rows: the row it stands on keeps its columns and no later row
// goes missing, whether the cursor read it from the store or decided
// against the B-tree's copy before the versions left.
TEST(MvccCheckpoint, ScanKeepsItsRowsWhileCollectionFreesThem) {
  MvFile f(accounts(6, 100));
  ASSERT_EQ(f.open_passive_mvcc(), "");
  ASSERT_EQ(f.sql("UPDATE acct SET bal = bal + id"), "");
  const std::string want = "1|101\n2|102\n3|103\n4|104\n5|105\n6|106";
  // A reader from before the checkpoint holds the floor below its write:
  // the versions it copied stay for now.
  ASSERT_EQ(f.sql("BEGIN", 1), "");
  ASSERT_EQ(f.sql("SELECT count(*) FROM acct", 1), "6");
  EXPECT_EQ(f.sql("PRAGMA wal_checkpoint(PASSIVE)", 2).substr(0, 2), "0|");
  auto store = f.store();
  ASSERT_GT(store->live_version_count_approx.load(), 0u);
  for (const char* q : {"SELECT id, bal FROM acct NOT INDEXED", "SELECT id, bal FROM acct INDEXED BY ab WHERE bal > 0"}) {
    SCOPED_TRACE(q);
    // A scan that begins after the copy: its pages hold every copied row.
    ASSERT_EQ(f.sql("BEGIN", 3), "");
    auto s = quarn_core::statement::prepare(f.conns[3], q);
    ASSERT_TRUE(s) << s.error().to_string();
    std::string seen = next_row(**s);
    ASSERT_EQ(f.sql("COMMIT", 1), "");
    // Nothing left to copy; collection now frees what the first run copied.
    EXPECT_EQ(f.sql("PRAGMA wal_checkpoint(PASSIVE)", 2).substr(0, 2), "0|");
    for (std::string row; (row = next_row(**s)) != "done";) {
      ASSERT_FALSE(row.starts_with("error") || row == "stuck") << row;
      seen += "\n" + row;
    }
    EXPECT_EQ(seen, want);
    s->reset();
    ASSERT_EQ(f.sql("COMMIT", 3), "");
    ASSERT_EQ(f.sql("BEGIN", 1), "");
    ASSERT_EQ(f.sql("UPDATE acct SET bal = bal", 0), "");
    EXPECT_EQ(f.sql("PRAGMA wal_checkpoint(PASSIVE)", 2).substr(0, 2), "0|");
  }
  ASSERT_EQ(f.sql("COMMIT", 1), "");
}

}  // namespace
