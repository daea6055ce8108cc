// Two connections on one file: the schema one changes reaches the other's
// next statement, prepared statements prepare again, a transaction keeps
// its catalog, and a catalog that fell behind the file is read again from
// it (also through a back end that leaves every read pending).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "quarn_core/connection.h"
#include "quarn_core/connection_reparse.h"
#include "quarn_core/database.h"
#include "quarn_core/index.h"
#include "quarn_core/io/unix_io.h"
#include "quarn_core/schema.h"
#include "quarn_core/schema_holders.h"
#include "quarn_core/statement/prepare.h"
#include "quarn_core/storage/database_storage.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/storage/wal.h"
#include "quarn_core/type_def.h"
#include "quarn_core/vdbe/program_state.h"
#include "tests/quarn_core/database_test_util.h"
#include "tests/quarn_core/delayed_read_io.h"

namespace {

using namespace quarn_core;
using namespace quarn_core::statement;
using db_test::TempDir;

struct TwoConnections {
  TempDir dir;
  std::string path = dir / "two.db";
  std::shared_ptr<Database> db;
  std::shared_ptr<Connection> a, b;

  explicit TwoConnections(const std::string& setup) {
    db_test::sqlite(path, "PRAGMA journal_mode=WAL;" + setup);
    db = *db_test::open_path(path);
    a = *db->connect();
    b = *db->connect();
  }
  ~TwoConnections() {
    (void)a->close();
    (void)b->close();
  }
};

std::string text(const std::shared_ptr<Connection>& c, std::string_view sql) {
  auto s = prepare(c, sql);
  if (!s) return s.error().to_string();
  auto rows = (*s)->run_collect_rows();
  if (!rows) return rows.error().to_string();
  std::string out;
  for (const auto& r : *rows) {
    for (size_t i = 0; i < r.size(); ++i) out += (i ? "|" : "") + r[i].to_string();
    out += ";";
  }
  return out;
}

std::string run(Statement& s) {
  auto rows = s.run_collect_rows();
  std::string out = rows ? "" : rows.error().to_string();
  if (rows) {
    for (const auto& r : *rows) out += r[0].to_string() + ";";
  }
  (void)s.reset();
  return out;
}

uint32_t version(const std::shared_ptr<Connection>& c) { return c->schema()->schema_version; }

TEST(SchemaChange, DdlOfOneConnectionReachesTheOthersStatements) {
  TwoConnections t("CREATE TABLE t(a INTEGER PRIMARY KEY, b); INSERT INTO t VALUES (1, 'x'), (2, 'y');");
  auto count = *prepare(t.b, "SELECT count(*) FROM t WHERE b = 'y'");
  ASSERT_EQ(run(*count), "1;");
  const uint64_t generation = t.b->catalog_generation();

  struct Step {
    const char* ddl;
    const char* seen_by_b;  // a query of b's next statement
    const char* rows;
  } steps[] = {
      {"CREATE TABLE u(x)", "SELECT count(*) FROM u", "0;"},
      {"CREATE INDEX tb ON t(b)", "SELECT name FROM sqlite_schema WHERE type = 'index'", "tb;"},
      {"DROP TABLE u", "SELECT * FROM u", "Parse error: no such table: u"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.ddl);
    ASSERT_TRUE(execute(t.a, s.ddl));
    // Published before the commit returned.
    EXPECT_EQ(t.db->schema()->schema_version, version(t.a));
    const uint64_t reprepares = count->metrics().reprepares;
    EXPECT_EQ(run(*count), "1;");
    EXPECT_EQ(count->metrics().reprepares, reprepares + 1);  // the kept statement prepared again
    EXPECT_EQ(text(t.b, s.seen_by_b), s.rows);
    EXPECT_EQ(version(t.b), version(t.a));
  }
  EXPECT_GT(t.b->catalog_generation(), generation);
  EXPECT_EQ(text(t.a, "PRAGMA schema_version"), std::to_string(version(t.b)) + ";");
  // The index made by a is used by b's kept statement.
  EXPECT_NE(t.b->schema()->get_index("t", "tb"), nullptr);
}

// A point lookup kept across runs inside one transaction and after it
// reads what the statements between its runs left: a write of the same
// table, a schema change of its own connection and of the other one, and
// a ROLLBACK, with its binding kept or bound again.
TEST(SchemaChange, AKeptLookupSeesWhatHappenedBetweenItsRuns) {
  TwoConnections t("CREATE TABLE t(a INTEGER PRIMARY KEY, b); INSERT INTO t VALUES (1, 'x'), (2, 'y');");
  auto look = *prepare(t.b, "SELECT b FROM t WHERE a = ?1");
  look->bind_at(1, Value::integer(2));
  ASSERT_EQ(run(*look), "y;");
  struct Step {
    const std::shared_ptr<Connection>* by;
    const char* sql;
    int64_t key;  // 0: the binding of the run before; -1: bindings cleared
    const char* rows;
  } steps[] = {
      {&t.b, "BEGIN", 0, "y;"},
      {&t.b, "UPDATE t SET b = 'z' WHERE a = 2", 0, "z;"},
      {&t.b, "INSERT INTO t VALUES (3, 'w')", 3, "w;"},
      {&t.b, "CREATE INDEX tb ON t(b)", 2, "z;"},
      {&t.b, "ROLLBACK", 0, "y;"},
      {&t.b, "SELECT 1", 3, ""},
      {&t.b, "SELECT 2", -1, ""},
      {&t.a, "INSERT INTO t VALUES (3, 'v')", 3, "v;"},
      {&t.a, "ALTER TABLE t ADD COLUMN c", 0, "v;"},
      {&t.b, "BEGIN; DELETE FROM t WHERE a = 3", 0, ""},
      {&t.b, "COMMIT", 2, "y;"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.sql);
    ASSERT_TRUE(execute(*s.by, s.sql));
    if (s.key < 0) look->clear_bindings();
    if (s.key > 0) look->bind_at(1, Value::integer(s.key));
    EXPECT_EQ(run(*look), s.rows);
  }
  EXPECT_EQ(text(t.a, "SELECT a, b FROM t"), "1|x;2|y;");
}

TEST(SchemaChange, ATransactionKeepsItsCatalogUntilItEnds) {
  TwoConnections t("CREATE TABLE t(a); INSERT INTO t VALUES (1);");
  ASSERT_TRUE(execute(t.b, "BEGIN; SELECT * FROM t"));
  const uint32_t before = version(t.b);
  const uint64_t generation = t.b->catalog_generation();
  ASSERT_TRUE(execute(t.a, "CREATE TABLE later(x); INSERT INTO later VALUES (7)"));
  EXPECT_EQ(text(t.b, "SELECT * FROM later"), "Parse error: no such table: later");
  EXPECT_EQ(version(t.b), before);
  EXPECT_EQ(t.b->catalog_generation(), generation);
  ASSERT_TRUE(maybe_reparse_schema(t.b));  // inside a transaction: nothing
  EXPECT_EQ(version(t.b), before);
  ASSERT_TRUE(execute(t.b, "COMMIT"));
  EXPECT_EQ(text(t.b, "SELECT * FROM later"), "7;");
  EXPECT_EQ(version(t.b), version(t.a));
}

// One connection changes the schema on one thread while another prepares
// and runs statements on a second: the reader never adopts an older catalog
// than one it had, and both end at the same version.
TEST(SchemaChange, ConnectionsOnTwoThreads) {
  TwoConnections t("CREATE TABLE t0(a); INSERT INTO t0 VALUES (0);");
  t.b->set_busy_timeout(5, 0);
  t.a->set_busy_timeout(5, 0);
  constexpr int kTables = 25;
  std::atomic<int> created{0};
  std::atomic<bool> failed{false};
  std::thread writer([&] {
    for (int i = 1; i <= kTables; ++i) {
      auto r = execute(t.a, fmt::format("CREATE TABLE t{0}(a); INSERT INTO t{0} VALUES ({0})", i));
      if (!r) {
        ADD_FAILURE() << r.error().to_string();
        failed = true;
        return;
      }
      created.store(i);
    }
  });
  auto kept = *prepare(t.b, "SELECT a FROM t0");
  uint32_t seen = version(t.b);
  while (!failed.load()) {
    const int n = created.load();
    // A table the writer has committed is there for the next statement.
    EXPECT_EQ(text(t.b, fmt::format("SELECT a FROM t{}", n)), fmt::format("{};", n));
    EXPECT_EQ(run(*kept), "0;");
    EXPECT_GE(version(t.b), seen);
    seen = version(t.b);
    if (n == kTables) break;
  }
  writer.join();
  EXPECT_EQ(text(t.b, "SELECT count(*) FROM sqlite_schema"), fmt::format("{};", kTables + 1));
  EXPECT_EQ(version(t.b), version(t.a));
  EXPECT_EQ(t.db->schema()->schema_version, version(t.a));
}

// The published catalog fell behind the file (as it would after a change
// made elsewhere): the next statement finds the cookie moved, the catalog
// is read again from the file and published.
TEST(SchemaChange, CatalogBehindTheFileIsReadAgain) {
  TwoConnections t("CREATE TABLE t(a); INSERT INTO t VALUES (1);");
  auto stale = t.db->schema();
  auto kept = *prepare(t.b, "SELECT a FROM t");
  ASSERT_TRUE(execute(t.a, "CREATE TABLE n(x UNIQUE); INSERT INTO n VALUES ('new'); CREATE VIEW w AS SELECT x FROM n"));
  const uint32_t on_disk = version(t.a);
  t.db->publish_schema(stale);
  t.b->set_schema(stale);

  // Each failure leaves no transaction and no read lock behind.
  t.b->interrupt_requested.store(true);
  auto interrupted = maybe_reparse_schema(t.b);
  t.b->interrupt_requested.store(false);
  ASSERT_FALSE(interrupted);
  EXPECT_EQ(interrupted.error().kind(), TolveError::Kind::Interrupt);
  EXPECT_TRUE(t.b->get_tx_state().is_none());
  EXPECT_FALSE(t.b->pager()->wal()->holds_read_lock());
  EXPECT_FALSE(t.b->catalog().reparse_in_progress().load());
  EXPECT_EQ(t.db->schema(), stale);

  EXPECT_EQ(run(*kept), "1;");
  EXPECT_EQ(kept->metrics().reprepares, 1u);
  EXPECT_EQ(version(t.b), on_disk);
  EXPECT_EQ(t.db->schema()->schema_version, on_disk);
  EXPECT_EQ(t.db->schema(), t.b->schema());
  EXPECT_TRUE(t.b->get_tx_state().is_none());
  EXPECT_EQ(text(t.b, "SELECT x FROM w"), "new;");
  EXPECT_EQ(t.b->schema()->get_indices("n").size(), 1u);
  // Nothing to read when the cookie matches the published version.
  const uint64_t generation = t.b->catalog_generation();
  ASSERT_TRUE(maybe_reparse_schema(t.b));
  EXPECT_EQ(t.b->catalog_generation(), generation);

  // A name the catalog misses is looked for in the file once more.
  ASSERT_TRUE(execute(t.a, "CREATE TABLE m(y); INSERT INTO m VALUES (2)"));
  stale = t.db->schema();
  t.db->publish_schema(t.b->schema());
  EXPECT_EQ(text(t.b, "SELECT y FROM m"), "2;");
}

// The temporary database's catalog before it exists, and the working copy
// of an attached database's catalog that a transaction changed: other
// connections see it once the transaction commits.
TEST(SchemaChange, CatalogsOfTemporaryAndAttachedDatabases) {
  TempDir dir;
  db_test::sqlite(dir / "main.db", "PRAGMA journal_mode=WAL; CREATE TABLE m(x);");
  db_test::sqlite(dir / "other.db", "PRAGMA journal_mode=WAL; CREATE TABLE o1(x);");
  DatabaseOptions opts;
  opts.enable_attach = 1;
  auto db = *db_test::open_path(dir / "main.db", OpenFlags::Create(), opts);
  auto a = *db->connect();
  auto b = *db->connect();

  auto temp = a->cached_non_main_schema(Connection::kTempDb);
  ASSERT_NE(temp, nullptr);
  EXPECT_TRUE(temp->get_btree_table("m") == nullptr);
  EXPECT_FALSE(a->has_temp_database());
  const uint64_t counter = a->schema_change_counter.load();
  a->publish_database_schema(Connection::kTempDb);
  EXPECT_EQ(a->schema_change_counter.load(), counter);
  EXPECT_EQ(a->cached_non_main_schema(7), nullptr);
  EXPECT_EQ(a->clone_shared_schema(Connection::kMainDb), db->schema());
  EXPECT_EQ(a->clone_shared_schema(7), db->schema());  // nothing attached there: main's

  const std::string attach = "ATTACH '" + dir / "other.db" + "' AS o";
  ASSERT_TRUE(execute(a, attach));
  ASSERT_TRUE(execute(b, attach));
  const size_t id = *a->get_database_id_by_name("o");
  auto published = a->clone_shared_schema(id);
  ASSERT_NE(published->get_btree_table("o1"), nullptr);
  EXPECT_EQ(a->cached_non_main_schema(id), published);  // no working copy yet
  a->publish_database_schema(id);
  EXPECT_EQ(a->clone_shared_schema(id), published);

  ASSERT_TRUE(execute(a, "BEGIN; CREATE TABLE o.o2(y)"));
  auto working = a->cached_non_main_schema(id);
  EXPECT_NE(working, published);
  EXPECT_NE(working->get_btree_table("o2"), nullptr);
  EXPECT_EQ(a->clone_shared_schema(id)->get_btree_table("o2"), nullptr);  // not committed
  EXPECT_EQ(text(b, "SELECT * FROM o.o2"), "Parse error: no such table: o2");
  ASSERT_TRUE(execute(a, "COMMIT"));
  EXPECT_NE(a->clone_shared_schema(id)->get_btree_table("o2"), nullptr);
  EXPECT_EQ(text(b, "SELECT count(*) FROM o.o2"), "0;");
  (void)a->close();
  (void)b->close();
}

// ROLLBACK with two attached databases: every database's changes go, the
// change counter moves by exactly one, and what the transaction left behind
// (savepoint frames, change-capture id, deferred foreign-key count, a table
// made in an attached database) goes with them.
TEST(SchemaChange, RollbackAcrossMainAndAttachedDatabases) {
  TempDir dir;
  for (const char* f : {"main.db", "a1.db", "a2.db"}) db_test::sqlite(dir / f, "PRAGMA journal_mode=WAL; CREATE TABLE t(x);");
  DatabaseOptions opts;
  opts.enable_attach = 1;
  auto db = *db_test::open_path(dir / "main.db", OpenFlags::Create(), opts);
  auto c = *db->connect();
  ASSERT_TRUE(execute(c, "ATTACH '" + dir / "a1.db" + "' AS a1; ATTACH '" + dir / "a2.db" + "' AS a2"));
  const char* counts = "SELECT (SELECT count(*) FROM main.t) + (SELECT count(*) FROM a1.t) + "
                       "(SELECT count(*) FROM a2.t)";
  ASSERT_TRUE(execute(c, "BEGIN; INSERT INTO main.t VALUES (1); INSERT INTO a1.t VALUES (2); "
                         "INSERT INTO a2.t VALUES (3); SAVEPOINT s; INSERT INTO main.t VALUES (5)"));
  EXPECT_EQ(text(c, counts), "4;");
  EXPECT_FALSE(c->has_no_open_transaction_state());
  EXPECT_EQ(c->named_savepoints().size(), 1u);
  c->cdc_txn_id.store(17);
  c->deferred_fk_violations.store(2);
  const uint64_t counter = c->schema_change_counter.load();
  ASSERT_TRUE(execute(c, "ROLLBACK"));
  EXPECT_EQ(c->schema_change_counter.load(), counter + 1);
  EXPECT_TRUE(c->has_no_open_transaction_state());
  EXPECT_TRUE(c->auto_commit.load());
  EXPECT_TRUE(c->named_savepoints().empty());
  EXPECT_EQ(c->cdc_txn_id.load(), -1);
  EXPECT_EQ(c->deferred_fk_violations.load(), 0);
  EXPECT_EQ(text(c, counts), "0;");

  // A table made in an attached database inside the transaction goes too.
  ASSERT_TRUE(execute(c, "BEGIN; CREATE TABLE a1.gone(x); INSERT INTO a1.gone VALUES (1)"));
  EXPECT_EQ(text(c, "SELECT count(*) FROM a1.gone"), "1;");
  ASSERT_TRUE(execute(c, "ROLLBACK"));
  EXPECT_EQ(text(c, "SELECT count(*) FROM a1.gone"), "Parse error: no such table: gone");
  EXPECT_EQ(text(c, counts), "0;");
  ASSERT_TRUE(c->close());
}

// After ANALYZE the connection plans with what it measured: its statistics
// are swapped whole, published with the catalog, and a connection that
// adopts the catalog gets them.
TEST(SchemaChange, StatisticsAfterAnalyze) {
  TwoConnections t("CREATE TABLE t(a, b); CREATE INDEX ta ON t(a);"
                   "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 50)"
                   " INSERT INTO t SELECT i % 5, i FROM c;");
  ASSERT_TRUE(execute(t.a, "ANALYZE"));
  ASSERT_NE(t.a->schema()->analyze_stats.table_stats("t"), nullptr);
  EXPECT_EQ(t.a->schema()->analyze_stats.table_stats("t")->index_stats_of("ta")->total_rows, 50u);
  EXPECT_EQ(t.db->schema(), t.a->schema());
  EXPECT_EQ(text(t.b, "SELECT count(*) FROM t"), "50;");
  ASSERT_NE(t.b->schema()->analyze_stats.table_stats("t"), nullptr);

  // Measured again after the rows changed: the new numbers replace the old
  // ones; a transaction's ANALYZE reads them at its end.
  ASSERT_TRUE(execute(t.a, "DELETE FROM t WHERE b > 20; ANALYZE"));
  EXPECT_EQ(t.a->schema()->analyze_stats.table_stats("t")->index_stats_of("ta")->total_rows, 20u);
  ASSERT_TRUE(execute(t.a, "BEGIN; DELETE FROM t WHERE b > 10; ANALYZE"));
  EXPECT_EQ(t.a->schema()->analyze_stats.table_stats("t")->index_stats_of("ta")->total_rows, 20u);
  ASSERT_TRUE(execute(t.a, "COMMIT; ANALYZE"));
  EXPECT_EQ(t.a->schema()->analyze_stats.table_stats("t")->index_stats_of("ta")->total_rows, 10u);
}

// A source that counts what the re-read prepares.
class CountingStatements final : public schema::InternalStatementSource {
 public:
  explicit CountingStatements(std::shared_ptr<Connection> c) : inner_(std::move(c)) {}
  Result<std::unique_ptr<schema::InternalStatement>> prepare_internal(std::string_view sql) override {
    prepared.emplace_back(sql);
    return inner_.prepare_internal(sql);
  }
  std::vector<std::string> prepared;

