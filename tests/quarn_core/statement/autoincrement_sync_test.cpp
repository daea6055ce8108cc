// AUTOINCREMENT backing tables brought up to sqlite_sequence, run through
// this engine's own internal statements on files whose sqlite_sequence the
// sqlite3 command wrote: every backing table ends at least at its
// sqlite_sequence value, and sqlite3 still finds the file sound. (An empty
// backing table is a corrupt file at open; the loader's own test covers
// its empty case.)
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <shared_mutex>

#include "../statement_stubs.h"
#include "../vdbe/schema_program_harness.h"
#include "quarn_core/internal_statement.h"
#include "quarn_core/sequence_load.h"
#include "quarn_core/statement/nested_statement.h"
#include "quarn_core/util.h"
#include "sql_rows.h"

namespace quarn_test {
namespace {

using namespace quarn_core::schema;

// The engine's statements on `conn`, with the internal origin, inside the
// transaction the test opened.
class EngineStatements final : public InternalStatementSource {
 public:
  explicit EngineStatements(std::shared_ptr<quarn_core::Connection> c) : conn_(std::move(c)) {}
  quarn_core::Result<std::unique_ptr<InternalStatement>> prepare_internal(std::string_view sql) override {
    prepared.emplace_back(sql);
    return quarn_core::prepare_nested_statement(conn_, sql);
  }
  std::vector<std::string> prepared;

