/*
 * Runs a whole re-read of a connection's catalog and checks what replaces it. Conn holds the state
 * a re-read works on, and its context lends that state together with a source of statements: real
 * ones over a sqlite3 file, or canned rows. init_reparse_building claims the connection by its
 * reparsing flag, then drive_reparse_building is called through run until it finishes. The flag
 * has to be down again after success and after failure, or the next re-read would be refused.
 */
#include "quarn_core/schema_reread.h"

#include <gtest/gtest.h>

#include "quarn_core/btree_table.h"
#include "quarn_core/ext/symbol_table.h"
#include "quarn_core/index.h"
#include "quarn_core/type_def.h"
#include "quarn_core/virtual_table.h"
#include "schema_file_harness.h"
#include "statement_stubs.h"

namespace {

using namespace quarn_core::schema;
using quarn_core::Value;
using quarn_test::CannedStatements;
using quarn_test::run;

// The context refers to catalog, lock and reparsing rather than copying them, so a Conn must
// outlive its contexts, and a finished re-read shows up as a new object in catalog.
struct Conn {
  std::shared_ptr<Schema> catalog = std::make_shared<Schema>(*Schema::with_options(true));
  std::shared_mutex lock;
  std::atomic<bool> reparsing{false};
  quarn_core::ext::SymbolTable syms;
  // The symbol table is copied here; symbols added to syms afterwards do not reach this context.
  ReparseContext context(InternalStatementSource& src) {
    ReparseContext c{src, std::make_shared<const quarn_core::ext::SymbolTable>(syms), catalog, lock, reparsing};
    c.custom_types_enabled = true;
    c.generated_columns_enabled = true;
    return c;
  }
};

// Gives the number of waits that run counted, or the first error of either step. Without preserved
// the sequences are rebuilt from the file; with it the given map is used instead.
quarn_core::Result<size_t> reread(ReparseContext& ctx, uint32_t cookie,
                                  std::optional<std::unordered_map<std::string, std::shared_ptr<const Sequence>>>
                                      preserved = std::nullopt) {
  auto st = QTRY(init_reparse_building(ctx, cookie, std::move(preserved)));
  return run([&] { return drive_reparse_building(ctx, *st); });
}

// The internal sequence and type tables are written as ordinary tables, so the sqlite3 command can
// create them. The sequence row reads: value 7, already called, start 1, increment 3, range 1 to
// 100, no cycle.
const char* kDb = R"sql(
CREATE TABLE t(id INTEGER PRIMARY KEY AUTOINCREMENT, a TEXT UNIQUE, b);
CREATE INDEX tb ON t(b);
INSERT INTO t(a, b) VALUES('x', 1), ('y', 2), ('z', 2);
CREATE TABLE "__quarn_internal_seq_myseq"(value INTEGER PRIMARY KEY,is_called INTEGER,start INTEGER,inc INTEGER,min INTEGER,max INTEGER,cycle INTEGER);
INSERT INTO "__quarn_internal_seq_myseq" VALUES(7, 1, 1, 3, 1, 100, 0);
CREATE TABLE __quarn_internal_types(name TEXT PRIMARY KEY, sql TEXT);
INSERT INTO __quarn_internal_types VALUES('posint', 'CREATE DOMAIN posint AS integer NOT NULL CHECK (VALUE > 0)');
CREATE TABLE typed(x posint);
CREATE VIEW v AS SELECT a FROM t;
ANALYZE;
)sql";