 private:
  ConnectionStatements inner_;
};

// The re-read over a back end that leaves every read pending: each phase
// waits in the middle of its scan and resumes there; no statement is
// prepared twice.
TEST(SchemaChange, ReReadResumesEveryPhaseWithReadsPending) {
  TempDir dir;
  const std::string path = dir / "pending.db";
  std::string setup =
      "PRAGMA journal_mode=WAL; PRAGMA page_size=512;"
      "CREATE TABLE t(id INTEGER PRIMARY KEY AUTOINCREMENT, a TEXT UNIQUE, b);"
      "CREATE INDEX tb ON t(b);"
      "CREATE TABLE \"__quarn_internal_seq_myseq\"(value INTEGER PRIMARY KEY,is_called INTEGER,start INTEGER,"
      "inc INTEGER,min INTEGER,max INTEGER,cycle INTEGER);"
      "INSERT INTO \"__quarn_internal_seq_myseq\" VALUES(7, 1, 1, 3, 1, 100, 0);"
      "CREATE TABLE __quarn_internal_types(name TEXT PRIMARY KEY, sql TEXT);"
      "INSERT INTO __quarn_internal_types VALUES('posint', 'CREATE DOMAIN posint AS integer NOT NULL CHECK (VALUE > 0)');";
  // Enough rows in every table read that each scan crosses pages.
  for (int i = 0; i < 40; ++i) {
    setup += fmt::format("CREATE TABLE pad{0}(x TEXT DEFAULT '{1}'); CREATE INDEX pad{0}_{1} ON pad{0}(x); INSERT INTO pad{0} DEFAULT VALUES;", i,
                         std::string(60, 'p'));
    setup += fmt::format("INSERT INTO __quarn_internal_types VALUES('dom{0}{1}', 'CREATE DOMAIN dom{0}{1} AS text');", i,
                         std::string(60, 'd'));
    setup += fmt::format("INSERT INTO t(a, b) VALUES ('{}', {});", std::string(50, 'a' + i % 26) + std::to_string(i), i % 7);
  }
  setup += "ANALYZE;";
  db_test::sqlite(path, setup);
  const std::string on_disk = db_test::sqlite(path, "PRAGMA schema_version;");

  auto io = std::make_shared<quarn_test::DelayedReadIO>(io::UnixIO::new_());
  auto file = io->open_file(path, OpenFlags::Create(), true);
  ASSERT_TRUE(file);
  DatabaseOptions opts;
  opts.enable_custom_types = 1;
  auto db = Database::open_with_flags(io, path, storage::DatabaseFile::new_(*file), OpenFlags::Create(), opts,
                                      std::nullopt);
  ASSERT_TRUE(db) << db.error().to_string();
  auto conn = *(*db)->connect();
  auto pager = conn->pager();
  const uint32_t cookie = *read_current_schema_cookie(*conn);
  EXPECT_EQ(std::to_string(cookie), on_disk);
  EXPECT_EQ(text(conn, "SELECT count(*) FROM t"), "40;");  // also makes nested statements available

  ASSERT_TRUE(pager->clear_page_cache(false));
  ASSERT_TRUE(pager->begin_read_tx());
  conn->set_tx_state(TransactionState::read());
  CountingStatements statements(conn);
  auto ctx = reparse_context(*conn, statements);
  auto st = schema::init_reparse_building(ctx, cookie, std::nullopt);
  ASSERT_TRUE(st) << st.error().to_string();
  std::map<schema::ReparseSchemaState::Phase, size_t> waits;
  for (;;) {
    auto r = schema::drive_reparse_building(ctx, **st);
    ASSERT_TRUE(r) << r.error().to_string();
    if (r->is_done()) break;
    ++waits[(*st)->phase];
    ASSERT_TRUE(io->step());
  }
  st->reset();
  conn->set_tx_state(TransactionState::none());
  pager->end_read_tx();

  using Phase = schema::ReparseSchemaState::Phase;
  for (Phase p : {Phase::Building, Phase::LoadingSequences, Phase::LoadingTypes, Phase::LoadingStats}) {
    EXPECT_GE(waits[p], 1u) << static_cast<int>(p);
  }
  // The schema table and the type table span several pages.
  EXPECT_GT(waits[Phase::Building], 3u);
  EXPECT_GT(waits[Phase::LoadingTypes], 1u);
  ASSERT_EQ(statements.prepared.size(), 5u);
  EXPECT_EQ(statements.prepared[0], "SELECT * FROM sqlite_schema");
  EXPECT_EQ(statements.prepared[3], "SELECT name, sql FROM __quarn_internal_types");
  EXPECT_EQ(statements.prepared[4], "SELECT tbl, idx, stat FROM sqlite_stat1");
  const auto catalog = conn->schema();
  EXPECT_EQ(catalog->schema_version, cookie);
  EXPECT_EQ(catalog->get_indices("t").size(), 2u);
  EXPECT_NE(catalog->get_btree_table("pad39"), nullptr);
  ASSERT_NE(catalog->get_sequence("myseq"), nullptr);
  EXPECT_EQ(catalog->get_sequence("myseq")->increment, 3);
  EXPECT_NE(catalog->get_type_def_unchecked("POSINT"), nullptr);
  EXPECT_NE(catalog->get_type_def_unchecked("DOM39" + std::string(60, 'D')), nullptr);
  ASSERT_NE(catalog->analyze_stats.table_stats("t"), nullptr);
  EXPECT_EQ(catalog->analyze_stats.table_stats("t")->row_count, 40u);
  ASSERT_NE(catalog->analyze_stats.table_stats("pad39"), nullptr);
  EXPECT_EQ(catalog->analyze_stats.table_stats("pad39")->row_count, 1u);

  // The connection's own entry point, from the cookie on, resumes the same
  // way.
  ASSERT_TRUE(pager->clear_page_cache(false));
  ASSERT_TRUE(pager->begin_read_tx());
  conn->set_tx_state(TransactionState::read());
  ReparseSchemaSlot slot;
  size_t pending = 0;
  for (;;) {
    auto r = reparse_schema_nonblock(conn, slot);
    ASSERT_TRUE(r) << r.error().to_string();
    if (r->is_done()) break;
    ++pending;
    ASSERT_TRUE(io->step());
  }
  conn->set_tx_state(TransactionState::none());
  pager->end_read_tx();
  EXPECT_GT(pending, 3u);
  EXPECT_EQ(conn->schema()->get_indices("t").size(), 2u);
  EXPECT_EQ(text(conn, "SELECT count(*) FROM t"), "40;");
  ASSERT_TRUE(conn->close());
}

}  // namespace
