#include "quarn_core/schema_holders.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "quarn_core/btree_table.h"
#include "schema_file_harness.h"

namespace {

using namespace quarn_core::schema;

std::shared_ptr<Schema> catalog(uint32_t version) {
  auto s = std::make_shared<Schema>(*Schema::with_options(false));
  s->schema_version = version;
  return s;
}

TEST(SchemaHolders, PublishOnlyNewer) {
  PublishedSchema db(catalog(5));
  auto first = db.clone_schema();
  db.update_schema_if_newer(catalog(5));
  EXPECT_EQ(db.clone_schema(), first);
  db.update_schema_if_newer(catalog(4));
  EXPECT_EQ(db.clone_schema(), first);
  auto newer = catalog(6);
  db.update_schema_if_newer(newer);
  EXPECT_EQ(db.clone_schema(), newer);
  PublishedSchema top(catalog(4294967295u));
  auto kept = top.clone_schema();
  top.update_schema_if_newer(catalog(0));  // unsigned: 0 is not newer
  EXPECT_EQ(top.clone_schema(), kept);
}

TEST(SchemaHolders, Adoption) {
  PublishedSchema db(catalog(5));
  ConnectionSchema conn(catalog(7));
  const uint64_t g0 = conn.generation();
  conn.maybe_update_schema(db, /*no_open_transaction=*/false, false);
  EXPECT_EQ(conn.get()->schema_version, 7u);  // a transaction keeps its catalog
  EXPECT_EQ(conn.generation(), g0);
  conn.maybe_update_schema(db, true, false);
  EXPECT_EQ(conn.get(), db.clone_schema());  // a different version, even older, is adopted
  EXPECT_EQ(conn.generation(), g0 + 1);
  conn.maybe_update_schema(db, true, false);
  EXPECT_EQ(conn.generation(), g0 + 1);  // nothing changed

  db.replace_schema(catalog(5));
  conn.maybe_update_schema(db, true, false);
  EXPECT_NE(conn.get(), db.clone_schema());  // same version, no multi-version store: kept
  conn.maybe_update_schema(db, true, true, [](Schema& s) { s.dropped_root_pages.insert(12); });
  EXPECT_TRUE(conn.get()->dropped_root_pages.contains(12));  // adopted as a copy
  EXPECT_FALSE(db.clone_schema()->dropped_root_pages.contains(12));
  EXPECT_EQ(conn.generation(), g0 + 2);

  conn.reparse_in_progress().store(true);
  db.replace_schema(catalog(9));
  conn.maybe_update_schema(db, true, false);
  EXPECT_EQ(conn.get()->schema_version, 5u);  // a running re-read owns the catalog
  conn.reparse_in_progress().store(false);

  ASSERT_TRUE(conn.change([](Schema& s) -> quarn_core::Result<void> {
    s.schema_version = 10;
    return {};
  }));
  EXPECT_EQ(conn.get()->schema_version, 10u);
  EXPECT_EQ(conn.generation(), g0 + 3);
  db.update_schema_if_newer(conn.get());  // a committed change is published
  EXPECT_EQ(db.clone_schema()->schema_version, 10u);
}

// A connection's catalog is known to be the published one only from a
// check that found them the same object until either moves: each change
// below, in place or by another object, on either side, must make the
// next statement compare again, and that compare adopts what changed.
TEST(SchemaHolders, KnownPublishedUntilEitherSideMoves) {
  struct Case {
    const char* what;
    std::function<void(PublishedSchema&, ConnectionSchema&)> change;
    uint32_t adopted;  // the version the connection holds after the next check
  };
  const std::vector<Case> cases = {
      {"another object published", [](PublishedSchema& db, ConnectionSchema&) { db.replace_schema(catalog(3)); }, 3},
      {"a newer one published",
       [](PublishedSchema& db, ConnectionSchema&) { db.update_schema_if_newer(catalog(4)); }, 4},
      {"the published one changed in place",
       [](PublishedSchema& db, ConnectionSchema&) {
         std::unique_lock g(db.mutex());
         Schema::try_make_mut(db.slot_locked(g))->schema_version = 5;
       },
       5},
      {"the connection installed another",
       [](PublishedSchema&, ConnectionSchema& conn) { conn.install(catalog(6)); }, 2},
      {"the connection changed its own",
       [](PublishedSchema&, ConnectionSchema& conn) {
         (void)conn.change([](Schema& s) -> quarn_core::Result<void> {
           s.schema_version = 7;
           return {};
         });
       },
       2},
      {"a re-read replaced it",
       [](PublishedSchema&, ConnectionSchema& conn) {
         std::unique_lock g(conn.lock());
         conn.holder_for_reread() = catalog(8);
         conn.generation_counter().fetch_add(1);
       },
       2},
  };
  for (const auto& c : cases) {
    PublishedSchema db(catalog(2));
    ConnectionSchema conn(catalog(1));
    EXPECT_FALSE(conn.known_published(db)) << c.what;
    conn.maybe_update_schema(db, true, true);  // adopts
    conn.maybe_update_schema(db, true, true);  // finds the same object
    ASSERT_TRUE(conn.known_published(db)) << c.what;
    c.change(db, conn);
    EXPECT_FALSE(conn.known_published(db)) << c.what;
    conn.maybe_update_schema(db, true, true);
    EXPECT_EQ(conn.get(), db.clone_schema()) << c.what;
    EXPECT_EQ(conn.get()->schema_version, c.adopted) << c.what;
  }
  // Another object of the same version is no match: kept without a store,
  // adopted with one.
  PublishedSchema db(catalog(2));
  ConnectionSchema conn(db.clone_schema());
  conn.maybe_update_schema(db, true, false);
  EXPECT_TRUE(conn.known_published(db));
  conn.install(catalog(2));
  conn.maybe_update_schema(db, true, false);
  EXPECT_FALSE(conn.known_published(db));
  conn.maybe_update_schema(db, true, true);
  EXPECT_EQ(conn.get(), db.clone_schema());
}

// Connections on threads adopt what another publishes; no connection ever
// adopts an older catalog than one it already saw published.
TEST(SchemaHolders, ConnectionsOnThreads) {
  PublishedSchema db(catalog(1));
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  std::atomic<int> went_back{0};
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      ConnectionSchema conn(db.clone_schema());
      uint32_t seen = 0;
      while (!stop.load()) {
        conn.maybe_update_schema(db, true, false);
        uint32_t v = conn.get()->schema_version;
        if (v < seen) went_back.fetch_add(1);
        seen = v;
      }
    });
  }
  ConnectionSchema writer(db.clone_schema());
  for (uint32_t v = 2; v < 200; ++v) {
    ASSERT_TRUE(writer.change([v](Schema& s) -> quarn_core::Result<void> {
      s.schema_version = v;
      return {};
    }));
    db.update_schema_if_newer(writer.get());
  }
  stop.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(went_back.load(), 0);
  EXPECT_EQ(db.clone_schema()->schema_version, 199u);
}