 private:
  std::shared_ptr<quarn_core::Connection> conn_;
};

struct SyncRun {
  std::map<std::string, int64_t> watermarks;
  std::vector<std::string> prepared;
  quarn_core::Result<size_t> result = size_t{0};
};

SyncRun sync(const std::shared_ptr<quarn_core::Connection>& conn) {
  quarn_core::statement::install_nested_statements();
  SyncRun out;
  std::shared_ptr<Schema> catalog = conn->schema();
  std::shared_mutex lock;
  EngineStatements src(conn);
  CatalogContext ctx{src, catalog, lock,
                     [&](std::string_view s, int64_t w) { out.watermarks[std::string(s)] = w; }};
  EXPECT_EQ(run(conn, "BEGIN IMMEDIATE"), "");
  SyncAutoincrementState state;
  out.result = quarn_test::run([&] { return sync_autoincrement_backing_tables_from_sqlite_sequence_nonblock(ctx, state); });
  EXPECT_EQ(run(conn, out.result ? "COMMIT" : "ROLLBACK"), "");
  out.prepared = std::move(src.prepared);
  return out;
}

std::string backing(const std::string& table) {
  return quote_table_name(std::string(kSequenceTablePrefix) + autoincrement_sequence_name(table));
}

TEST(AutoincrementSync, BackingTablesFollowSqliteSequence) {
  if (!have_sqlite3()) GTEST_SKIP();
  constexpr const char* kStandard = "|1|1|1|1|9223372036854775807|0";
  struct Case {
    const char* table;  // as sqlite3 writes it into sqlite_sequence
    const char* seq;
    std::optional<std::vector<const char*>> rows;  // the backing table's rows; none: no backing table
    std::string want;                               // its rows afterwards
    std::optional<int64_t> watermark;
  } cases[] = {
      // Behind: the seq row is added.
      {"behind", "41", {{"10, 1, 1, 1, 1, 9223372036854775807, 0"}},
       std::string("10") + kStandard + ";41" + kStandard + ";", 42},
      // Ahead: nothing changes and no watermark is set.
      {"ahead", "5", {{"9, 1, 1, 1, 1, 9223372036854775807, 0"}}, std::string("9") + kStandard + ";", std::nullopt},
      // Level: the row is rewritten with the standard descriptor.
      {"level", "9", {{"9, 0, 2, 3, 1, 100, 1"}}, std::string("9") + kStandard + ";", 10},
      // The largest rowid: written as is, the watermark does not overflow.
      {"we\"ird", "9223372036854775807", {{"1, 0, 1, 1, 1, 9223372036854775807, 0"}},
       "1|0|1|1|1|9223372036854775807|0;9223372036854775807" + std::string(kStandard) + ";", INT64_MAX},
      // sqlite3 keeps the name as written; the backing table is found all
      // the same.
      {"MixedCase", "7", {{"2, 1, 1, 1, 1, 9223372036854775807, 0"}},
       std::string("2") + kStandard + ";7" + kStandard + ";", 8},
      // A stale row (no backing table) is skipped.
      {"orphan", "3", std::nullopt, "", std::nullopt},
  };
  std::string setup;
  for (const auto& c : cases) {
    const std::string t = quote_table_name(c.table);
    setup += "CREATE TABLE " + t + "(id INTEGER PRIMARY KEY AUTOINCREMENT);";
    setup += "INSERT INTO " + t + " VALUES(" + c.seq + ");";
    if (!c.rows) continue;
    setup += "CREATE TABLE " + backing(c.table) +
             "(value INTEGER PRIMARY KEY,is_called INTEGER,start INTEGER,inc INTEGER,min INTEGER,max "
             "INTEGER,cycle INTEGER);";
    for (const char* r : *c.rows) setup += "INSERT INTO " + backing(c.table) + " VALUES(" + r + ");";
  }
  SchemaDb db(setup);
  ASSERT_TRUE(db.conn);
  const SyncRun r = sync(db.conn);
  ASSERT_TRUE(r.result) << r.result.error().to_string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    const std::string sequence = autoincrement_sequence_name(quarn_core::util::normalize_ident(c.table));
    if (c.watermark) {
      EXPECT_EQ(r.watermarks.count(sequence) ? r.watermarks.at(sequence) : -1, *c.watermark);
    } else {
      EXPECT_FALSE(r.watermarks.contains(sequence));
    }
    if (c.rows) {
      EXPECT_EQ(rows_of(db.conn, "SELECT * FROM " + backing(c.table) + " ORDER BY value", {.row_end = ";"}), c.want);
    }
  }
  // Table names reach the SQL quoted, inner quotes doubled.
  EXPECT_NE(std::find(r.prepared.begin(), r.prepared.end(),
                      "SELECT MAX(value) FROM \"__quarn_internal_seq___quarn_internal_autoincrement_we\"\"ird\""),
            r.prepared.end());
  db.close();
  EXPECT_EQ(db.sqlite("PRAGMA integrity_check;"), "ok");
  // sqlite_sequence itself is only read.
  EXPECT_EQ(db.sqlite("SELECT count(*) FROM sqlite_sequence WHERE name = 'MixedCase' AND seq = 7;"), "1");
}

TEST(AutoincrementSync, UnreadableSqliteSequenceAndNone) {
  if (!have_sqlite3()) GTEST_SKIP();
  const char* table = "CREATE TABLE t(id INTEGER PRIMARY KEY AUTOINCREMENT); INSERT INTO t VALUES(4);";
  const std::pair<std::string, std::string> cases[] = {
      {"UPDATE sqlite_sequence SET seq = NULL;", "Conversion error: Expected integer value"},
      {"UPDATE sqlite_sequence SET seq = 'x';", "Conversion error: Expected integer value"},
      {"UPDATE sqlite_sequence SET name = 5;", "Conversion error: Expected text value"},
  };
  for (const auto& [damage, want] : cases) {
    SCOPED_TRACE(damage);
    SchemaDb db(std::string(table) + damage);
    ASSERT_TRUE(db.conn);
    const SyncRun r = sync(db.conn);
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().to_string(), want);
  }
  // Without sqlite_sequence nothing is prepared.
  SchemaDb plain("CREATE TABLE t(id INTEGER PRIMARY KEY);");
  ASSERT_TRUE(plain.conn);
  const SyncRun r = sync(plain.conn);
  ASSERT_TRUE(r.result);
  EXPECT_TRUE(r.prepared.empty());
}

}  // namespace
}  // namespace quarn_test