TEST(SchemaReread, WholeDatabaseThroughResumedStatements) {
  if (!quarn_test::have_sqlite3()) GTEST_SKIP() << "no sqlite3 command";
  std::string path = quarn_test::make_db("reread", kDb);
  Conn conn;
  // A table function with a registration has no row in the file, so the re-read must carry it over
  // from the old catalog; it is found below as "mytvf".
  auto carried = std::make_shared<quarn_core::VirtualTable>();
  carried->name = "MyTvf";
  carried->registration = 7;
  ASSERT_TRUE(conn.catalog->add_virtual_table(carried));
  auto old = conn.catalog;  // a statement still holding the old catalog
  quarn_test::Sqlite3Statements src(path);
  auto ctx = conn.context(src);
  std::map<std::string, int64_t> watermarks;
  ctx.set_sequence_watermark = [&](std::string_view s, int64_t w) { watermarks[std::string(s)] = w; };
  auto waits = reread(ctx, 42);
  ASSERT_TRUE(waits.has_value()) << waits.error().to_string();
  EXPECT_GT(*waits, 10u);  // every phase waited and was resumed
  EXPECT_FALSE(conn.reparsing.load());

  const Schema& s = *conn.catalog;
  // The re-read builds a separate object and swaps it in, so a holder of the old catalog still
  // sees no table t.
  EXPECT_NE(&s, old.get());
  EXPECT_EQ(old->get_btree_table("t"), nullptr);
  EXPECT_EQ(s.schema_version, 42u);
  EXPECT_NE(s.get_btree_table("t"), nullptr);
  // One index is the automatic one for a UNIQUE, the other is tb; the INTEGER PRIMARY KEY needs
  // none.
  EXPECT_EQ(s.get_indices("t").size(), 2u);
  EXPECT_NE(s.get_view("v"), nullptr);
  EXPECT_TRUE(s.get_table("mytvf").has_value());
  auto myseq = s.get_sequence("myseq");
  ASSERT_NE(myseq, nullptr);
  EXPECT_EQ(myseq->increment, 3);
  // The stored 7 has been handed out, so the watermark is 7 + 3 = 10.
  EXPECT_EQ(watermarks.at("myseq"), 10);
  EXPECT_NE(s.get_sequence("__quarn_internal_autoincrement_t"), nullptr);
  EXPECT_NE(s.get_type_def_unchecked("POSINT"), nullptr);
  auto typed = s.get_btree_table("typed");
  EXPECT_TRUE(typed->check_constraints.empty());  // domains apply to STRICT tables only
  ASSERT_NE(s.analyze_stats.table_stats("t"), nullptr);
  EXPECT_EQ(s.analyze_stats.table_stats("t")->row_count, 3u);
  // Column b holds 1, 2, 2: three rows over two distinct values is 1.5, which ANALYZE rounds up to
  // 2.
  EXPECT_EQ(s.analyze_stats.table_stats("t")->index_stats_of("tb")->avg_rows_per_distinct_prefix,
            std::vector<uint64_t>{2});

  // Keep-sequences mode: the sequences are exactly those given.
  std::unordered_map<std::string, std::shared_ptr<const Sequence>> keep{
      {"kept", std::make_shared<const Sequence>(*Sequence::new_("kept", {}, {}, {}, {}, false))}};
  // The file still has myseq and the AUTOINCREMENT table, yet neither adds a sequence in this
  // mode.
  ASSERT_TRUE(reread(ctx, 43, keep));
  EXPECT_EQ(conn.catalog->sequences.size(), 1u);
  EXPECT_NE(conn.catalog->get_sequence("kept"), nullptr);

  // A stored type that no longer parses fails the re-read, naming it.
  quarn_test::sqlite3_output("INSERT INTO __quarn_internal_types VALUES('broken', 'CREATE TYPE broken');", path);
  auto bad = reread(ctx, 44);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(),
            "Corrupt database: custom type \"broken\" cannot be loaded: Parse error: invalid type sql: CREATE TYPE "
            "broken");
  EXPECT_FALSE(conn.reparsing.load());
  std::remove(path.c_str());
}

// A re-read rejects values of the wrong kind, unlike read_schema_rows, which turns them into empty
// texts and 0. Even the real 2.0 is no root page, though it equals an integer.
TEST(SchemaReread, MistypedRowsAndRecursion) {
  struct Case {
    std::vector<Value> row;
    const char* error;
  } cases[] = {
      {{Value::text("table"), Value::text("t"), Value::text("t"), Value::real(2.0), Value::text("CREATE TABLE t(a)")},
       "Conversion error: Expected integer value"},
      {{Value::integer(1), Value::text("t"), Value::text("t"), Value::integer(2), Value::text("CREATE TABLE t(a)")},
       "Conversion error: Expected text value"},
      {{Value::text("table"), Value::text("t"), Value::text("t"), Value::integer(2), Value::integer(5)},
       "Corrupt database: sql should be present for table t"},
  };
  for (const auto& c : cases) {
    Conn conn;
    CannedStatements src;
    src.results["SELECT * FROM sqlite_schema"] = {c.row};
    auto ctx = conn.context(src);
    auto r = reread(ctx, 1);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().to_string(), c.error);
    EXPECT_FALSE(conn.reparsing.load());
  }
  Conn conn;
  CannedStatements src;
  src.results["SELECT * FROM sqlite_schema"] = {};
  auto ctx = conn.context(src);
  // Started but not driven, so the flag stays up and the second start has to fail.
  auto first = init_reparse_building(ctx, 1, std::nullopt);
  ASSERT_TRUE(first.has_value());
  auto second = init_reparse_building(ctx, 1, std::nullopt);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().to_string(), "Internal error: schema reparse must not recurse on the same connection");
  // The refused start must leave the first one able to finish.
  ASSERT_TRUE(run([&] { return drive_reparse_building(ctx, **first); }));
  // With no rows there is no statistics, type or sequence table, so the schema query is the only
  // statement prepared.
  EXPECT_EQ(src.prepared, std::vector<std::string>{"SELECT * FROM sqlite_schema"});  // nothing else to read
}

}  // namespace