TEST(SchemaHolders, CookieOfAFileTheSqlite3CommandWrote) {
  std::vector<uint8_t> empty(100, 0);
  EXPECT_EQ(schema_cookie_from_header(empty), 0u);
  if (!quarn_test::have_sqlite3()) GTEST_SKIP() << "no sqlite3 command";
  std::string path = quarn_test::make_db("cookie", "CREATE TABLE a(x); CREATE TABLE b(y); DROP TABLE a;");
  auto bytes = quarn_test::read_file(path);
  auto want = quarn_test::sqlite3_lines("PRAGMA schema_version;", path);
  ASSERT_EQ(want.size(), 1u);
  EXPECT_EQ(std::to_string(schema_cookie_from_header(bytes)), want[0]);
  std::remove(path.c_str());
}

}  // namespace

#include "statement_stubs.h"

namespace {

TEST(SchemaHolders, RefreshAnalyzeStats) {
  std::vector<quarn_test::SchemaRow> rows = {{"table", "t", "t", 2, "CREATE TABLE t(a)"},
                                             {"table", "sqlite_stat1", "sqlite_stat1", 3,
                                              "CREATE TABLE sqlite_stat1(tbl,idx,stat)"}};
  auto loaded = quarn_test::load_schema(rows);
  ASSERT_TRUE(loaded.has_value());
  ConnectionSchema conn(std::make_shared<Schema>(std::move(*loaded)));
  quarn_test::CannedStatements src;
  const std::string q = "SELECT tbl, idx, stat FROM sqlite_stat1";
  src.results[q] = {{quarn_core::Value::text("t"), quarn_core::Value::null(), quarn_core::Value::text("12")}};
  auto old = conn.get();
  size_t io_runs = 0;
  auto run_io = [&]() -> quarn_core::Result<void> {
    ++io_runs;
    return {};
  };
  refresh_analyze_stats(conn, src, true, false, /*write_transaction=*/true, run_io);
  EXPECT_TRUE(src.prepared.empty());
  refresh_analyze_stats(conn, src, true, false, false, run_io);
  EXPECT_GT(io_runs, 0u);
  EXPECT_EQ(conn.get()->analyze_stats.table_stats("t")->row_count, 12u);
  EXPECT_EQ(old->analyze_stats.table_stats("t"), nullptr);  // other holders keep what they had
  // A failing read keeps the statistics; an empty table clears them.
  src.results[q] = {{quarn_core::Value::integer(1), quarn_core::Value::null(), quarn_core::Value::text("1")}};
  refresh_analyze_stats(conn, src, true, false, false, run_io);
  EXPECT_EQ(conn.get()->analyze_stats.table_stats("t")->row_count, 12u);
  src.results[q] = {};
  refresh_analyze_stats(conn, src, true, false, false, run_io);
  EXPECT_EQ(conn.get()->analyze_stats.table_stats("t"), nullptr);
}

}  // namespace
